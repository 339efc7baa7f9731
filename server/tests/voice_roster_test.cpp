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

// Several processes keep one roster: each seat names the process whose socket holds it, a close
// on one process never frees a seat held through another, and what a process says it holds
// (after a start or a lost link, or nothing once it died) replaces what it held before.
TEST(VoiceRoster, SeatsOfEachProcessAreTheirsToGiveUp) {
  auto dir = temp_dir("roster-processes");
  auto db = open_sqlite_storage(dir / "t.db");
  VoiceRoster roster(*db);
  const std::uint64_t a = 7, b = 9;
  roster.join(1, 10, "one", std::nullopt, 100, a);
  roster.join(2, 20, "two", std::nullopt, 100, a);
  roster.join(3, 10, "three", std::nullopt, 100, b);

  EXPECT_EQ(roster.leave(3, 100, 0, a), 0) << "the same connection number on another process";
  EXPECT_EQ(roster.channel_of(3), 10);

  auto held = roster.held_by(a);
  ASSERT_EQ(held.size(), 2u);

  VoiceRoster::Seat moved{2, "two", std::nullopt, 101, 0};
  VoiceRoster::Seat taken{3, "three", std::nullopt, 102, 0};
  auto changed = roster.replace_held(a, {{10, moved}, {20, taken}});
  EXPECT_EQ(changed, (std::vector<Id>{10, 20}));
  EXPECT_EQ(roster.channel_of(1), 0) << "no longer held by a";
  EXPECT_EQ(roster.channel_of(2), 10) << "a now holds two's seat in 10";
  EXPECT_EQ(roster.channel_of(3), 10) << "three sits through b: a cannot claim a second seat for three";
  EXPECT_EQ(roster.leave(2, 101, 0, a), 10) << "the seat a reported is a's to give up";

  changed = roster.replace_held(b, {});
  EXPECT_EQ(changed, (std::vector<Id>{10}));
  EXPECT_EQ(roster.channel_of(3), 0) << "b went away and its seats with it";
  EXPECT_TRUE(roster.held_by(a).empty());
  std::filesystem::remove_all(dir);
}
