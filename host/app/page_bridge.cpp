/*
 * Carries a page's calls into HostApp. Commands and events return their reply directly, while
 * updater calls answer later through asyncReply, marked with the page's own reply_id.
 */
#include "page_bridge.hpp"

#include <QJsonDocument>
#include <QJsonObject>

#include "host_app.hpp"
#include "updater.hpp"

namespace tarnholm::host {

QString ok_reply(const QString& result_json) {
  // The result is pasted in as it is, so it must already be valid JSON; error_reply() takes plain
  // text and lets Qt escape it.
  return QStringLiteral("{\"ok\":true,\"result\":") + result_json + QStringLiteral("}");
}

QString error_reply(const QString& error) {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{"ok", false}, {"error", error}}).toJson(QJsonDocument::Compact));
}

PageBridge::PageBridge(HostApp& app, QString label, QObject* parent)
    : QObject(parent), app_(app), label_(std::move(label)) {}

QString PageBridge::invoke(const QString& command, const QString& args_json) {
  return app_.invoke(command, args_json);
}

QString PageBridge::emitEvent(const QString& name, const QString& payload_json) {
  return app_.emit_page_event(name, payload_json);
}

void PageBridge::updaterCheck(int reply_id) {
  // The page may close before the updater answers; the pointer is then null and the reply is
  // dropped.
  QPointer<PageBridge> self(this);
  app_.updater().check([self, reply_id](const QString& reply) {
    if (self) emit self->asyncReply(reply_id, reply);
  });
}

void PageBridge::updaterInstall(int reply_id, int handle) {
  QPointer<PageBridge> self(this);
  app_.updater().download_and_install(handle, [self, reply_id](const QString& reply) {
    if (self) emit self->asyncReply(reply_id, reply);
  });
}

}  // namespace tarnholm::host
