#pragma once
// The global key source of the platform this host is built for: keys/x11 (XInput 2 raw events) or
// keys/win32 (the low-level keyboard hook). The build links exactly one implementation.
#include <memory>

#include "core/key_state.hpp"

namespace tarnholm::host {

// Called once on the user-interface thread; nothing is observed until install().
std::unique_ptr<KeySource> make_key_source();

}  // namespace tarnholm::host
