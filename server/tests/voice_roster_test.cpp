// Who holds a voice seat: one per account, owned by the connection that took it last.
#include <gtest/gtest.h>

#include <functional>

#include "harness.hpp"
#include "voice_roster.hpp"

using namespace tarnholm::server;
using tarnholm::server::test::temp_dir;

namespace {

struct Step {
  enum Kind { join, leave } kind;
  Id user;
  Id channel;               // join: the channel; leave: only from this one (0 = any)
  std::uint64_t conn = 0;   // join: the connection; leave: only when it holds the seat (0 = any)
  Id expect = 0;            // join: the channel given up; leave: the channel left
  bool changed = true;      // join only: whether the roster changed
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  std::map<Id, Id> seated;  // user -> channel at the end (0 = none)
};

}  // namespace

TEST(VoiceRoster, SeatsFollowJoinsLeavesAndClosedConnections) {
  const std::vector<Case> cases = {
      {"a first join", {{Step::join, 1, 10, 100}}, {{1, 10}}},
      {"joining another channel gives the first up",
       {{Step::join, 1, 10, 100}, {Step::join, 1, 20, 100, 10}}, {{1, 20}}},
      {"the same channel again changes nothing", {{Step::join, 1, 10, 100}, {Step::join, 1, 10, 100, 0, false}}, {{1, 10}}},
      {"a second connection takes the seat over, so the first one's close keeps it",
       {{Step::join, 1, 10, 100}, {Step::join, 1, 10, 200, 0, false}, {Step::leave, 1, 0, 100, 0}}, {{1, 10}}},
      {"the owning connection's close gives the seat up",
       {{Step::join, 1, 10, 100}, {Step::join, 1, 10, 200, 0, false}, {Step::leave, 1, 0, 200, 10}}, {{1, 0}}},
      {"leaving another channel keeps the seat", {{Step::join, 1, 10, 100}, {Step::leave, 1, 20, 0, 0}}, {{1, 10}}},
      {"leaving the channel sat in", {{Step::join, 1, 10, 100}, {Step::leave, 1, 10, 0, 10}}, {{1, 0}}},
      {"leaving without a seat", {{Step::leave, 1, 0, 0, 0}}, {{1, 0}}},
      {"people in one channel are apart",
       {{Step::join, 1, 10, 100}, {Step::join, 2, 10, 200}, {Step::leave, 1, 0, 100, 10}}, {{1, 0}, {2, 10}}},
  };
  auto dir = temp_dir("roster");
  auto db = open_sqlite_storage(dir / "t.db");
  for (const auto& c : cases) {
    VoiceRoster roster(*db);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      if (s.kind == Step::join) {
        auto j = roster.join(s.user, s.channel, "name", std::nullopt, s.conn);
        EXPECT_EQ(j.left, s.expect) << c.what << ", step " << i;
        EXPECT_EQ(j.changed, s.changed) << c.what << ", step " << i;
      } else {
        EXPECT_EQ(roster.leave(s.user, s.conn, s.channel), s.expect) << c.what << ", step " << i;
      }
    }
    for (auto [user, channel] : c.seated) EXPECT_EQ(roster.channel_of(user), channel) << c.what << ", user " << user;
  }
  std::filesystem::remove_all(dir);
}
