// The key source of the Linux build: on a Wayland session the desktop's global shortcuts portal,
// which hears keys whichever window has the focus; X11 raw input otherwise, and whenever the portal
// is missing, refuses or goes away (under XWayland raw input only hears keys while an X11 window
// has the focus, which beats hearing none).
#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include "keys/key_source.hpp"
#include "keys/portal/portal_shortcuts.hpp"
#include "keys/x11/x11_key_source.hpp"

namespace tarnholm::host {
namespace {

class DesktopKeySource final : public KeySource {
 public:
  explicit DesktopKeySource(bool wayland) : try_portal_(wayland) {}
  ~DesktopKeySource() override { delete portal_.data(); }

  void install() noexcept override {
    on_ui_thread([this] { install_here(); });
  }
  bool installed() const noexcept override { return !portal_.isNull() || x11_.installed(); }

  void key_armed(KeyKind kind, std::uint32_t code) noexcept override {
    on_ui_thread([this, kind, code] {
      if (portal_) portal_->want(kind, code);
    });
  }

  KeySourceStatus status() const override {
    if (portal_) {
      return {KeySourceKind::Portal, KeyFallback::None, portal_->pending(),
              portal_->trigger(KeyKind::PushToTalk), portal_->trigger(KeyKind::CommandNet)};
    }
    return raw_input_status(x11_.installed() ? KeySourceKind::X11 : KeySourceKind::None, fallback_);
  }

 private:
  template <typename F>
  void on_ui_thread(F work) noexcept {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    if (QThread::currentThread() == app->thread()) {
      work();
    } else {
      QMetaObject::invokeMethod(app, work, Qt::QueuedConnection);
    }
  }

  void install_here() noexcept {
    if (installed()) return;
    if (try_portal_) {
      try_portal_ = false;  // one portal per run: after a fallback the session stays on raw input
      auto* portal = new PortalShortcuts();
      portal_ = portal;
      portal->on_changed = [this] { status_changed(); };
      portal->on_failed = [this](KeyFallback reason) { fall_back(reason); };
      for (KeyKind kind : {KeyKind::PushToTalk, KeyKind::CommandNet}) portal->want(kind, key_state().armed(kind));
      portal->start();
      status_changed();
      return;
    }
    if (x11_.install_here()) status_changed();
  }

  void fall_back(KeyFallback reason) noexcept {
    if (portal_) portal_->deleteLater();  // it is inside one of its own handlers now
    portal_.clear();
    fallback_ = reason;
    x11_.install_here();
    status_changed();
  }

  bool try_portal_;
  KeyFallback fallback_ = KeyFallback::None;
  QPointer<PortalShortcuts> portal_;
  X11KeySource x11_;
};

}  // namespace

std::unique_ptr<KeySource> make_key_source() {
  return std::make_unique<DesktopKeySource>(is_wayland_session(
      qEnvironmentVariable("WAYLAND_DISPLAY").toStdString(), qEnvironmentVariable("XDG_SESSION_TYPE").toStdString()));
}

}  // namespace tarnholm::host
