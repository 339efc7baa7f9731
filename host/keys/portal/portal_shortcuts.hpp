#pragma once
// Global keys through the desktop's global shortcuts portal (Wayland sessions): the host asks the
// desktop to bind its two shortcuts, the desktop asks the user to confirm them (and may pick other
// keys), then tells the host when a shortcut is pressed and released. Runs on the user-interface
// thread; every reply arrives through its event loop.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/key_state.hpp"

class QDBusMessage;
class QDBusServiceWatcher;

namespace tarnholm::host {

class PortalShortcuts final : public QObject {
  Q_OBJECT
 public:
  explicit PortalShortcuts(QObject* parent = nullptr);
  ~PortalShortcuts() override;

  // Checks that the portal offers global shortcuts; on_failed(Unavailable) when it does not.
  void start();
  // The kind now uses this key (0: none yet). Changes are bound together on the next turn of the
  // event loop, in a new session, so the desktop asks once for both.
  void want(KeyKind kind, std::uint32_t code);

  bool pending() const { return pending_; }
  const std::string& trigger(KeyKind kind) const { return triggers_[index(kind)]; }

  std::function<void()> on_changed;
  // The portal is missing, refused a request or left the bus; nothing more is reported after this.
  std::function<void(KeyFallback)> on_failed;

 private Q_SLOTS:
  void on_response(const QDBusMessage& message);
  void on_activated(const QDBusMessage& message);
  void on_deactivated(const QDBusMessage& message);
  void on_shortcuts_changed(const QDBusMessage& message);

 private:
  enum class Step { CreateSession, BindShortcuts };
  static std::size_t index(KeyKind kind) { return kind == KeyKind::PushToTalk ? 0 : 1; }

  void schedule_bind();
  void bind_now();
  void bind_shortcuts();
  QString expect_response(Step step, const QString& token);
  void send_request(const QDBusMessage& message, Step step, unsigned serial, const QString& expected);
  void forget_request(const QString& path);
  void close_session();
  void release_held();
  void fail(KeyFallback reason);
  void changed();
  void on_key_signal(const QDBusMessage& message, bool pressed);

  QDBusConnection bus_;
  QDBusServiceWatcher* watcher_ = nullptr;
  bool ready_ = false;
  bool failed_ = false;
  bool bind_scheduled_ = false;
  std::array<std::uint32_t, 2> wanted_{};
  std::array<std::uint32_t, 2> requested_{};  // the codes of the session being set up or in use
  std::array<bool, 2> held_{};
  std::array<std::string, 2> triggers_;
  bool pending_ = false;
  QString session_;
  unsigned serial_ = 0;
  std::map<QString, Step> requests_;  // request object path -> what it answers
};

}  // namespace tarnholm::host
