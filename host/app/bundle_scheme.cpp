/*
 * Answers the web pages' requests on the application's private URL scheme. A request enters at
 * requestStarted and either goes to the host calls, which seal and unseal text for the pages, or
 * is resolved to a bundle key and read from the compiled table or a folder. Long host call inputs
 * are gathered over several requests in shared state, with a running total that must change
 * together with the pieces. The scheme has to be registered before the application object is
 * created.
 */
#include "bundle_scheme.hpp"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrlQuery>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "app_config.hpp"
#include "bundle_lookup.hpp"
#include "sealed_store.hpp"

namespace tarnholm::host {
using bundle::bundle_lookup;
using bundle::content_type_for;
namespace {

const QString kScheme = QString::fromUtf8(bundle::kScheme.data(), int(bundle::kScheme.size()));
const QString kHost = QString::fromUtf8(bundle::kHost.data(), int(bundle::kHost.size()));
// Pieces of large seal/unseal inputs wait here until their last piece arrives; a page that dies
// half-way must not make them grow without bound.
constexpr qsizetype kMaxChunkedTotal = 64 * 1024 * 1024;
constexpr int kMaxPendingChunks = 16;

// The reply is read after this function returns, so the buffer must outlive it; as a child of the
// job it is deleted with it.
void reply(QWebEngineUrlRequestJob* job, const QByteArray& type, QByteArray body) {
  auto* buffer = new QBuffer(job);  // owned by the job
  buffer->setData(std::move(body));
  buffer->open(QIODevice::ReadOnly);
  job->reply(type, buffer);
}

// Scheme and host must both match. A request without an initiating page has an empty origin and so
// fails the test.
bool from_private_origin(const QWebEngineUrlRequestJob* job) {
  const QUrl origin = job->initiator();
  return origin.scheme() == kScheme && origin.host() == kHost;
}

}  // namespace

void register_private_scheme() {
  QWebEngineUrlScheme scheme(kScheme.toUtf8());
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: the pages need a secure context (media devices, crypto); CORS-enabled so the pages
  // can load each other's scripts and modules, and the server can allow this origin.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl private_url(const QString& path) {
  QUrl url;
  url.setScheme(kScheme);
  url.setHost(kHost);
  url.setPath(path.startsWith('/') ? path : "/" + path);
  return url;
}

BundleSchemeHandler::BundleSchemeHandler(const BundleTable* table, QString folder,
                                         SealedStore* sealed, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), table_(table), folder_(std::move(folder)), sealed_(sealed) {}

QString BundleSchemeHandler::source_description() const {
  if (table_ != nullptr) return QString("compiled table (%1 slots)").arg(table_->slot_count);
  return "folder " + folder_;
}

// This checks presence only. In folder mode a link leading outside is found here but refused by
// read, so the page gets a failed request, not a missing one.
bool BundleSchemeHandler::exists(const std::string& key) const {
  if (table_ != nullptr) return bundle_find(*table_, key) != nullptr;
  return QFileInfo(folder_ + QString::fromStdString(key)).isFile();
}

std::optional<QByteArray> BundleSchemeHandler::read(const std::string& key) const {
  if (table_ != nullptr) {
    const auto* entry = bundle_find(*table_, key);
    if (entry == nullptr) return std::nullopt;
    auto bytes = bundle_read(*table_, *entry);
    if (!bytes) return std::nullopt;
    return QByteArray(bytes->data(), qsizetype(bytes->size()));
  }
  // The key is normalised (no dot segments), but a symlink inside the folder could still point
  // out of it.
  QFileInfo info(folder_ + QString::fromStdString(key));
  // Both paths are made canonical, or a folder reached through a link would match none of its own
  // files. The added slash keeps /srv/app-old from passing as part of /srv/app.
  QString root = QFileInfo(folder_).canonicalFilePath();
  if (root.isEmpty() || !info.canonicalFilePath().startsWith(root + "/")) return std::nullopt;
  QFile file(info.canonicalFilePath());
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

void BundleSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != kHost || (job->requestMethod() != "GET" && job->requestMethod() != "HEAD")) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString path = url.path(QUrl::FullyEncoded);
  // Tested before the bundle lookup, so a bundle file under this prefix cannot be reached. The
  // prefix is 8 characters long: /__host/seal leaves "seal".
  if (path.startsWith("/__host/")) {
    serve_host_call(job, path.mid(8));
    return;
  }
  auto key = bundle_lookup(path.toStdString(), [this](const std::string& k) { return exists(k); });
  if (!key) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto bytes = read(*key);
  if (!bytes) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  auto type = content_type_for(*key);
  reply(job, QByteArray(type.data(), qsizetype(type.size())), std::move(*bytes));
}

void BundleSchemeHandler::serve_host_call(QWebEngineUrlRequestJob* job, const QString& op) {
  // Only our own pages may seal or unseal; anything else never learns these exist.
  if (sealed_ == nullptr || !from_private_origin(job)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QUrlQuery query(job->requestUrl());
  const QString id = query.queryItemValue("id", QUrl::FullyDecoded);
  QString value = query.queryItemValue("v", QUrl::FullyDecoded);
  if (op == "chunk") {
    // A known id may go on when all slots are taken; only a new one is turned away. Sizes count
    // UTF-16 units, not bytes.
    if (id.isEmpty() || (!chunks_.contains(id) && chunks_.size() >= kMaxPendingChunks) ||
        chunked_total_ + value.size() > kMaxChunkedTotal) {
      // A refused piece discards what its id had gathered, since the text would have a gap. The
      // total is lowered before the removal, while the size can still be read; an unknown id
      // subtracts 0.
      chunked_total_ -= chunks_.value(id).size();
      chunks_.remove(id);
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    chunks_[id] += value;
    chunked_total_ += value.size();
    reply(job, "text/plain; charset=utf-8", {});
    return;
  }
  // The final call carries the last piece itself: chunks AB and CD followed by seal with E seal
  // ABCDE. Taking the pieces frees the slot whatever happens next, so a retry must send them all
  // again.
  if (!id.isEmpty()) {
    QString head = chunks_.take(id);
    chunked_total_ -= head.size();
    value = head + value;
  }
  if (op == "seal") {
    reply(job, "text/plain; charset=utf-8", sealed_->seal(value).toUtf8());
  } else if (op == "unseal") {
    if (auto plain = sealed_->unseal(value)) {
      reply(job, "text/plain; charset=utf-8", plain->toUtf8());
    } else {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    }
  } else {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
  }
}

}  // namespace tarnholm::host
