// Tries the Windows key source for real: on Windows, or under Wine on Linux where the desktop
// suite drives it with xdotool. It opens a window (Wine only delivers keys while one of its windows
// has the focus), arms F8 from a second thread as the bridge may (so the installation is queued to
// this thread's message loop), and prints what it sees:
//   ready                      the hook is installed; hold and release F8 now
//   edge ptt true|false        each push-to-talk edge the host would emit
//   done press=N release=N raw_down=N raw_up=N   after the release (or a 30 s timeout)
// raw_* count every F8 transition the system delivered, auto-repeated key-downs included.
#include <windows.h>

#include <cstdio>

#include "keys/key_source.hpp"

namespace {
using namespace tarnholm::host;

constexpr UINT_PTR kPollTimer = 1, kQuitTimer = 2, kTimeoutTimer = 3;
constexpr DWORD kF8 = 0x77;

int presses = 0, releases = 0, raw_down = 0, raw_up = 0;
HWND window = nullptr;
KeySource* source = nullptr;

struct Printer final : KeyEventSink {
  void emit_key_event(KeyKind kind, bool pressed) noexcept override {
    if (kind != KeyKind::PushToTalk) return;
    (pressed ? presses : releases)++;
    std::printf("edge ptt %s\n", pressed ? "true" : "false");
    std::fflush(stdout);
    // Leave time for a stray edge to show up before reporting.
    if (!pressed) SetTimer(window, kQuitTimer, 500, nullptr);
  }
};

LRESULT CALLBACK count_raw(int code, WPARAM message, LPARAM record) {
  if (code >= 0 && reinterpret_cast<const KBDLLHOOKSTRUCT*>(record)->vkCode == kF8) {
    if (auto pressed = classify_key_message(static_cast<std::uint32_t>(message))) (*pressed ? raw_down : raw_up)++;
  }
  return CallNextHookEx(nullptr, code, message, record);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_TIMER && w == kPollTimer && source->installed()) {
    KillTimer(hwnd, kPollTimer);
    // Installed after ours, so it sees each key first and passes it on.
    SetWindowsHookExW(WH_KEYBOARD_LL, count_raw, GetModuleHandleW(nullptr), 0);
    std::printf("ready\n");
    std::fflush(stdout);
    return 0;
  }
  if (message == WM_TIMER && (w == kQuitTimer || w == kTimeoutTimer)) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, w, l);
}

DWORD WINAPI arm_elsewhere(void*) {
  key_state().arm_key(KeyKind::PushToTalk, *parse_key_name("F8"), *source);
  return 0;
}

}  // namespace

int main() {
  static Printer printer;
  app_handle_slot().set(&printer);
  auto keys = make_key_source();
  source = keys.get();

  WNDCLASSW cls{};
  cls.lpfnWndProc = window_proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"TarnholmHookCheck";
  RegisterClassW(&cls);
  window = CreateWindowExW(0, cls.lpszClassName, L"tarnholm-hook-check", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                           0, 0, 320, 200, nullptr, nullptr, cls.hInstance, nullptr);
  if (window == nullptr) {
    std::printf("error: no window\n");
    return 1;
  }
  HANDLE armer = CreateThread(nullptr, 0, arm_elsewhere, nullptr, 0, nullptr);
  if (armer == nullptr) {
    std::printf("error: no thread\n");
    return 1;
  }
  WaitForSingleObject(armer, INFINITE);
  CloseHandle(armer);
  SetTimer(window, kPollTimer, 20, nullptr);
  SetTimer(window, kTimeoutTimer, 30000, nullptr);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  std::printf("done press=%d release=%d raw_down=%d raw_up=%d\n", presses, releases, raw_down, raw_up);
  std::fflush(stdout);
  return 0;
}
