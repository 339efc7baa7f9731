/*
 * Finds a picture's width and height from a few header bytes, without decoding it. The caller's
 * type picks the format, and the bytes come through `read`, given an offset and a count. A read
 * that comes back too short gives no size.
 */
#include "image_size.hpp"

namespace tarnholm::server {
namespace {

// The helpers do not check bounds, so callers test the length first. The casts stop bytes from
// 0x80 up being sign-extended. Here 0x01 0x2c gives 300; le16 reads 0x2c 0x01 as the same.
std::uint32_t be16(const std::string& b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<unsigned char>(b[at + 1]);
}
std::uint32_t be32(const std::string& b, std::size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}
std::uint32_t le16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
std::uint32_t le24(const std::string& b, std::size_t at) {
  return le16(b, at) | (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16);
}

std::optional<ImageSize> png(const ReadAt& read) {
  auto b = read(0, 24);
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageSize{be32(b, 16), be32(b, 20)};
}

std::optional<ImageSize> gif(const ReadAt& read) {
  auto b = read(0, 10);
  if (b.size() < 10) return std::nullopt;
  return ImageSize{le16(b, 6), le16(b, 8)};
}

std::optional<ImageSize> webp(const ReadAt& read) {
  auto b = read(0, 30);
  if (b.size() < 30) return std::nullopt;
  auto chunk = b.substr(12, 4);
  // The extended header stores each side less one in three bytes, so 639 means 640.
  if (chunk == "VP8X") return ImageSize{le24(b, 24) + 1, le24(b, 27) + 1};
  if (chunk == "VP8 ") {
    if (static_cast<unsigned char>(b[23]) != 0x9d || static_cast<unsigned char>(b[24]) != 0x01 ||
        static_cast<unsigned char>(b[25]) != 0x2a) {
      return std::nullopt;
    }
    // The low 14 bits are the size; the top two are a scaling hint.
    return ImageSize{le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
  }
  if (chunk == "VP8L") {
    if (static_cast<unsigned char>(b[20]) != 0x2f) return std::nullopt;
    // Two 14-bit fields packed together, width lowest, each stored less one.
    std::uint32_t bits = le16(b, 21) | (le16(b, 23) << 16);
    return ImageSize{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  return std::nullopt;
}

// Segments up to the first frame header; a file that makes us walk further than this is not a
// picture anyone made in good faith.
constexpr int kMaxJpegSegments = 512;

std::optional<ImageSize> jpeg(const ReadAt& read) {
  // Starts past the two-byte start-of-image marker. Each pass looks at one marker, and fill bytes
  // use up passes too.
  std::uint64_t at = 2;
  for (int i = 0; i < kMaxJpegSegments; ++i) {
    auto m = read(at, 2);
    if (m.size() < 2 || static_cast<unsigned char>(m[0]) != 0xff) return std::nullopt;
    unsigned marker = static_cast<unsigned char>(m[1]);
    if (marker == 0xff) {  // fill byte
      // Moves one byte only, as the second 0xff may itself begin the marker.
      at += 1;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
      at += 2;
      continue;
    }
    // Seven bytes reach the end of a frame's width, but other segments may be shorter, so only the
    // length is required at first.
    auto seg = read(at + 2, 7);
    if (seg.size() < 2) return std::nullopt;
    std::uint32_t length = be16(seg, 0);
    if (length < 2) return std::nullopt;
    // The three codes left out lie in the same range but do not start a frame.
    bool frame =
        marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      if (seg.size() < 7) return std::nullopt;
      // Height comes before width in the file.
      return ImageSize{be16(seg, 5), be16(seg, 3)};
    }
    if (marker == 0xd9 || marker == 0xda)
      return std::nullopt;  // image data before any frame header
    // The length counts its own two bytes but not the marker's: from 2, a length of 16 leads to
    // 20.
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> image_size(const std::string& type, const ReadAt& read) {
  if (type == "image/png") return png(read);
  if (type == "image/gif") return gif(read);
  if (type == "image/webp") return webp(read);
  if (type == "image/jpeg") return jpeg(read);
  return std::nullopt;
}

}  // namespace tarnholm::server
