/*
 * Sets the observer up on the application's thread, queuing the work there when called from
 * another, and reads its connection through a socket notifier in that thread's event loop.
 */
#include "keys/x11/x11_key_source.hpp"

#include <QCoreApplication>
#include <QThread>

namespace tarnholm::host {

void X11KeySource::install() noexcept {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  if (QThread::currentThread() == app->thread()) {
    if (install_here()) status_changed();
  } else {
    QMetaObject::invokeMethod(app, [this] { if (install_here()) status_changed(); }, Qt::QueuedConnection);
  }
}

bool X11KeySource::install_here() noexcept {
  // A second armed key or a repeated command may have queued a second installation.
  if (observer_.installed() || !observer_.install()) return false;
  notifier_ = std::make_unique<QSocketNotifier>(observer_.fd(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { observer_.dispatch_pending(); });
  // Setting up may already have moved events into Xlib's own queue, where the socket no longer
  // signals them.
  observer_.dispatch_pending();
  return true;
}

}  // namespace tarnholm::host
