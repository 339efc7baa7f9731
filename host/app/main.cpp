// Tarnholm desktop host.
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <cstdio>
#include <exception>

#include "app_config.hpp"
#include "bundle_scheme.hpp"
#include "host_app.hpp"
#include "rendering.hpp"
#include "single_instance.hpp"
#include "startup_trace.hpp"

int main(int argc, char* argv[]) {
  using namespace tarnholm;
  host::startup_mark("main");
  // The private scheme must be known before the web engine starts.
  host::register_private_scheme();
  // Takes the raw arguments because Qt's own list is available only once the application object
  // exists.
  host::prepare_rendering(argc, argv);
  QApplication app(argc, argv);
  host::startup_mark("application");
  try {
    const auto& id = bundle::kIdentity;
    // Set before HostApp is built, since QStandardPaths uses the name in the data directories that
    // hold the seal key and updates.
    QApplication::setApplicationName(QString::fromUtf8(id.product_name.data(), int(id.product_name.size())));
    QApplication::setApplicationVersion(QString::fromUtf8(id.version.data(), int(id.version.size())));
    QApplication::setQuitOnLastWindowClosed(false);  // closing the main window only hides it
    QIcon icon;
    for (auto path : bundle::kIconSet) {
      QString file = ":/" + QString::fromUtf8(path.data(), int(path.size()));
      if (file.endsWith(".png")) icon.addFile(file);
    }
    QApplication::setWindowIcon(icon);

    // Declared before the host and so destroyed after it; start() stores a callback in it.
    host::SingleInstance guard(QString::fromUtf8(id.identifier.data(), int(id.identifier.size())));
    if (guard.claim(QApplication::arguments(), QDir::currentPath()) == host::SingleInstance::Role::Forwarded) {
      // The running instance has been handed the arguments, so this process leaves before it opens
      // a second profile on the same data.
      return 0;
    }
    host::startup_mark("single instance");
    host::HostApp host;
    host.start(guard);
    return QApplication::exec();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Tarnholm: %s\n", e.what());
    return 1;
  }
}
