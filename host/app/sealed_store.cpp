/*
 * Encrypts short texts with a key kept in a file of the user's own, using libsodium's secretbox.
 * The constructor loads the key or creates it on first use, and seal() and unseal() then share it
 * unchanged. A sealed text is the prefix followed by unpadded URL-style base64 of nonce,
 * authentication tag and ciphertext.
 */
#include "sealed_store.hpp"

#include <sodium.h>

#include <QDir>
#include <QFileInfo>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnholm::host {
namespace {

constexpr char kPrefix[] = "tmhs1.";

// One read may return fewer bytes than asked, so it goes on until n have arrived; an error or an
// early end of file fails.
bool read_exact(int fd, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

SealedStore::SealedStore(const QString& key_file) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  QDir().mkpath(QFileInfo(key_file).absolutePath());
  QByteArray path = QFile::encodeName(key_file);
  int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    // The file must belong to this user, give no rights to group or others (0600 passes, 0640 does
    // not) and hold exactly one key.
    bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) == 0 &&
              st.st_size == static_cast<off_t>(key_.size()) && read_exact(fd, key_.data(), key_.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("the seal key file " + path.toStdString() +
                                      " is unreadable or open to other users; remove it to start over");
    return;
  }
  randombytes_buf(key_.data(), key_.size());
  // This is reached after any failed open, not only for a missing file. O_EXCL refuses to replace
  // an existing key, whose loss would make every text sealed with it unreadable.
  fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::write(fd, key_.data(), key_.size()) != static_cast<ssize_t>(key_.size()) ||
      ::fsync(fd) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot create the seal key file " + path.toStdString());
  }
  ::close(fd);
}

SealedStore::~SealedStore() { sodium_memzero(key_.data(), key_.size()); }

QString SealedStore::seal(const QString& plain) const {
  QByteArray msg = plain.toUtf8();
  // A 5-byte text needs 24 + 16 + 5 = 45 bytes, which become 60 base64 characters behind the
  // prefix.
  QByteArray box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + msg.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(msg.constData()),
                        static_cast<unsigned long long>(msg.size()), nonce, key_.data());
  sodium_memzero(msg.data(), static_cast<std::size_t>(msg.size()));
  return QString::fromLatin1(kPrefix) +
         QString::fromLatin1(box.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QString> SealedStore::unseal(const QString& sealed) const {
  if (!sealed.startsWith(QLatin1String(kPrefix))) return std::nullopt;
  // sizeof counts the closing null byte, hence the minus one to skip exactly the prefix.
  auto decoded = QByteArray::fromBase64Encoding(sealed.mid(int(sizeof kPrefix) - 1).toLatin1(),
                                                QByteArray::Base64UrlEncoding |
                                                    QByteArray::OmitTrailingEquals |
                                                    QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  const QByteArray& box = *decoded;
  // Exactly 40 bytes is valid: that is a sealed empty text.
  if (box.size() < int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(box.constData());
  QByteArray out(box.size() - int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES), '\0');
  // The tag is checked as part of opening, so altered data or another key gives nullopt, not
  // garbled text.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                 nonce + crypto_secretbox_NONCEBYTES,
                                 static_cast<unsigned long long>(box.size()) - crypto_secretbox_NONCEBYTES,
                                 nonce, key_.data()) != 0) {
    return std::nullopt;
  }
  QString plain = QString::fromUtf8(out);
  sodium_memzero(out.data(), static_cast<std::size_t>(out.size()));
  return plain;
}

}  // namespace tarnholm::host
