#pragma once
// Global keys on Windows: a low-level keyboard hook (WH_KEYBOARD_LL), installed on the UI thread on
// first need and never removed. It only observes; every key goes on to the focused program.
#include <windows.h>

#include <atomic>

#include "core/key_state.hpp"

namespace tarnholm::host {

class Win32KeyHook final : public KeyHookPlatform {
 public:
  // ui_thread: the id of the thread that runs the message loop.
  explicit Win32KeyHook(DWORD ui_thread) noexcept : ui_thread_(ui_thread) {}

  bool hook_installed() const noexcept override { return hook_handle_.load() != nullptr; }
  void post_install() noexcept override;

  // The message loop hands thread messages here; true when the message was the install task.
  bool handle_thread_message(const MSG& msg) noexcept;

  void install_keyboard_hook() noexcept;

  static LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM record) noexcept;

  static constexpr UINT kInstallMessage = WM_APP + 0x54;  // 'T'

 private:
  DWORD ui_thread_;
  static std::atomic<HHOOK> hook_handle_;
};

}  // namespace tarnholm::host
