/*
 * Finds a compiled-in file by its path with two hashes and one comparison, and decompresses it on
 * request.
 */
#include "bundle_table.hpp"

#include <brotli/decode.h>

namespace tarnholm::host {

const BundleEntry* bundle_find(const BundleTable& table, std::string_view key) noexcept {
  // An empty table would otherwise cause a modulo by zero below.
  if (table.slot_count == 0 || table.bucket_count == 0) return nullptr;
  std::uint32_t bucket = bundle_hash(key, 0) % table.bucket_count;
  std::uint32_t slot = bundle_hash(key, table.seeds[bucket]) % table.slot_count;
  const BundleEntry& entry = table.entries[slot];
  if (entry.path == nullptr) return nullptr;
  // An unknown key also hashes to some slot, so the stored path must be compared.
  if (std::string_view(entry.path, entry.path_len) != key) return nullptr;
  return &entry;
}

std::optional<std::string> bundle_read(const BundleTable& table, const BundleEntry& entry) {
  // raw_size is both the buffer capacity and the exact length required; shorter output is rejected
  // too.
  std::string out(entry.raw_size, '\0');
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(entry.size, table.blob + entry.offset, &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != entry.raw_size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tarnholm::host
