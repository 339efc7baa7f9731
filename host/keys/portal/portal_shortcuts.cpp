/*
 * Drives the shortcuts portal over the session bus as a chain of asynchronous steps: a version
 * probe, CreateSession, then BindShortcuts, after which press and release signals become key
 * transitions. want() records codes, and a zero-delay timer gathers them into one bind that
 * replaces the whole session. A request is answered by a Response signal on its own object path,
 * which requests_ maps back to the step it belongs to. serial_ tells call replies of an older bind
 * from current ones. failed_ is final: once fail() sets it, the handlers return early.
 */
#include "keys/portal/portal_shortcuts.hpp"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

#include "core/key_source_status.hpp"
#include "keys/portal/portal_shortcut_list.hpp"

namespace tarnholm::host {
namespace {

using portal::kInterface;
using portal::kPath;
using portal::kRequestInterface;
using portal::kService;

// Index 0 is push-to-talk and 1 the command net, the same order as index() and the per-kind
// arrays. The desktop sends these ids back, so they also identify the kind in its signals.
constexpr std::array<const char*, 2> kIds = {"push-to-talk", "command-push-to-talk"};
constexpr std::array<const char*, 2> kDescriptions = {"Push-to-talk", "Command net push-to-talk"};

// Gives -1 for an unknown id; callers must check for it before indexing an array.
int kind_index_of(const QString& id) {
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    if (id == QLatin1String(kIds[i])) return int(i);
  }
  return -1;
}

// Object paths arrive as QDBusObjectPath, though some portals answer session_handle as a string.
QString path_of(const QVariant& value) {
  if (value.userType() == qMetaTypeId<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
  return value.toString();
}

}  // namespace

PortalShortcuts::PortalShortcuts(QObject* parent)
    : QObject(parent), bus_(QDBusConnection::sessionBus()) {
  // QtDBus has to know the shortcut types before a list of them can travel in a message.
  portal::register_types();
}

PortalShortcuts::~PortalShortcuts() { close_session(); }

void PortalShortcuts::start() {
  if (!bus_.isConnected()) {
    // Deferred to the event loop so that on_failed does not run inside start().
    QTimer::singleShot(0, this, [this] { fail(KeyFallback::Unavailable); });
    return;
  }
  // Watching starts before the first call, so a portal that leaves at any later point is noticed.
  watcher_ = new QDBusServiceWatcher(QString(kService), bus_, QDBusServiceWatcher::WatchForUnregistration, this);
  // Until the probe has succeeded, a portal that leaves counts as unavailable rather than gone.
  connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this,
          [this] { fail(ready_ ? KeyFallback::Gone : KeyFallback::Unavailable); });
  // Matching on the service name delivers only what the portal itself sends.
  bus_.connect(kService, kPath, kInterface, "Activated", this, SLOT(on_activated(QDBusMessage)));
  bus_.connect(kService, kPath, kInterface, "Deactivated", this, SLOT(on_deactivated(QDBusMessage)));
  bus_.connect(kService, kPath, kInterface, "ShortcutsChanged", this, SLOT(on_shortcuts_changed(QDBusMessage)));

  auto probe = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
  probe << QString(kInterface) << QStringLiteral("version");
  auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(probe), this);
  connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    if (failed_) return;
    QDBusPendingReply<QDBusVariant> reply = *call;
    // The error test comes first, so the version is read only from a valid reply; a value that is
    // not a number converts to 0 and also counts as unavailable.
    if (reply.isError() || reply.value().variant().toUInt() < 1) {
      fail(KeyFallback::Unavailable);
      return;
    }
    // Earlier want() calls only stored their codes; the bind scheduled here picks them up.
    ready_ = true;
    schedule_bind();
  });
}

void PortalShortcuts::want(KeyKind kind, std::uint32_t code) {
  wanted_[index(kind)] = code;
  if (ready_) schedule_bind();
}

void PortalShortcuts::schedule_bind() {
  // Several want() calls before the timer fires share one bind, which reads the latest codes.
  if (bind_scheduled_ || failed_) return;
  bind_scheduled_ = true;
  QTimer::singleShot(0, this, [this] { bind_now(); });
}

void PortalShortcuts::bind_now() {
  bind_scheduled_ = false;
  if (failed_ || !ready_) return;
  // The codes already match a session being set up or in use. A key changed from 30 to 31 and back
  // before the timer fires therefore leaves the session alone.
  if (wanted_ == requested_ && (pending_ || !session_.isEmpty())) return;
  // A new session replaces the old one: a key held there would never be released.
  release_held();
  close_session();
  // Answers still due for the old session are no longer wanted. The iterator moves on before
  // forget_request erases its entry.
  for (auto it = requests_.begin(); it != requests_.end();) forget_request((it++)->first);
  requested_ = wanted_;
  triggers_ = {};
  // With both codes 0 there is nothing to bind, so no session is created.
  pending_ = requested_[0] != 0 || requested_[1] != 0;
  changed();
  if (!pending_) return;

  // A new serial gives new tokens: bind 3 listens on a path ending in tarnholm_create3, apart from
  // that of bind 2.
  const unsigned serial = ++serial_;
  const QString token = QStringLiteral("tarnholm_create%1").arg(serial);
  const QString expected = expect_response(Step::CreateSession, token);
  auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "CreateSession");
  message << QVariantMap{{"handle_token", token},
                         {"session_handle_token", QStringLiteral("tarnholm_session%1").arg(serial)}};
  send_request(message, Step::CreateSession, serial, expected);
}

void PortalShortcuts::bind_shortcuts() {
  portal::ShortcutList shortcuts;
  for (std::size_t i = 0; i < kIds.size(); ++i) {
    if (requested_[i] == 0) continue;
    QVariantMap options{{"description", QString::fromLatin1(kDescriptions[i])}};
    // When portal_trigger gives nothing, the shortcut is still sent, without a preferred key.
    if (auto trigger = portal_trigger(requested_[i])) {
      options.insert("preferred_trigger", QString::fromStdString(*trigger));
    }
    shortcuts.push_back({QString::fromLatin1(kIds[i]), options});
  }
  // Still the serial of the CreateSession step, as both requests belong to one bind.
  const unsigned serial = serial_;
  const QString token = QStringLiteral("tarnholm_bind%1").arg(serial);
  const QString expected = expect_response(Step::BindShortcuts, token);
  auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, "BindShortcuts");
  message << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(shortcuts) << QString()
          << QVariantMap{{"handle_token", token}};
  send_request(message, Step::BindShortcuts, serial, expected);
}

// Follows the Request object the portal answers on, also when it is not the one asked for.
void PortalShortcuts::send_request(const QDBusMessage& message, Step step, unsigned serial, const QString& expected) {
  auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  connect(call, &QDBusPendingCallWatcher::finished, this, [this, step, serial, expected](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    // A late reply to an older bind must not fail or redirect the current one.
    if (failed_ || serial != serial_) return;
    QDBusPendingReply<QDBusObjectPath> reply = *call;
    if (reply.isError()) {
      fail(KeyFallback::Refused);
      return;
    }
    // Portals before request tokens answer on a path of their own choosing.
    const QString actual = reply.value().path();
    // If the answer has already come on the expected path, on_response has removed the entry and
    // there is nothing to move.
    if (actual != expected && requests_.count(expected) != 0) {
      forget_request(expected);
      requests_[actual] = step;
      bus_.connect(kService, actual, kRequestInterface, "Response", this, SLOT(on_response(QDBusMessage)));
    }
  });
}

// Listens for the answer before asking, so an answer that comes before the call returns is not lost.
QString PortalShortcuts::expect_response(Step step, const QString& token) {
  // The path follows from the connection's unique name and the token, so it is known before the
  // call is made.
  const QString path = portal::request_path(bus_.baseService(), token);
  requests_[path] = step;
  bus_.connect(kService, path, kRequestInterface, "Response", this, SLOT(on_response(QDBusMessage)));
  return path;
}

void PortalShortcuts::forget_request(const QString& path) {
  bus_.disconnect(kService, path, kRequestInterface, "Response", this, SLOT(on_response(QDBusMessage)));
  requests_.erase(path);
}

void PortalShortcuts::on_response(const QDBusMessage& message) {
  auto it = requests_.find(message.path());
  if (failed_ || it == requests_.end()) return;
  // Copied out because forget_request erases the entry that the iterator points to.
  const Step step = it->second;
  forget_request(message.path());
  const auto args = message.arguments();
  if (args.size() < 2 || args[0].toUInt() != 0) {
    fail(KeyFallback::Refused);  // 1: the user declined, 2: the desktop gave up
    return;
  }
  const auto results = qdbus_cast<QVariantMap>(args[1]);
  if (step == Step::CreateSession) {
    session_ = path_of(results.value("session_handle"));
    if (session_.isEmpty()) {
      fail(KeyFallback::Refused);
      return;
    }
    // BindShortcuts names the session, so session_ must be set first. pending_ stays true until
    // the second answer arrives.
    bind_shortcuts();
    return;
  }
  for (const auto& shortcut : qdbus_cast<portal::ShortcutList>(results.value("shortcuts"))) {
    int i = kind_index_of(shortcut.id);
    if (i >= 0) triggers_[i] = shortcut.options.value("trigger_description").toString().toStdString();
  }
  pending_ = false;
  changed();
}

void PortalShortcuts::on_activated(const QDBusMessage& message) { on_key_signal(message, true); }
void PortalShortcuts::on_deactivated(const QDBusMessage& message) { on_key_signal(message, false); }

void PortalShortcuts::on_key_signal(const QDBusMessage& message, bool pressed) {
  const auto args = message.arguments();
  // Signals that name another session, such as one just replaced, are ignored.
  if (failed_ || session_.isEmpty() || args.size() < 2 || path_of(args[0]) != session_) return;
  const int i = kind_index_of(args[1].toString());
  if (i < 0 || requested_[i] == 0) return;
  // Remembered so that release_held can send the release if the session ends while the key is
  // down.
  held_[i] = pressed;
  // Reports the code the host asked for, even if the user chose another key in the desktop.
  report_key_transition(requested_[i], pressed);
}

void PortalShortcuts::on_shortcuts_changed(const QDBusMessage& message) {
  const auto args = message.arguments();
  if (failed_ || session_.isEmpty() || args.size() < 2 || path_of(args[0]) != session_) return;
  for (const auto& shortcut : qdbus_cast<portal::ShortcutList>(args[1])) {
    int i = kind_index_of(shortcut.id);
    if (i >= 0) triggers_[i] = shortcut.options.value("trigger_description").toString().toStdString();
  }
  changed();
}

// Released under the key the kind is armed with now, which a rebinding has already changed.
void PortalShortcuts::release_held() {
  for (std::size_t i = 0; i < held_.size(); ++i) {
    if (!held_[i]) continue;
    held_[i] = false;
    const std::uint32_t code = key_state().armed(i == 0 ? KeyKind::PushToTalk : KeyKind::CommandNet);
    // Code 0 means the kind has no key now, so there is nothing to release it under.
    if (code != 0) report_key_transition(code, false);
  }
}

void PortalShortcuts::close_session() {
  if (session_.isEmpty()) return;
  if (bus_.isConnected()) {
    bus_.send(QDBusMessage::createMethodCall(kService, session_, portal::kSessionInterface, "Close"));
  }
  session_.clear();
}

void PortalShortcuts::fail(KeyFallback reason) {
  if (failed_) return;
  release_held();
  // A portal that has left the bus cannot receive Close, so for Gone only the handle is dropped.
  if (reason != KeyFallback::Gone) close_session();
  session_.clear();
  failed_ = true;
  pending_ = false;
  // Called last, with the state already final, because the handler may schedule this object's
  // deletion.
  if (on_failed) on_failed(reason);
}

void PortalShortcuts::changed() {
  if (on_changed) on_changed();
}

}  // namespace tarnholm::host
