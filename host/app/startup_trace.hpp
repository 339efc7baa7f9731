#pragma once
// Start-up milestones on stderr (wall-clock milliseconds), for the desktop benchmark to show where
// a cold start goes. Off unless TARNHOLM_TRACE_STARTUP is set.
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tarnholm::host {

inline void startup_mark(const char* what) {
  static const bool on = std::getenv("TARNHOLM_TRACE_STARTUP") != nullptr;
  if (!on) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  std::fprintf(stderr, "startup %lld %s\n", static_cast<long long>(ms), what);
}

}  // namespace tarnholm::host
