// libFuzzer targets for every decoder that reads bytes from outside: key packages, MLSMessages,
// Welcomes (through join), state blobs and packed key-package lists. Built once per target
// with MLS_FUZZ_TARGET selecting which.
#include <cstddef>
#include <cstdint>

#include "tarnholm/mls/engine.h"

using namespace tarnholm::mls;

namespace {

// A client with one group and one unconsumed key package, made once.
[[maybe_unused]] MlsClient& client() {
  static MlsClient* c = [] {
    auto* m = new MlsClient("fuzz");
    m->createGroup(to_bytes("g"));
    m->keyPackage();
    return m;
  }();
  return *c;
}

template <class Fn>
void quietly(Fn&& fn) {
  try {
    fn();
  } catch (const EngineError&) {
  } catch (const ProtocolError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
#if MLS_FUZZ_TARGET == 1
  quietly([&] {
    auto kp = decode<KeyPackage>(in);
    if (encode(kp) != Bytes(in.begin(), in.end())) __builtin_trap();
    validate_key_package(CipherSuite(default_provider()), kp, std::nullopt);
  });
#elif MLS_FUZZ_TARGET == 2
  quietly([&] {
    auto m = decode<MlsMessage>(in);
    if (encode(m) != Bytes(in.begin(), in.end())) __builtin_trap();
  });
  quietly([&] { client().decrypt(to_bytes("g"), in); });
#elif MLS_FUZZ_TARGET == 3
  quietly([&] { client().join(in); });
#elif MLS_FUZZ_TARGET == 4
  quietly([&] { MlsClient::importState(in); });
#elif MLS_FUZZ_TARGET == 5
  quietly([&] { client().addMembers(to_bytes("g"), in); });
#else
#error "MLS_FUZZ_TARGET must be 1..5"
#endif
  return 0;
}
