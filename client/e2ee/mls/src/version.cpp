// Version of the C boundary the WebAssembly wrapper expects.
extern "C" int tarnholm_mls_abi_version() {
  return 1;
}
