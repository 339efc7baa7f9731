// Plays the desktop's global shortcuts portal on the session bus for the desktop tests. It owns the
// portal's name, answers CreateSession, BindShortcuts and ListShortcuts through request objects, and
// reports each step on stdout ("ready", "session PATH", "bind ID=TRIGGER ...", "close PATH").
// Commands on stdin, one a line:
//   activate ID | deactivate ID      the shortcut is pressed / released (last session)
//   change ID TEXT                   the user gave the shortcut another key (ShortcutsChanged)
//   describe ID TEXT                 later bindings report TEXT as the key of ID
//   hold | confirm                   keep the next binding unanswered, then answer it
//   refuse                           the user declines the next binding
//   spoof ID                         another connection on the bus sends Activated for ID
// --without-shortcuts: the portal is there but has no global shortcuts interface.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDateTime>
#include <QMap>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

#include "keys/portal/portal_shortcut_list.hpp"

namespace {

using namespace tarnholm::host;

// Flushed line by line: stdout into a pipe is block-buffered, and a test waiting for a step would
// not see it otherwise.
void say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

// Method calls from the bus enter through handleMessage() and lines from stdin through command();
// both run on the one event loop and meet in the fields below, so no locking is needed. One
// session is current at a time, and a new CreateSession replaces it.
class StandIn final : public QDBusVirtualObject {
 public:
  StandIn(QDBusConnection bus, bool with_shortcuts) : bus_(bus), with_shortcuts_(with_shortcuts) {}

  QString introspect(const QString&) const override { return {}; }

  // Returns true on each path because a reply or an error has been sent, so a caller gets an
  // answer instead of waiting for a timeout. Without the shortcuts interface its calls fall
  // through to UnknownMethod, and its version to UnknownProperty.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
    const QString iface = message.interface();
    const QString member = message.member();
    const auto args = message.arguments();
    if (iface == "org.freedesktop.DBus.Properties" && member == "Get" && args.size() == 2) {
      if (with_shortcuts_ && args[0].toString() == portal::kInterface && args[1].toString() == "version") {
        // Properties.Get returns a variant, so the number is wrapped in QDBusVariant; unwrapped it
        // would go out as a plain unsigned integer.
        bus_.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)))));
      } else {
        bus_.send(message.createErrorReply("org.freedesktop.DBus.Error.UnknownProperty", "no such property"));
      }
      return true;
    }
    if (with_shortcuts_ && iface == portal::kInterface) {
      if (member == "CreateSession" && args.size() == 1) return create_session(message);
      if (member == "BindShortcuts" && args.size() == 4) return bind_shortcuts(message);
      if (member == "ListShortcuts" && args.size() == 2) return list_shortcuts(message);
    }
    if (iface == portal::kSessionInterface && member == "Close") {
      say("close " + message.path());
      // Closing an older session is reported and answered but leaves the current one in place.
      if (message.path() == session_) session_.clear();
      bus_.send(message.createReply());
      return true;
    }
    bus_.send(message.createErrorReply("org.freedesktop.DBus.Error.UnknownMethod", "not offered here"));
    return true;
  }

  void command(const QString& line) {
    // The text is everything after the second space, so it may hold spaces itself: "change ptt
    // Ctrl + F9" gives the verb "change", the id "ptt" and the text "Ctrl + F9". An unknown verb
    // does nothing.
    const QString verb = line.section(' ', 0, 0);
    const QString id = line.section(' ', 1, 1);
    const QString text = line.section(' ', 2);
    if (verb == "activate" || verb == "deactivate") {
      key_signal(bus_, verb == "activate" ? "Activated" : "Deactivated", id);
    } else if (verb == "spoof") {
      // A named second connection has its own unique bus name, so the signal matches a real one in
      // path, interface and session and differs in its sender.
      auto intruder = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "intruder");
      key_signal(intruder, "Activated", id);
      intruder.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "GetId"));  // flushes the send
      // The bus handles one connection's messages in order, so once GetId is answered the signal
      // has been taken too.
      say("spoofed");
    } else if (verb == "change") {
      // Stored before bound_list() runs, so the signal already carries the new text.
      described_[id] = text;
      QDBusMessage signal = QDBusMessage::createSignal(portal::kPath, portal::kInterface, "ShortcutsChanged");
      signal << QVariant::fromValue(QDBusObjectPath(session_)) << QVariant::fromValue(bound_list());
      bus_.send(signal);
    } else if (verb == "describe") {
      described_[id] = text;
    } else if (verb == "hold") {
      hold_ = true;
    } else if (verb == "confirm") {
      // Later bindings are answered at once again. With no request held, confirm only clears the
      // flag.
      hold_ = false;
      if (!held_request_.isEmpty()) answer_bind(held_request_);
      held_request_.clear();
    } else if (verb == "refuse") {
      refuse_ = true;
    }
  }

 private:
  // Turns a unique bus name into a path element: ":1.42" becomes "1_42".
  static QString escaped_sender(QString sender) {
    if (sender.startsWith(':')) sender.remove(0, 1);
    return sender.replace('.', '_');
  }

  // Sends the method's immediate reply, which carries only the request path. The path comes from
  // the caller's bus name and its handle_token, so a client can work it out beforehand and listen
  // for the Response in time.
  QString reply_with_request(const QDBusMessage& message, const QVariantMap& options) {
    const QString path = portal::request_path(message.service(), options.value("handle_token").toString());
    bus_.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
    return path;
  }

  // Sends the outcome of a request: code 0 is success, 1 means the user cancelled. The lambda
  // copies its arguments because it runs after the caller has returned.
  void respond(const QString& request, uint code, const QVariantMap& results) {
    // After the method's reply, as a desktop answering from its dialog would.
    QTimer::singleShot(0, [this, request, code, results] {
      QDBusMessage signal = QDBusMessage::createSignal(request, portal::kRequestInterface, "Response");
      signal << code << results;
      bus_.send(signal);
    });
  }

  // Starts afresh with no bound shortcuts, but keeps described_, so a "describe" given before the
  // session still applies. Sender ":1.42" with the token "t1" gives a session path ending in
  // "/1_42/t1".
  bool create_session(const QDBusMessage& message) {
    const auto options = qdbus_cast<QVariantMap>(message.arguments()[0]);
    const QString request = reply_with_request(message, options);
    session_ = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                   .arg(escaped_sender(message.service()), options.value("session_handle_token").toString());
    bound_.clear();
    say("session " + session_);
    respond(request, 0, {{"session_handle", session_}});
    return true;
  }

  bool bind_shortcuts(const QDBusMessage& message) {
    const auto args = message.arguments();
    const QString session = args[0].value<QDBusObjectPath>().path();
    const auto shortcuts = qdbus_cast<portal::ShortcutList>(args[1]);
    const QString request = reply_with_request(message, qdbus_cast<QVariantMap>(args[3]));
    QString line = "bind";
    for (const auto& shortcut : shortcuts) {
      line += " " + shortcut.id + "=" + shortcut.options.value("preferred_trigger").toString();
      bound_.push_back(shortcut);
    }
    say(session == session_ ? line : line + " (unknown session " + session + ")");
    // A refusal is used up by one binding and is checked before hold_, so with both set the
    // binding is refused and the hold waits for the next one.
    if (refuse_) {
      refuse_ = false;
      respond(request, 1, {});
    } else if (hold_) {
      held_request_ = request;
    } else {
      answer_bind(request);
    }
    return true;
  }

  bool list_shortcuts(const QDBusMessage& message) {
    const QString request = reply_with_request(message, qdbus_cast<QVariantMap>(message.arguments()[1]));
    respond(request, 0, {{"shortcuts", QVariant::fromValue(bound_list())}});
    return true;
  }

  // The list is built when the answer is given, not when the binding came in, so a "describe"
  // between hold and confirm shows up in it.
  void answer_bind(const QString& request) {
    respond(request, 0, {{"shortcuts", QVariant::fromValue(bound_list())}});
  }

  portal::ShortcutList bound_list() const {
    portal::ShortcutList out;
    for (const auto& shortcut : bound_) {
      // The described text wins over the key the client asked for: a shortcut bound with F8
      // reports "F8" until "describe" or "change" names another.
      QString trigger = described_.value(shortcut.id, shortcut.options.value("preferred_trigger").toString());
      out.push_back({shortcut.id, {{"description", shortcut.options.value("description")},
                                   {"trigger_description", trigger}}});
    }
    return out;
  }

  // The connection is a parameter so that "spoof" can send the same signal from another sender.
  // The timestamp is in milliseconds and must go out as a 64-bit unsigned value to fit the
  // signal's signature.
  void key_signal(QDBusConnection via, const QString& name, const QString& id) {
    QDBusMessage signal = QDBusMessage::createSignal(portal::kPath, portal::kInterface, name);
    signal << QVariant::fromValue(QDBusObjectPath(session_)) << id
           << qulonglong(QDateTime::currentMSecsSinceEpoch()) << QVariantMap{};
    via.send(signal);
  }

  QDBusConnection bus_;
  bool with_shortcuts_;
  QString session_;
  portal::ShortcutList bound_;
  // Key text by shortcut id; it outlives sessions and may name ids not bound yet.
  QMap<QString, QString> described_;
  bool hold_ = false;
  bool refuse_ = false;
  QString held_request_;
};

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication app(argc, argv);
  portal::register_types();
  const bool with_shortcuts = !app.arguments().contains("--without-shortcuts");
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "portal stand-in: no session bus\n");
    return 1;
  }
  StandIn standin(bus, with_shortcuts);
  // The object is registered before the name is taken, so a client that sees the name appear finds
  // it answering. SubPath also brings in calls to paths below, such as Close on a session.
  if (!bus.registerVirtualObject(portal::kPath, &standin, QDBusConnection::SubPath) ||
      !bus.registerService(portal::kService)) {
    std::fprintf(stderr, "portal stand-in: cannot take the portal's name\n");
    return 1;
  }
  QSocketNotifier input(0, QSocketNotifier::Read);
  QByteArray pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got <= 0) {
      // At end of input the descriptor stays readable and would fire again and again. Quitting
      // here ends the process when the test closes the pipe.
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(buffer, got);
    // A read can end in mid-line or hold several lines, so only complete ones are taken:
    // "hold\nconf" runs "hold" and keeps "conf" for the next read.
    for (qsizetype end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1)) {
      standin.command(QString::fromUtf8(pending.left(end)).trimmed());
    }
  });
  // Printed only once the name is owned, so a test can start its client on this line.
  say("ready");
  return app.exec();
}
