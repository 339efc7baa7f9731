#pragma once
// The running host: main window, tray, overlay, bridge, keys and updater, wired in start-up order.
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWebEngineView>
#include <memory>
#include <vector>

#include "core/bridge_commands.hpp"
#include "core/key_state.hpp"
#include "core/window_policy.hpp"

class QMenu;
class QWebChannel;
class QWebEngineProfile;

namespace tarnholm::host {

class BundleSchemeHandler;
class PageBridge;
class SealedStore;
class SingleInstance;
class Updater;

// A top-level window showing one page of the bundle.
class HostWindow : public QWebEngineView {
  Q_OBJECT
 public:
  HostWindow(QString label, QWebEngineProfile* profile, QWidget* parent = nullptr);
  const QString& label() const { return label_; }
  std::function<bool(HostWindow&)> on_close_request;  // true: hidden instead of closed

 protected:
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QString label_;
};

class HostApp final : public QObject,
                      public KeyEventSink,
                      public BridgeActions,
                      public MainWindowOps {
  Q_OBJECT
 public:
  HostApp();
  ~HostApp() override;

  // Runs the start-up steps after the single-instance guard; throws with the error's text.
  void start(SingleInstance& guard);

  // Bridge entry points.
  QString invoke(const QString& command, const QString& args_json);
  QString emit_page_event(const QString& name, const QString& payload_json);
  Updater& updater() { return *updater_; }
  void quit();

  // KeyEventSink: runs on the UI thread from the key observer.
  void emit_key_event(KeyKind kind, bool pressed) noexcept override;
  // BridgeActions
  void arm(KeyKind kind, std::uint32_t code) override;
  void disarm(KeyKind kind) override;
  std::optional<std::string> set_overlay(bool visible) override;
  std::string key_source_status() override;
  // MainWindowOps
  bool show() override;
  bool unminimize() override;
  bool set_focus() override;

 private:
  void setup();
  void build_tray();
  HostWindow* create_window(const QString& label);
  void broadcast(const QString& name, const QString& payload_json);
  void place_overlay(HostWindow& overlay);
  bool eventFilter(QObject* watched, QEvent* event) override;

  Quitting quitting_;
  std::unique_ptr<SealedStore> sealed_;
  QWebEngineProfile* profile_ = nullptr;
  BundleSchemeHandler* scheme_ = nullptr;
  Updater* updater_ = nullptr;
  QPointer<HostWindow> main_;
  QPointer<HostWindow> overlay_;
  std::vector<QPointer<PageBridge>> bridges_;
  std::unique_ptr<QMenu> tray_menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  bool tray_press_seen_ = false;
  std::unique_ptr<KeySource> keys_;
};

}  // namespace tarnholm::host
