/*
 * Finds a newer version through a feed, then downloads, verifies and launches the package that was
 * offered. check() stores an offer in pending_ under a new handle, and download_and_install()
 * takes that handle, so its caller supplies neither URL nor signature. Both return as soon as the
 * request is under way; the finished handlers do the rest and send one reply per call, whatever
 * the outcome. An aborted transfer also ends in finished, so the size limits and timeouts need no
 * error path of their own.
 */
#include "updater.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <QSaveFile>

#include "page_bridge.hpp"

namespace tarnholm::host {
namespace {

// 1 MiB for the feed and 1 GiB for the package, compared with the bytes actually received rather
// than an announced length.
constexpr qint64 kMaxFeedBytes = 1 << 20;
constexpr qint64 kMaxPackageBytes = 1LL << 30;

// Feed text becomes part of a file name: keep it to a plain name.
QString safe_file_part(QString text) {
  // isLetterOrNumber() accepts letters of any script, hence the extra ASCII test. "1.2/../x"
  // becomes "1.2_.._x".
  for (auto& c : text) {
    if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '.' && c != '-' && c != '_') c = '_';
  }
  // Keeps the result from being a hidden file or "..", which turns into "_..". Empty text stays
  // empty.
  if (text.startsWith('.')) text.prepend('_');
  return text;
}

}  // namespace

Updater::Updater(QUrl feed, QString public_key, QString running_version, QString download_dir,
                 QObject* parent)
    : QObject(parent),
      feed_(std::move(feed)),
      public_key_(std::move(public_key)),
      running_version_(std::move(running_version)),
      download_dir_(std::move(download_dir)) {}

// The redirect policy follows http to https but refuses https to http. The timeout limits a stall
// without data, not the whole transfer, so a slow but steady download may outlast it. Callers must
// release the reply with deleteLater().
QNetworkReply* Updater::get(const QUrl& url, int timeout_ms) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setTransferTimeout(timeout_ms);
  request.setHeader(QNetworkRequest::UserAgentHeader, "Tarnholm/" + running_version_);
  return net_.get(request);
}

void Updater::check(Reply reply) {
  auto* r = get(feed_, 30000);
  connect(r, &QNetworkReply::downloadProgress, r, [r](qint64 received, qint64) {
    if (received > kMaxFeedBytes) r->abort();
  });
  // With `this` as context, the handler is dropped if the Updater is destroyed first.
  connect(r, &QNetworkReply::finished, this, [this, r, reply] {
    // Deferred deletion keeps r valid for the rest of this handler, which runs inside r's own
    // signal.
    r->deleteLater();
    if (r->error() != QNetworkReply::NoError) {
      reply(error_reply("update feed: " + r->errorString()));
      return;
    }
    auto parsed = parse_update_feed(r->readAll().toStdString());
    if (auto* e = std::get_if<Error>(&parsed)) {
      reply(error_reply(QString::fromStdString(e->text)));
      return;
    }
    const auto& feed = std::get<UpdateFeed>(parsed);
    auto newer = feed_is_newer(feed, running_version_.toStdString());
    if (auto* e = std::get_if<Error>(&newer)) {
      reply(error_reply(QString::fromStdString(e->text)));
      return;
    }
    // Being up to date is a success without a result, not an error.
    if (!std::get<bool>(newer)) {
      reply(ok_reply());
      return;
    }
    auto keys = current_platform_keys();
    auto entry = pick_platform_entry(feed, keys);
    if (!entry) {
      reply(error_reply("the update feed has no package for " + QString::fromUtf8(keys.base.data(), int(keys.base.size()))));
      return;
    }
    // The offer stays in pending_ after use, so a failed download can be retried with the same
    // handle.
    int handle = next_handle_++;
    pending_.insert(handle, Pending{QString::fromStdString(feed.version), *entry});
    QJsonObject result{{"version", QString::fromStdString(feed.version)},
                       {"currentVersion", running_version_},
                       {"date", QString::fromStdString(feed.pub_date)},
                       {"body", QString::fromStdString(feed.notes)},
                       {"handle", handle}};
    reply(ok_reply(QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact))));
  });
}

void Updater::download_and_install(int handle, Reply reply) {
  if (!pending_.contains(handle)) {
    reply(error_reply("unknown update handle"));
    return;
  }
  if (installing_) {
    reply(error_reply("an update is already being installed"));
    return;
  }
  Pending pending = pending_.value(handle);
  QUrl url(QString::fromStdString(pending.entry.url));
  // QNetworkAccessManager would also open schemes such as file:, so the scheme is checked first.
  if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http")) {
    reply(error_reply("the update package URL is not http(s)"));
    return;
  }
  // Set after the early returns, so a rejected call cannot leave it stuck; the finished handler
  // clears it before anything there can fail.
  installing_ = true;
  auto* r = get(url, 300000);
  connect(r, &QNetworkReply::downloadProgress, r, [r](qint64 received, qint64) {
    if (received > kMaxPackageBytes) r->abort();
  });
  connect(r, &QNetworkReply::finished, this, [this, r, reply, pending] {
    r->deleteLater();
    installing_ = false;
    if (r->error() != QNetworkReply::NoError) {
      reply(error_reply("update download: " + r->errorString()));
      return;
    }
    QByteArray package = r->readAll();
    auto key = parse_minisign_public_key(public_key_.toStdString());
    if (auto* e = std::get_if<Error>(&key)) {
      reply(error_reply("update key: " + QString::fromStdString(e->text)));
      return;
    }
    auto verified = verify_minisign(
        std::get<MinisignPublicKey>(key), pending.entry.signature,
        std::span(reinterpret_cast<const std::uint8_t*>(package.constData()), std::size_t(package.size())));
    if (auto* e = std::get_if<Error>(&verified)) {
      reply(error_reply("update refused: " + QString::fromStdString(e->text)));
      return;
    }
    // Only verified bytes are written, into a folder of our own, and started from there.
    QDir().mkpath(download_dir_);
    QFile::setPermissions(download_dir_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // path() drops the query: "/dl/setup.bin?x=1" gives "setup.bin". A path ending in a slash
    // gives an empty name and takes the fallback below.
    QString name = QFileInfo(QUrl(QString::fromStdString(pending.entry.url)).path()).fileName();
    if (name.isEmpty() || name.startsWith('.')) name = "tarnholm-update";
    QString path = download_dir_ + "/" + safe_file_part(pending.version) + "-" + safe_file_part(name);
    // QSaveFile writes to a temporary file and renames it in commit(), so a failed write leaves no
    // partial package at path.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(package) != package.size() || !file.commit()) {
      reply(error_reply("cannot write the update package to " + path));
      return;
    }
    // The saved file needs the execute bit before it can be started.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!QProcess::startDetached(path, {})) {
      reply(error_reply("cannot start the update installer " + path));
      return;
    }
    // The reply goes out before on_started, because the host quits in response to that.
    reply(ok_reply());
    if (on_started) on_started();
  });
}

}  // namespace tarnholm::host
