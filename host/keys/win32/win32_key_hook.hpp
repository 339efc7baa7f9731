#pragma once
// Global keys on Windows: a low-level keyboard hook (WH_KEYBOARD_LL), installed on the
// user-interface thread on first need and never removed. It only observes; every key goes on to
// the focused program.
#include <windows.h>

#include <atomic>

#include "core/key_state.hpp"

namespace tarnholm::host {

class Win32KeyHook final : public KeySource {
 public:
  // On the user-interface thread: a message-only window there receives installations queued from
  // other threads, through whatever message loop the thread runs.
  Win32KeyHook() noexcept;
  ~Win32KeyHook() override;
  Win32KeyHook(const Win32KeyHook&) = delete;
  Win32KeyHook& operator=(const Win32KeyHook&) = delete;

  void install() noexcept override;
  bool installed() const noexcept override { return hook_handle_.load() != nullptr; }
  KeySourceStatus status() const override {
    return raw_input_status(installed() ? KeySourceKind::Win32 : KeySourceKind::None);
  }

  static LRESULT CALLBACK keyboard_hook_proc(int code, WPARAM message, LPARAM record) noexcept;

  static constexpr UINT kInstallMessage = WM_APP + 0x54;  // 'T'

 private:
  static void install_keyboard_hook() noexcept;
  static LRESULT CALLBACK receiver_proc(HWND window, UINT message, WPARAM w, LPARAM l) noexcept;

  DWORD ui_thread_;
  HWND receiver_ = nullptr;
  static std::atomic<HHOOK> hook_handle_;
};

}  // namespace tarnholm::host
