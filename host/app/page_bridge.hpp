#pragma once
// The native end of __HOST_BRIDGE__ for one page: commands, events in both directions, and the
// updater operations. One object per web page, registered in that page's web channel.
#include <QObject>
#include <QString>

namespace tarnholm::host {

class HostApp;

class PageBridge : public QObject {
  Q_OBJECT
 public:
  PageBridge(HostApp& app, QString label, QObject* parent);
  const QString& label() const { return label_; }

  // {"ok":true,"result":null} or {"ok":false,"error":"..."}
  Q_INVOKABLE QString invoke(const QString& command, const QString& args_json);
  Q_INVOKABLE QString emitEvent(const QString& name, const QString& payload_json);
  Q_INVOKABLE void updaterCheck(int reply_id);
  Q_INVOKABLE void updaterInstall(int reply_id, int handle);

 signals:
  void hostEvent(const QString& name, const QString& payload_json);
  void asyncReply(int reply_id, const QString& reply_json);

 private:
  HostApp& app_;
  QString label_;
};

QString ok_reply(const QString& result_json = QStringLiteral("null"));
QString error_reply(const QString& error);

}  // namespace tarnholm::host
