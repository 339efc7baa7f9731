// libFuzzer targets for every decoder that reads bytes from outside: key packages, MLSMessages,
// Welcomes (through join), state blobs and packed key-package lists. Built once per target
// with MLS_FUZZ_TARGET selecting which.
//
// Inputs starting with 'P' are patches (offset u16, byte) applied to a real blob of the target's
// kind, so the fuzzer also reaches the checks that lie behind signatures and decryption.
#include <cstddef>
#include <cstdint>

#include "tarnholm/mls/engine.h"

using namespace tarnholm::mls;

namespace {

struct Fixture {
  Bytes alice_state;  // alice: member of "g" with bob; one unconsumed key package
  Bytes welcome;      // a Welcome for alice's key package (from bob)
  Bytes message;      // an application message from bob in "g"
  Bytes key_package;  // a key package of carol
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    MlsClient alice("alice"), bob("bob"), carol("carol");
    bob.createGroup(to_bytes("g"));
    auto out = bob.addMember(to_bytes("g"), alice.keyPackage());
    alice.join(out.welcome);
    bob.createGroup(to_bytes("h"));
    x.welcome = bob.addMember(to_bytes("h"), alice.keyPackage()).welcome;
    x.message = bob.encrypt(to_bytes("g"), to_bytes("hello"));
    x.key_package = carol.keyPackage();
    x.alice_state = alice.exportState();
    return x;
  }();
  return f;
}

// Raw input, or a real blob with the input's patches applied.
Bytes input_for(BytesView in, const Bytes& real) {
  if (in.empty() || in[0] != 'P') return Bytes(in.begin(), in.end());
  Bytes out = real;
  for (size_t i = 1; i + 3 <= in.size() && !out.empty(); i += 3)
    out[(size_t(in[i]) << 8 | in[i + 1]) % out.size()] = in[i + 2];
  return out;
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
  const Fixture& f = fixture();
#if MLS_FUZZ_TARGET == 1
  Bytes kp_bytes = input_for(in, f.key_package);
  quietly([&] {
    auto kp = decode<KeyPackage>(kp_bytes);
    if (encode(kp) != kp_bytes) __builtin_trap();
    validate_key_package(CipherSuite(default_provider()), kp, std::nullopt);
  });
#elif MLS_FUZZ_TARGET == 2
  Bytes msg = input_for(in, f.message);
  quietly([&] {
    auto m = decode<MlsMessage>(msg);
    if (encode(m) != msg) __builtin_trap();
  });
  auto alice = MlsClient::importState(f.alice_state);
  quietly([&] { alice->decrypt(to_bytes("g"), msg); });
  quietly([&] { alice->processCommit(to_bytes("g"), msg); });
#elif MLS_FUZZ_TARGET == 3
  auto alice = MlsClient::importState(f.alice_state);
  quietly([&] { alice->join(input_for(in, f.welcome)); });
#elif MLS_FUZZ_TARGET == 4
  quietly([&] { MlsClient::importState(input_for(in, f.alice_state)); });
#elif MLS_FUZZ_TARGET == 5
  auto alice = MlsClient::importState(f.alice_state);
  quietly(
      [&] { alice->addMembers(to_bytes("g"), input_for(in, pack_key_packages({f.key_package}))); });
#else
#error "MLS_FUZZ_TARGET must be 1..5"
#endif
  return 0;
}
