/*
 * Checks the window rules that can be decided without a real window: whether a close request
 * hides, how the main window is brought back, what tray events do and where the overlay goes. Ops
 * records the steps that show_main_window takes and can make them all fail. The other tests pass
 * in plain values and compare the answers.
 */
#include "core/window_policy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tarnholm::host {
namespace {

TEST(ClosePolicy, MainHidesUnlessQuittingOverlayAlwaysCloses) {
  Quitting quitting;
  EXPECT_TRUE(close_should_hide(quitting, "main"));
  EXPECT_FALSE(close_should_hide(quitting, "overlay"));
  quitting.value = true;
  EXPECT_FALSE(close_should_hide(quitting, "main"));
  EXPECT_FALSE(close_should_hide(quitting, "overlay"));
}

struct Ops : MainWindowOps {
  std::vector<std::string> calls;
  bool fail_all = false;
  bool show() override { return step("show"); }
  bool unminimize() override { return step("unminimize"); }
  bool set_focus() override { return step("focus"); }
  bool step(const char* name) {
    calls.push_back(name);
    return !fail_all;
  }
};

TEST(ShowMainWindow, RunsEveryStepInOrderEvenWhenStepsFail) {
  Ops ops;
  // Every step now reports failure, and the full list is still expected: a failed step must not
  // cut the sequence short.
  ops.fail_all = true;
  show_main_window(&ops);
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  show_main_window(nullptr);  // no main window: nothing happens
}

TEST(Tray, OnlyLeftReleaseShowsAndMenuIds) {
  using K = TrayEventKind;
  using B = MouseButton;
  using S = ButtonState;
  EXPECT_EQ(tray_icon_action({K::Click, B::Left, S::Up}), TrayAction::ShowMain);
  // Press and release are separate events, so acting on both would show the window twice for one
  // click.
  EXPECT_EQ(tray_icon_action({K::Click, B::Left, S::Down}), TrayAction::None);
  EXPECT_EQ(tray_icon_action({K::Click, B::Right, S::Up}), TrayAction::None);
  EXPECT_EQ(tray_icon_action({K::DoubleClick, B::Left, S::Up}), TrayAction::None);
  EXPECT_EQ(tray_icon_action({K::Enter, B::Left, S::Up}), TrayAction::None);
  EXPECT_EQ(tray_menu_action("open"), TrayAction::ShowMain);
  EXPECT_EQ(tray_menu_action("quit"), TrayAction::Quit);
  EXPECT_EQ(tray_menu_action("Quit"), TrayAction::None);
  // Stops the test before the entries are indexed if their number has changed.
  ASSERT_EQ(std::size(kTrayEntries), 2u);
  EXPECT_EQ(kTrayEntries[0].text, "Open Tarnholm");
  EXPECT_EQ(kTrayEntries[1].text, "Quit");
}

TEST(OverlayPlacement, TopRightClampedAtZero) {
  // The position is the first width less the second less a margin of 24: 1920 - 240 - 24 = 1656.
  // With 200 the sum is -64 and is raised to 0.
  EXPECT_EQ(overlay_x(1920, 240), 1656);
  EXPECT_EQ(overlay_x(264, 240), 0);
  EXPECT_EQ(overlay_x(265, 240), 1);
  EXPECT_EQ(overlay_x(200, 240), 0);
  // A huge width is cut to the 32-bit maximum before the margin comes off; otherwise the result
  // would be the maximum itself.
  EXPECT_EQ(overlay_x(std::numeric_limits<std::int64_t>::max(), 0),
            std::numeric_limits<std::int32_t>::max() - 24);
  // Subtracting the lowest 64-bit value must end at the 32-bit maximum instead of wrapping round.
  EXPECT_EQ(overlay_x(100, std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace tarnholm::host
