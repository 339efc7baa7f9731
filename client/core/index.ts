// The client core: endpoints, local store, session, REST catalogue, records and stores,
// permissions and the gateway. It depends on nothing else of the client.
export * from './records';
export * from './entries';
export * from './endpoints';
export * from './storage';
export * from './session';
export * from './api';
export * from './mappers';
export * from './display';
export * from './stores';
export * from './blocks';
export * from './slowMode';
export * from './permissions';
export * from './gateway';
export * from './handlers';
