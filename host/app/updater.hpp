#pragma once
// Signed self-update: fetch the feed, offer a newer version, download the package, verify its
// minisign signature against the compiled public key, start it, and quit.
#include <QHash>
#include <QNetworkAccessManager>
#include <QObject>
#include <QUrl>
#include <functional>

#include "core/update.hpp"

namespace tarnholm::host {

class Updater : public QObject {
  Q_OBJECT
 public:
  // reply: the bridge's JSON reply text ({"ok":..,"result"|"error":..})
  using Reply = std::function<void(const QString& reply_json)>;

  Updater(QUrl feed, QString public_key, QString running_version, QString download_dir,
          QObject* parent);

  // Resolves to null (no update) or {version, date, body, handle}.
  void check(Reply reply);
  // Downloads, verifies and starts the package of a handle from check(); on success calls
  // `on_started` (the host then quits).
  void download_and_install(int handle, Reply reply);

  std::function<void()> on_started;

 private:
  struct Pending {
    QString version;
    PlatformEntry entry;
  };
  QNetworkReply* get(const QUrl& url, int timeout_ms);

  QNetworkAccessManager net_;
  QUrl feed_;
  QString public_key_;
  QString running_version_;
  QString download_dir_;
  QHash<int, Pending> pending_;
  int next_handle_ = 1;
  bool installing_ = false;
};

}  // namespace tarnholm::host
