/*
 * Builds and runs the desktop host. start() creates the sealed store, the engine profile with its
 * private scheme and bridge script, the main window, and then the key listener and tray; later
 * steps rely on earlier ones. A page's call enters through its PageBridge into invoke() or
 * emit_page_event() and gets a JSON reply string back, while events go out to the live pages
 * through broadcast(). Windows are held in QPointers, so code tests them before use and a closed
 * overlay is simply built again. The quitting flag set by quit() feeds the decision whether a
 * close request hides a window.
 */
#include "host_app.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWindow>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app_config.hpp"
#include "bundle_scheme.hpp"
#include "keys/key_source.hpp"
#include "page_bridge.hpp"
#include "platform/window_states.hpp"
#include "rendering.hpp"
#include "sealed_store.hpp"
#include "single_instance.hpp"
#include "startup_trace.hpp"
#include "updater.hpp"

namespace tarnholm::host {
namespace {

// The size is passed along because a string_view need not end in a null byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// The path plays no part, so this works for a full page address and for the bare origin that comes
// with a permission request.
bool is_private_origin(const QUrl& url) {
  return url.scheme() == qs(bundle::kScheme) && url.host() == qs(bundle::kHost);
}

// Keeps every page on the private origin: the bridge must never be reachable from anything else.
// Links to the web open in the user's browser instead.
class HostPage : public QWebEnginePage {
 public:
  // The handler never gives the request a page to open in, so no new window appears; the address
  // can only go to the browser.
  HostPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
    connect(this, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest& request) {
      open_outside(request.requestedUrl());
    });
  }

 protected:
  // Returning false cancels the navigation and leaves the current page in place. A main-frame
  // click on an https link therefore opens the browser while the window stays where it was.
  // Subframes may load other origins, because start() keeps the bridge script out of them.
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) override {
    if (!main_frame || is_private_origin(url)) return true;
    open_outside(url);
    return false;
  }

 private:
  // Other schemes, such as file:, are dropped silently, so page content cannot make the desktop
  // open them. QUrl keeps schemes in lower case, which makes plain comparison enough.
  static void open_outside(const QUrl& url) {
    if (url.scheme() == "https" || url.scheme() == "http" || url.scheme() == "mailto") {
      QDesktopServices::openUrl(url);
    }
  }
};

// Joins the channel library and the shim into one source text, so a single injected script carries
// both. A missing resource throws, which stops start-up before a page could run without its
// bridge.
QString load_bridge_script() {
  QFile channel(":/qtwebchannel/qwebchannel.js");
  QFile shim(":/host/bridge.js");
  if (!channel.open(QIODevice::ReadOnly) || !shim.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("the bridge script is missing from the executable");
  }
  QString script = QString::fromUtf8(shim.readAll());
  script.replace("//@QWEBCHANNEL_JS@", QString::fromUtf8(channel.readAll()));
  // The word is fixed when the script is built, so a page sees the same answer for the whole run.
  // renders_in_software() needs the application object to exist by now.
  script.replace("@HOST_RENDERING@", renders_in_software() ? "software" : "hardware");
  return script;
}

}  // namespace

HostWindow::HostWindow(QString label, QWebEngineProfile* profile, QWidget* parent)
    : QWebEngineView(parent), label_(std::move(label)) {
  // The page is a child of the view and is destroyed with it.
  setPage(new HostPage(profile, this));
}

// A minimised window stays "visible" to Qt, so its page would go on rendering (every animation
// frame composited on the CPU when there is no GPU) for nobody: the page is told it is hidden,
// which stops its rendering and animations until the window is restored.
void HostWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange) {
    // Both conditions count: restoring a window clears the minimised bit, but a window that is
    // hidden at that moment keeps its page hidden too.
    page()->setVisible(isVisible() && !(windowState() & Qt::WindowMinimized));
  }
  QWebEngineView::changeEvent(event);
}

// A true result only makes this method ignore the event, so any hiding is up to the callback. With
// no callback, or a false result, the base class handles the close as usual.
void HostWindow::closeEvent(QCloseEvent* event) {
  if (on_close_request && on_close_request(*this)) {
    event->ignore();
    return;
  }
  QWebEngineView::closeEvent(event);
}

HostApp::HostApp() : keys_(make_key_source()) {
  // Registration order follows start-up: updater, quitting flag, commands, setup, window events.
  QString feed = qEnvironmentVariable("TARNHOLM_UPDATE_FEED");
  // A value from the environment replaces the whole address, origin and path together. An unset
  // variable and an empty one both lead to the built-in feed.
  if (feed.isEmpty()) feed = qs(bundle::kUpdater.server_origin) + qs(bundle::kUpdater.feed_path);
  updater_ = new Updater(QUrl(feed), qs(bundle::kUpdater.public_key), qs(bundle::kIdentity.version),
                         QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/updates",
                         this);
  updater_->on_started = [this] { quit(); };
}

// The windows are created without a parent, so they are deleted by hand here, while the profile is
// a child of this object and goes later, in the QObject destructor. For a window that is already
// gone data() is null, and deleting null does nothing.
HostApp::~HostApp() {
  // Pages go before the profile they use.
  delete overlay_.data();
  delete main_.data();
}

void HostApp::start(SingleInstance& guard) {
  guard.on_second_start = [this](const QStringList&, const QString&) {
    // Once the main window is gone the call gets null; otherwise it gets this object, whose
    // show(), unminimize() and set_focus() act on that window.
    show_main_window(main_ ? this : nullptr);
  };

  QString data_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  // Must exist before the scheme handler, which is given a pointer to it. A key file that cannot
  // be used throws here and ends the start.
  sealed_ = std::make_unique<SealedStore>(data_dir + "/seal.key");

  choose_window_rendering();  // before the profile: it starts the engine
  startup_mark("window rendering chosen");
  // A profile with a storage name keeps its data on disk, so the pages' local storage outlives the
  // process.
  profile_ = new QWebEngineProfile(QStringLiteral("Tarnholm"), this);
  startup_mark("engine and profile");
  auto* settings = profile_->settings();
  settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
  settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
  settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
  scheme_ = new BundleSchemeHandler(embedded_bundle_table(), QStringLiteral(TARNHOLM_BUNDLE_DIR),
                                    sealed_.get(), this);
  // Installed before the first load below, which already asks for an address of this scheme.
  profile_->installUrlSchemeHandler(QByteArray::fromStdString(std::string(bundle::kScheme)), scheme_);

  QWebEngineScript bridge;
  bridge.setName(QStringLiteral("tarnholm-bridge"));
  bridge.setSourceCode(load_bridge_script());
  // Injection at document creation puts the bridge in place before the page's own scripts run. The
  // main world is needed because objects made in an isolated world would be invisible to those
  // scripts.
  bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
  bridge.setWorldId(QWebEngineScript::MainWorld);
  bridge.setRunsOnSubFrames(false);
  // The script belongs to the profile, not to one page, so the overlay created later receives it
  // as well.
  profile_->scripts()->insert(bridge);

  // Build: the main window from the configuration, its page, then the setup step.
  const auto& cfg = bundle::kMainWindow;
  main_ = create_window(qs(cfg.label));
  startup_mark("main window");
  connect(main_->page(), &QWebEnginePage::urlChanged, this,
          [](const QUrl& url) { startup_mark(qPrintable("page " + url.path())); });
  main_->setWindowTitle(qs(cfg.title));
  main_->resize(cfg.width, cfg.height);
  main_->setMinimumSize(cfg.min_width, cfg.min_height);
  // Hiding keeps the page loaded and its state intact, so the tray can bring the same window back.
  main_->on_close_request = [this](HostWindow& window) {
    if (!close_should_hide(quitting_, window.label().toStdString())) return false;
    window.hide();
    return true;
  };
  main_->load(private_url("/"));
  main_->show();
  main_->activateWindow();
  startup_mark("main window shown");
  // Comes after the window is created because its first step connects to the main page.
  setup();
  startup_mark("set up");
}

void HostApp::setup() {
  // 1. Screen capture from the main page is allowed (the engine shows its own source choice).
  if (main_) {
    QWebEnginePage* page = main_->page();
    // A second handler on the same signal, for the main page only. The one from create_window()
    // returns early for capture features, so the two do not answer the same request.
    connect(page, &QWebEnginePage::featurePermissionRequested, page,
            [page](const QUrl& origin, QWebEnginePage::Feature feature) {
              if ((feature == QWebEnginePage::DesktopVideoCapture ||
                   feature == QWebEnginePage::DesktopAudioVideoCapture) &&
                  is_private_origin(origin)) {
                page->setFeaturePermission(origin, feature, QWebEnginePage::PermissionGrantedByUser);
              }
            });
  }
  // 2. The application handle, for the key source (which observes nothing until a key is armed),
  // and the settings page's view of which source that is.
  app_handle_slot().set(this);
  keys_->set_status_listener([this] { broadcast(QStringLiteral("key-source"), QString::fromStdString(key_source_status())); });
  // 3-4. Tray menu and icon.
  build_tray();
}

void HostApp::build_tray() {
  QIcon icon = QApplication::windowIcon();
  // main() sets this icon from the embedded images; with none loaded, start-up stops here.
  if (icon.isNull()) throw std::runtime_error("the default window icon is missing");
  tray_menu_ = std::make_unique<QMenu>();
  for (const auto& entry : kTrayEntries) {
    auto* action = tray_menu_->addAction(qs(entry.text));
    action->setObjectName(qs(entry.id));
    connect(action, &QAction::triggered, this, [this, id = std::string(entry.id)] {
      switch (tray_menu_action(id)) {
        case TrayAction::ShowMain: show_main_window(main_ ? this : nullptr); break;
        case TrayAction::Quit: quit(); break;
        case TrayAction::None: break;
      }
    });
  }
  tray_ = std::make_unique<QSystemTrayIcon>(icon);
  tray_->setToolTip(qs(bundle::kIdentity.product_name));
  tray_->setContextMenu(tray_menu_.get());
  // The X11 tray reports a left click on press; the release is taken from the icon's own window
  // (eventFilter). Trays that only report whole clicks (StatusNotifier) count as released.
  qApp->installEventFilter(this);
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    TrayEvent ev;
    switch (reason) {
      case QSystemTrayIcon::Trigger:
        // On X11 the filter sees the press and sets the flag before the icon reports Trigger, so
        // Trigger is dropped and the release is judged in eventFilter(). Without this test one
        // click would be handled twice. Where no press is seen the flag stays false and Trigger
        // itself counts as the release.
        if (tray_press_seen_) return;
        ev = {TrayEventKind::Click, MouseButton::Left, ButtonState::Up};
        break;
      case QSystemTrayIcon::DoubleClick: ev = {TrayEventKind::DoubleClick, MouseButton::Left, ButtonState::Up}; break;
      case QSystemTrayIcon::MiddleClick: ev = {TrayEventKind::Click, MouseButton::Middle, ButtonState::Up}; break;
      // Context and unknown activations are passed on as a right click; Qt opens the menu by
      // itself through setContextMenu().
      default: ev = {TrayEventKind::Click, MouseButton::Right, ButtonState::Up}; break;
    }
    if (tray_icon_action(ev) == TrayAction::ShowMain) show_main_window(main_ ? this : nullptr);
  });
  tray_->show();
}

bool HostApp::eventFilter(QObject* watched, QEvent* event) {
  // Installed on the application, this sees the events of all its objects, so the cheap type test
  // comes first. The icon's window is a private Qt class, hence the match by class name. Events
  // are passed on to the base class, so the icon still receives its clicks.
  if ((event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) &&
      qstrcmp(watched->metaObject()->className(), "QSystemTrayIconSys") == 0) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      bool press = event->type() == QEvent::MouseButtonPress;
      if (press) tray_press_seen_ = true;
      TrayEvent ev{TrayEventKind::Click, MouseButton::Left, press ? ButtonState::Down : ButtonState::Up};
      if (tray_icon_action(ev) == TrayAction::ShowMain) show_main_window(main_ ? this : nullptr);
    }
  }
  return QObject::eventFilter(watched, event);
}

// The channel and the bridge are children of the page: deleting the window deletes them, and the
// entry in bridges_ turns null. The window comes back neither loaded nor shown, and the caller
// sets it up.
HostWindow* HostApp::create_window(const QString& label) {
  auto* window = new HostWindow(label, profile_);
  QWebEnginePage* page = window->page();
  auto* channel = new QWebChannel(page);
  auto* bridge = new PageBridge(*this, label, page);
  channel->registerObject(QStringLiteral("tarnholmBridge"), bridge);
  page->setWebChannel(channel);
  bridges_.emplace_back(bridge);
  // Voice needs the microphone and camera, and the client raises desktop notifications; only our
  // own origin gets them.
  connect(page, &QWebEnginePage::featurePermissionRequested, page,
          [page](const QUrl& origin, QWebEnginePage::Feature feature) {
            bool wanted = feature == QWebEnginePage::MediaAudioCapture ||
                          feature == QWebEnginePage::MediaVideoCapture ||
                          feature == QWebEnginePage::MediaAudioVideoCapture ||
                          feature == QWebEnginePage::Notifications;
            if (!wanted) return;
            // Other origins get an explicit refusal, so their request does not stay pending.
            page->setFeaturePermission(origin, feature,
                                       is_private_origin(origin) ? QWebEnginePage::PermissionGrantedByUser
                                                                 : QWebEnginePage::PermissionDeniedByUser);
          });
  return window;
}

void HostApp::quit() {
  // Set before the exit, so a close request that arrives while the application winds down already
  // sees it. exit() ends the event loop, and exec() in main() then returns 0.
  quitting_.value.exchange(true);
  QCoreApplication::exit(0);
}

QString HostApp::invoke(const QString& command, const QString& args_json) {
  // The last argument turns exceptions off: malformed text gives a discarded value and an error
  // reply instead of a throw into the web channel.
  auto args = nlohmann::json::parse(args_json.toStdString(), nullptr, false);
  if (args.is_discarded()) return error_reply(QStringLiteral("invalid args: not JSON"));
  auto result = dispatch_command(command.toStdString(), args, *this);
  return result.ok ? ok_reply(QString::fromStdString(result.result)) : error_reply(QString::fromStdString(result.error));
}

QString HostApp::emit_page_event(const QString& name, const QString& payload_json) {
  if (name.isEmpty() || name.size() > 128) return error_reply(QStringLiteral("invalid event name"));
  // The size counts UTF-16 units, not bytes: 1048576 units pass and 1048577 are refused. Testing
  // it first spares the parser oversized input.
  if (payload_json.size() > (1 << 20) || !nlohmann::json::accept(payload_json.toStdString())) {
    return error_reply(QStringLiteral("invalid event payload"));
  }
  // The sending page receives the event too, since its own bridge is in the list.
  broadcast(name, payload_json);
  return ok_reply();
}

// Null entries are skipped during the walk and erased after it, so this loop does not shrink the
// vector it is reading. A closed page leaves just a null pointer until the next broadcast.
void HostApp::broadcast(const QString& name, const QString& payload_json) {
  for (auto& bridge : bridges_) {
    if (bridge) emit bridge->hostEvent(name, payload_json);
  }
  std::erase_if(bridges_, [](const QPointer<PageBridge>& b) { return b.isNull(); });
}

void HostApp::emit_key_event(KeyKind kind, bool pressed) noexcept {
  static const QString kPtt = QStringLiteral("ptt");
  static const QString kCommand = QStringLiteral("command-ptt");
  static const QString kTrue = QStringLiteral("true");
  static const QString kFalse = QStringLiteral("false");
  try {
    // The payload is a bare JSON boolean: pressing push-to-talk sends "ptt" with true, releasing
    // it sends false. The catch-all is needed because an exception leaving a noexcept function
    // ends the process.
    broadcast(kind == KeyKind::PushToTalk ? kPtt : kCommand, pressed ? kTrue : kFalse);
  } catch (...) {
    // an emission failure is ignored
  }
}

void HostApp::arm(KeyKind kind, std::uint32_t code) { key_state().arm_key(kind, code, *keys_); }
void HostApp::disarm(KeyKind kind) { key_state().disarm_key(kind); }
std::string HostApp::key_source_status() { return key_source_status_json(keys_->status()); }

// Returns nothing on success and the error text on failure. The window is built on the first show
// and reused afterwards; hiding one that does not exist counts as success.
std::optional<std::string> HostApp::set_overlay(bool visible) {
  if (!visible) {
    if (overlay_) overlay_->hide();
    return std::nullopt;
  }
  if (overlay_) {
    overlay_->show();
    return std::nullopt;
  }
  const auto& cfg = bundle::kOverlayWindow;
  auto* overlay = create_window(qs(cfg.label));
  overlay->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                          Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint);
  overlay->setAttribute(Qt::WA_TranslucentBackground);
  overlay->setAttribute(Qt::WA_ShowWithoutActivating);
  // A real close deletes the window and clears overlay_, so the next show builds a fresh one.
  overlay->setAttribute(Qt::WA_DeleteOnClose);
  overlay->setFocusPolicy(Qt::NoFocus);
  // The page paints a white background by default, which would cover the translucent window.
  overlay->page()->setBackgroundColor(Qt::transparent);
  overlay->setWindowTitle(qs(cfg.title));
  overlay->setFixedSize(cfg.width, cfg.height);
  overlay->on_close_request = [this](HostWindow& window) {
    return close_should_hide(quitting_, window.label().toStdString());
  };
  overlay->load(private_url("/overlay"));
  overlay->winId();  // create the native window so its states can be set before it is mapped
  skip_taskbar(overlay->windowHandle());
  overlay->show();
  if (overlay->windowHandle() == nullptr) {
    delete overlay;
    return "the overlay window could not be created";
  }
  overlay_ = overlay;
  // After creation: click-through, then the top-right corner of the primary screen.
  overlay->windowHandle()->setFlag(Qt::WindowTransparentForInput, true);
  place_overlay(*overlay);
  return std::nullopt;
}

void HostApp::place_overlay(HostWindow& overlay) {
  QScreen* primary = QGuiApplication::primaryScreen();
  if (primary == nullptr) return;
  // Qt reports sizes in device-independent pixels, while overlay_x() is given physical ones. With
  // a ratio of 2, a 1920-wide screen is passed as 3840, and a result of 3000 moves the window to
  // 1500.
  const qreal ratio = primary->devicePixelRatio();
  const auto monitor_width = std::int64_t(primary->geometry().width() * ratio);
  const auto outer_width = std::int64_t(overlay.frameGeometry().width() * ratio);
  const std::int32_t x = overlay_x(monitor_width, outer_width);
  overlay.move(int(x / ratio), int(kOverlayMargin / ratio));
}

bool HostApp::show() {
  if (!main_) return false;
  main_->show();
  return true;
}

bool HostApp::unminimize() {
  if (!main_) return false;
  // Clears just the minimised bit, so a maximised window comes back maximised. The state change
  // also reaches changeEvent(), which wakes the page.
  main_->setWindowState(main_->windowState() & ~Qt::WindowMinimized);
  return true;
}

bool HostApp::set_focus() {
  if (!main_) return false;
  // Raising changes the stacking order and activating asks for keyboard focus; neither does the
  // other's work.
  main_->raise();
  main_->activateWindow();
  return true;
}

}  // namespace tarnholm::host
