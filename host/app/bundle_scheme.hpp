#pragma once
// The private origin tarnholm://tarnholm.localhost: the page bundle (from the table compiled into
// the executable, or a folder when built without one) and the seal/unseal endpoints that back
// the bridge's synchronous seal functions.
#include <QHash>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

#include "core/bundle_table.hpp"

namespace tarnholm::host {

class SealedStore;

void register_private_scheme();  // before the application object exists
QUrl private_url(const QString& path);

class BundleSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  // table == nullptr: serve `folder`.
  BundleSchemeHandler(const BundleTable* table, QString folder, SealedStore* sealed, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // How the bundle is being served, for logs and tests.
  QString source_description() const;

 private:
  void serve_host_call(QWebEngineUrlRequestJob* job, const QString& op);
  std::optional<QByteArray> read(const std::string& key) const;
  bool exists(const std::string& key) const;

  const BundleTable* table_;
  QString folder_;
  SealedStore* sealed_;
  QHash<QString, QString> chunks_;  // large seal/unseal inputs arrive in pieces
  qsizetype chunked_total_ = 0;
};

}  // namespace tarnholm::host
