/*
 * Watches the keyboard through a low-level hook and reports the key messages that
 * classify_key_message accepts. install() may be called from any thread: away from the
 * constructing thread it posts kInstallMessage to a message-only window made in the constructor,
 * so the hook is set on the constructing thread either way. The hook handle is static, so all
 * instances share it and it outlives them.
 */
#include "win32_key_hook.hpp"

#include <memory>

#include "keys/key_source.hpp"

namespace tarnholm::host {
namespace {
constexpr wchar_t kReceiverClass[] = L"TarnholmKeyHookReceiver";
}

std::atomic<HHOOK> Win32KeyHook::hook_handle_{nullptr};

Win32KeyHook::Win32KeyHook() noexcept : ui_thread_(GetCurrentThreadId()) {
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = &Win32KeyHook::receiver_proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = kReceiverClass;
  RegisterClassExW(&cls);  // fails harmlessly when a second source registers it again
  receiver_ = CreateWindowExW(0, kReceiverClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              cls.hInstance, nullptr);
}

Win32KeyHook::~Win32KeyHook() {
  // DestroyWindow works only on the thread that created the window, so the object must be
  // destroyed where it was constructed.
  if (receiver_ != nullptr) DestroyWindow(receiver_);
}

void Win32KeyHook::install() noexcept {
  if (GetCurrentThreadId() == ui_thread_) {
    install_keyboard_hook();
    return;
  }
  // A failed post is ignored: the key stays armed and the next arming tries again.
  if (receiver_ != nullptr) (void)PostMessageW(receiver_, kInstallMessage, 0, 0);
}

LRESULT CALLBACK Win32KeyHook::receiver_proc(HWND window, UINT message, WPARAM w, LPARAM l) noexcept {
  if (message == kInstallMessage) {
    install_keyboard_hook();
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

void Win32KeyHook::install_keyboard_hook() noexcept {
  // A repeated command or the second key may have queued a second task.
  if (hook_handle_.load() != nullptr) return;
  HMODULE module = GetModuleHandleW(nullptr);
  HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, &Win32KeyHook::keyboard_hook_proc, module, 0);
  // A failed call leaves the handle null, so installed() stays false and a later install() tries
  // again.
  if (hook != nullptr) hook_handle_.store(hook);
}

LRESULT CALLBACK Win32KeyHook::keyboard_hook_proc(int code, WPARAM message, LPARAM record) noexcept {
  // A negative code has to be passed on unprocessed. Windows holds the key back until this
  // procedure returns, so the report must be quick.
  if (code >= 0) {
    if (auto pressed = classify_key_message(static_cast<std::uint32_t>(message))) {
      const auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(record);
      report_key_transition(info->vkCode, *pressed);
    }
  }
  return CallNextHookEx(nullptr, code, message, record);
}

std::unique_ptr<KeySource> make_key_source() { return std::make_unique<Win32KeyHook>(); }

}  // namespace tarnholm::host
