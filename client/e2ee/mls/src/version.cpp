// Placeholder translation unit until the protocol core lands.
extern "C" int tarnholm_mls_abi_version() { return 1; }
