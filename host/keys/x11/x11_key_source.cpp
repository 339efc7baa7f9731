// The X11 key source: the raw-event observer, read from the user-interface thread's event loop
// whenever its display connection has something to say.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>

#include "keys/key_source.hpp"
#include "keys/x11/x11_key_observer.hpp"

namespace tarnholm::host {
namespace {

class X11KeySource final : public KeySource {
 public:
  void install() noexcept override {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return;
    if (QThread::currentThread() == app->thread()) {
      install_here();
    } else {
      QMetaObject::invokeMethod(app, [this] { install_here(); }, Qt::QueuedConnection);
    }
  }
  bool installed() const noexcept override { return observer_.installed(); }

 private:
  void install_here() noexcept {
    // A second armed key or a repeated command may have queued a second installation.
    if (observer_.installed() || !observer_.install()) return;
    notifier_ = std::make_unique<QSocketNotifier>(observer_.fd(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { observer_.dispatch_pending(); });
    observer_.dispatch_pending();
  }

  X11KeyObserver observer_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

std::unique_ptr<KeySource> make_key_source() { return std::make_unique<X11KeySource>(); }

}  // namespace tarnholm::host
