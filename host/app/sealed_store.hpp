#pragma once
// Seals protected local-store entries (tokens, MLS state, plaintext cache) with a per-user key so
// they never sit in the web engine's storage in the clear. The key lives in a file only the user
// can read, next to the profile.
#include <QByteArray>
#include <QString>
#include <array>
#include <optional>

namespace tarnholm::host {

class SealedStore {
 public:
  // Loads the key from `key_file`, creating it (mode 0600) on first use. Throws on failure.
  explicit SealedStore(const QString& key_file);
  ~SealedStore();

  // "tmhs1." + base64url(nonce | XSalsa20-Poly1305 box)
  QString seal(const QString& plain) const;
  // The plain text, or nothing when the value was not sealed by this key or was altered.
  std::optional<QString> unseal(const QString& sealed) const;

 private:
  std::array<unsigned char, 32> key_{};
};

}  // namespace tarnholm::host
