// End-to-end encryption for the client: the group key manager over the MLS engine module, and the
// rules the screens share for encrypted channels.
export * from './engine';
export * from './keyManager';
export * from './backup';
export * from './conversations';
export { keyPackageIdentity } from './keyPackage';
