#pragma once
// The shortcut list of the desktop's global shortcuts portal on the wire: a(sa{sv}), each entry an
// id and its options ("description", "preferred_trigger" going out; "trigger_description" coming
// back).
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace tarnholm::host::portal {

inline constexpr char kService[] = "org.freedesktop.portal.Desktop";
inline constexpr char kPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char kInterface[] = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
inline constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";

struct Shortcut {
  QString id;
  QVariantMap options;
};
using ShortcutList = QList<Shortcut>;

inline QDBusArgument& operator<<(QDBusArgument& arg, const Shortcut& shortcut) {
  arg.beginStructure();
  arg << shortcut.id << shortcut.options;
  arg.endStructure();
  return arg;
}

inline const QDBusArgument& operator>>(const QDBusArgument& arg, Shortcut& shortcut) {
  arg.beginStructure();
  arg >> shortcut.id >> shortcut.options;
  arg.endStructure();
  return arg;
}

inline void register_types() {
  static const bool once = [] {
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<ShortcutList>();
    return true;
  }();
  (void)once;
}

// The object path where the portal answers a request made with `token` by connection `unique_name`
// (":1.42" becomes "1_42").
inline QString request_path(QString unique_name, const QString& token) {
  if (unique_name.startsWith(':')) unique_name.remove(0, 1);
  unique_name.replace('.', '_');
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(unique_name, token);
}

}  // namespace tarnholm::host::portal

Q_DECLARE_METATYPE(tarnholm::host::portal::Shortcut)
