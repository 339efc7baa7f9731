#include "win32_key_hook.hpp"

namespace tarnholm::host {

std::atomic<HHOOK> Win32KeyHook::hook_handle_{nullptr};

void Win32KeyHook::post_install() noexcept {
  if (GetCurrentThreadId() == ui_thread_) {
    install_keyboard_hook();
    return;
  }
  // A failed post is ignored: the key stays armed and the next arming tries again.
  (void)PostThreadMessageW(ui_thread_, kInstallMessage, 0, 0);
}

bool Win32KeyHook::handle_thread_message(const MSG& msg) noexcept {
  if (msg.hwnd != nullptr || msg.message != kInstallMessage) return false;
  install_keyboard_hook();
  return true;
}

void Win32KeyHook::install_keyboard_hook() noexcept {
  // A repeated command or the second key may have queued a second task.
  if (hook_handle_.load() != nullptr) return;
  HMODULE module = GetModuleHandleW(nullptr);
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &Win32KeyHook::keyboard_hook_proc, module, 0);
  if (hook != nullptr) hook_handle_.store(hook);
}

LRESULT CALLBACK Win32KeyHook::keyboard_hook_proc(int code, WPARAM message, LPARAM record) noexcept {
  if (code >= 0) {
    if (auto pressed = classify_key_message(static_cast<std::uint32_t>(message))) {
      const auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(record);
      key_state().on_key(info->vkCode, *pressed, app_handle_slot().get());
    }
  }
  return CallNextHookEx(nullptr, code, message, record);
}

}  // namespace tarnholm::host
