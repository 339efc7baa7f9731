#pragma once
// The pixel size a PNG, JPEG, GIF or WebP file declares, read from its header without decoding
// the picture: a few bytes, and for JPEG a walk over the segments before the frame header.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tarnholm::server {

struct ImageSize {
  std::uint32_t width = 0, height = 0;
};

// `read(at, n)` gives up to n bytes of the file from offset `at` (fewer at its end).
using ReadAt = std::function<std::string(std::uint64_t at, std::size_t n)>;

// Nothing when the header is cut short or makes no sense.
std::optional<ImageSize> image_size(const std::string& type, const ReadAt& read);

// Larger pictures are refused: decoding one takes memory in every viewer's browser.
constexpr std::uint32_t kMaxImageSide = 8192;
constexpr std::uint64_t kMaxImagePixels = 40'000'000;
inline bool image_size_allowed(const ImageSize& s) {
  return s.width > 0 && s.height > 0 && s.width <= kMaxImageSide && s.height <= kMaxImageSide &&
         static_cast<std::uint64_t>(s.width) * s.height <= kMaxImagePixels;
}

}  // namespace tarnholm::server
