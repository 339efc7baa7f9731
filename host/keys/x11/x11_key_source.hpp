#pragma once
// The X11 key source: the raw-event observer, read from the user-interface thread's event loop
// whenever its display connection has something to say.
#include <QSocketNotifier>
#include <memory>

#include "core/key_state.hpp"
#include "keys/x11/x11_key_observer.hpp"

namespace tarnholm::host {

class X11KeySource final : public KeySource {
 public:
  void install() noexcept override;
  bool installed() const noexcept override { return observer_.installed(); }
  KeySourceStatus status() const override {
    return raw_input_status(installed() ? KeySourceKind::X11 : KeySourceKind::None);
  }
  // Installs right away; the caller is on the user-interface thread. False when there is no
  // display or no XInput 2.
  bool install_here() noexcept;

 private:
  X11KeyObserver observer_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarnholm::host
