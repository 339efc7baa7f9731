#pragma once
// Global keys on X11: XInput2 raw key events on the root window. Raw events are copies sent to
// every client that asks for them, so the key is only observed: nothing is grabbed and the
// focused window gets it as usual.
#include <array>
#include <cstdint>

#include "core/key_state.hpp"

struct _XDisplay;

namespace tarnholm::host {

class X11KeyObserver {
 public:
  X11KeyObserver() = default;
  ~X11KeyObserver();
  X11KeyObserver(const X11KeyObserver&) = delete;
  X11KeyObserver& operator=(const X11KeyObserver&) = delete;

  // Opens its own display connection and subscribes to raw key events. Returns false (and stays
  // uninstalled) when there is no display or no XInput 2.
  bool install();
  bool installed() const noexcept { return display_ != nullptr; }
  // The connection's file descriptor, for the caller's event loop; -1 before install().
  int fd() const noexcept;
  // Handles every queued event; call when fd() is readable.
  void dispatch_pending() noexcept;

 private:
  void build_keymap() noexcept;

  _XDisplay* display_ = nullptr;
  int xi_opcode_ = -1;
  // X keycode -> the virtual-key code the key state speaks, built once per keyboard mapping so
  // the per-key path is a table read.
  std::array<std::uint32_t, 256> vk_of_keycode_{};
};

}  // namespace tarnholm::host
