// Links the Windows hook with the shared key state into a small console program: it arms F8 and
// prints each push-to-talk edge, which is how the hook is tried by hand on a Windows machine.
#include <cstdio>

#include "win32_key_hook.hpp"

namespace {
struct Printer final : tarnholm::host::KeyEventSink {
  void emit_key_event(tarnholm::host::KeyKind kind, bool pressed) noexcept override {
    std::printf("%s %s\n", kind == tarnholm::host::KeyKind::PushToTalk ? "ptt" : "command-ptt",
                pressed ? "true" : "false");
  }
};
}  // namespace

int main() {
  using namespace tarnholm::host;
  static Printer printer;
  app_handle_slot().set(&printer);
  Win32KeyHook hook(GetCurrentThreadId());
  key_state().arm_key(KeyKind::PushToTalk, *parse_key_name("F8"), hook);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (hook.handle_thread_message(msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}
