// Prints timings of the MLS engine's operations (native build).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "tarnholm/mls/engine.h"

using namespace tarnholm::mls;
using Clock = std::chrono::steady_clock;

namespace {

// The median of `reps` timed calls; a call that changes state (founding, joining, a first export)
// is timed once per fresh set-up instead, see main.
double time_ms(const std::function<void()>& fn, int reps = 1) {
  std::vector<double> samples;
  for (int i = 0; i < reps; ++i) {
    auto t = Clock::now();
    fn();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

Bytes id(const std::string& s) {
  return to_bytes(s);
}

}  // namespace

int main() {
  std::printf("MLS engine benchmark (native)\n");
  MlsClient kp_maker("bench");
  std::printf("keyPackage: %.3f ms\n", time_ms([&] { kp_maker.keyPackage(); }, 50));

  for (int n : {1, 10, 100}) {
    std::vector<std::unique_ptr<MlsClient>> others;
    std::vector<Bytes> kps;
    for (int i = 1; i < n; ++i) {
      others.push_back(std::make_unique<MlsClient>("m" + std::to_string(i)));
      kps.push_back(others.back()->keyPackage());
    }
    MlsClient founder("founder");
    auto packed = pack_key_packages(kps);
    AddOutput out;
    // Founding changes state, so each round founds a group of its own; the last one is "g".
    const int rounds = 5;
    int round = 0;
    double ms = time_ms(
        [&] {
          auto gid = id(++round == rounds ? "g" : "round-" + std::to_string(round));
          founder.createGroup(gid);
          if (!kps.empty()) out = founder.addMembers(gid, packed);
        },
        rounds);
    std::printf("founding a group with %3d member(s): %8.2f ms (median of %d)\n", n, ms, rounds);
    if (n == 10) {
      std::printf("join (10 members): %.2f ms (one sample: a welcome joins once)\n",
                  time_ms([&] { others[0]->join(out.welcome); }));
      for (size_t i = 1; i < others.size(); ++i) others[i]->join(out.welcome);
      MlsClient extra("extra");
      auto add = founder.addMember(id("g"), extra.keyPackage());
      std::printf("processCommit (add to 10 members): %.2f ms (one sample: a commit applies once)\n",
                  time_ms([&] { others[0]->processCommit(id("g"), add.commit); }));
      Bytes text(200, 'x');
      std::vector<Bytes> msgs;
      double enc = time_ms([&] { msgs.push_back(founder.encrypt(id("g"), text)); }, 500);
      size_t k = 0;
      double dec = time_ms([&] { others[0]->decrypt(id("g"), msgs[k++]); }, 500);
      std::printf("200-byte text: encrypt %.3f ms, decrypt %.3f ms (medians of 500)\n", enc, dec);
    }
  }

  for (int groups : {10, 50}) {
    MlsClient c("exporter");
    MlsClient peer("peer");
    for (int i = 0; i < groups; ++i) {
      c.createGroup(id("group-" + std::to_string(i)));
      c.addMember(id("group-" + std::to_string(i)), peer.keyPackage());
    }
    Bytes blob;
    // The first export after changes writes every group into the key store.
    double ex = time_ms([&] { blob = c.exportState(); }, 1);
    double im = time_ms([&] { MlsClient::importState(blob); }, 5);
    std::printf("%2d groups: first export %.2f ms (one sample), import %.2f ms (median of 5) (%zu bytes)\n", groups, ex, im,
                blob.size());
  }
  return 0;
}
