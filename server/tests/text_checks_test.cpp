// Reading the start times clients send: one parser says both whether the text is a time and
// which instant it names.
#include <gtest/gtest.h>

#include "text_checks.hpp"

using namespace tarnholm::server;

TEST(TextChecks, IsoTimesReadAsInstants) {
  constexpr std::int64_t kHour = 3600 * 1000;
  // 2030-01-01T19:00:00Z
  constexpr std::int64_t kRaid = 1893524400000;
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"1970-01-01", 0},
      {"2030-01-01T19:00:00Z", kRaid},
      {"2030-01-01 19:00", kRaid},                         // no offset is UTC
      {"2030-01-01T21:00:00+02:00", kRaid},                // east of UTC
      {"2030-01-01T14:00:00-0500", kRaid},                 // west, offset without a colon
      {"2030-01-01T19:00:00.250Z", kRaid + 250},           // milliseconds
      {"2030-01-01T19:00:00.123456789Z", kRaid + 123},     // finer parts are dropped
      {"2030-01-02T00:30:00+05:30", kRaid},                // across midnight
      {"2024-02-29T00:00:00Z", 1709164800000},             // a leap day
      {"1969-12-31T23:00:00Z", -kHour},                    // before 1970
      {"2030-01-01T19:00:00ZZ", std::nullopt},
      {"2030-01-01T19", std::nullopt},
      {"2030-01-01T19:00:00.Z", std::nullopt},
      {"2030-01-01T19:00:00+2", std::nullopt},
      {"30-01-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso_time_ms(c.text), c.ms) << c.text;
    EXPECT_EQ(is_iso_time(c.text), c.ms.has_value()) << c.text;
  }
}
