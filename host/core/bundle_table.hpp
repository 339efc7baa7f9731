#pragma once
// The page bundle as compiled into the executable: brotli-compressed files in one blob, found
// through a perfect hash over their paths. The packer in bundle/ writes these tables; the host
// reads them. Both sides use the hash below, so it must never change on one side only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholm::host {

struct BundleEntry {
  const char* path;        // nullptr marks an empty slot
  std::uint32_t path_len;
  std::uint32_t offset;    // into the blob
  std::uint32_t size;      // compressed size
  std::uint32_t raw_size;  // size after decompression
};

struct BundleTable {
  const BundleEntry* entries;
  const std::uint32_t* seeds;  // one displacement seed per bucket
  std::uint32_t slot_count;
  std::uint32_t bucket_count;
  const unsigned char* blob;
};

// FNV-1a 32-bit mixed with a seed; seed 0 chooses the bucket, the bucket's seed chooses the slot.
constexpr std::uint32_t bundle_hash(std::string_view key, std::uint32_t seed) noexcept {
  std::uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// Finds a key in the table; nullptr when absent.
const BundleEntry* bundle_find(const BundleTable& table, std::string_view key) noexcept;

// Decompresses one entry in full; nothing when the data is corrupt.
std::optional<std::string> bundle_read(const BundleTable& table, const BundleEntry& entry);

// The table compiled into this executable, or nullptr when it was built without one.
const BundleTable* embedded_bundle_table() noexcept;

}  // namespace tarnholm::host
