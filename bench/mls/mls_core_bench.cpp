// Prints timings of the MLS protocol core: message protection and the add-member round trip.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "tarnholm/mls/group.h"

using namespace tarnholm::mls;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

// Sorts its own copy, so the caller's samples keep their order. At least one sample is needed; the
// five of a run put the median at index 5 / 2 = 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Member {
  KeyPair sig;
  Credential cred;
  KeyPackageBundle kp;
};

Member member(const CipherSuite& cs, int i) {
  Member m;
  m.sig = cs.signature_keypair();
  m.cred.identity = to_bytes("member-" + std::to_string(i));
  m.kp = make_key_package(cs, m.cred, m.sig.priv, {0, ~0ull});
  return m;
}

}  // namespace

int main() {
  CipherSuite cs(default_provider());
  GroupConfig cfg;
  std::printf("MLS core benchmark (cipher suite 1, native, OpenSSL)\n");

  for (int size : {10, 100, 250}) {
    Member founder = member(cs, 0), second = member(cs, 1);
    Group a = Group::create(cs, cfg, to_bytes("bench"), founder.kp.key_package.leaf_node,
                            founder.kp.encryption_priv, founder.sig.priv);
    // The second member goes first and the loop adds numbers 2 to size - 1, so a size of 10 means
    // founder, second and eight more. One commit adds them all, and its Welcome lets the second
    // one join.
    std::vector<Proposal> adds{Proposal{Add{second.kp.key_package}}};
    for (int i = 2; i < size; ++i) adds.push_back(Proposal{Add{member(cs, i).kp.key_package}});
    auto out = a.commit(adds);
    a.merge(std::move(out.staged));
    Group b = Group::join(cs, cfg, *out.welcome, second.kp, second.sig.priv);
    // One full-path commit from each side so the tree has populated parent nodes.
    for (Group* g : {&a, &b}) {
      // The committer merges its own staged commit, while the other side has to process the
      // message first. Both must reach the same state before b's turn, since b commits on top of
      // a's change.
      auto o = g->commit({}, true);
      g->merge(std::move(o.staged));
      Group* other = g == &a ? &b : &a;
      other->merge(std::get<StagedCommit>(other->process(o.commit).content));
    }

    // Several rounds, each adding one more member to the same group: medians of each step.
    std::vector<double> commit_ms, process_ms, join_ms;
    for (int r = 0; r < kRounds; ++r) {
      Member joiner = member(cs, size + r);
      auto t = Clock::now();
      auto add = a.commit({Proposal{Add{joiner.kp.key_package}}});
      commit_ms.push_back(ms_since(t));
      // Encoding happens between the timers. The processing and joining times therefore include
      // decoding the wire bytes, and processing also includes the merge.
      auto wire_commit = encode(add.commit);
      auto wire_welcome = encode(*add.welcome);
      t = Clock::now();
      auto staged = b.process(decode<MlsMessage>(wire_commit));
      b.merge(std::get<StagedCommit>(std::move(staged.content)));
      process_ms.push_back(ms_since(t));
      t = Clock::now();
      Group j = Group::join(cs, cfg, decode<Welcome>(wire_welcome), joiner.kp, joiner.sig.priv);
      join_ms.push_back(ms_since(t));
      // a merges outside the timers, and before the next round, whose commit must build on the
      // state b has already reached.
      a.merge(std::move(add.staged));
    }
    std::printf(
        "group of %3d: commit adding 1 member %7.2f ms, processing it %7.2f ms, joining from its "
        "Welcome %7.2f ms (medians of %d rounds)\n",
        size, median(commit_ms), median(process_ms), median(join_ms), kRounds);

    if (size == 10) {
      Bytes text(200, 'x');
      const int n = 400;
      std::vector<double> enc_us, dec_us;
      for (int r = 0; r < kRounds; ++r) {
        std::vector<Bytes> wires;
        auto t = Clock::now();
        for (int i = 0; i < n; ++i) wires.push_back(encode(a.encrypt(text)));
        // Milliseconds for the batch times 1000, divided by n, give microseconds per message: 2 ms
        // for 400 messages is 5 us.
        enc_us.push_back(ms_since(t) * 1000 / n);
        t = Clock::now();
        for (const auto& w : wires) b.process(decode<MlsMessage>(w));
        dec_us.push_back(ms_since(t) * 1000 / n);
      }
      std::printf("200-byte application message: encrypt %.1f us, decrypt %.1f us (median of %d rounds of %d)\n",
                  median(enc_us), median(dec_us), kRounds, n);
    }
  }
  return 0;
}
