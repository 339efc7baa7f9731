/*
 * Turns a request path into the key of an existing bundle entry and names the content type for a
 * path. A lookup first normalizes the path, then builds an ordered list of candidate keys and
 * returns the first one that the caller's `exists` accepts. A refused path ends the lookup before
 * `exists` is called. Nothing here touches storage or keeps state between calls, so the same rules
 * work over any kind of bundle.
 */
#include "bundle_lookup.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <utility>

namespace tarnholm::bundle {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> normalize_bundle_path(std::string_view request_path) {
  // Cut before decoding, so an encoded %3F or %23 stays part of the path.
  if (auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos) {
    request_path = request_path.substr(0, cut);
  }
  std::string decoded;
  decoded.reserve(request_path.size() + 1);
  // Decodes exactly once: %2e%2e becomes ".." and is refused below, while %252e ends up as the
  // literal text "%2e".
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    char c = request_path[i];
    if (c == '%') {
      if (i + 2 >= request_path.size()) return std::nullopt;
      int hi = hex_value(request_path[i + 1]);
      int lo = hex_value(request_path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so %00 and %5C are refused like the raw characters.
    if (c == '\0' || c == '\\') return std::nullopt;
    decoded.push_back(c);
  }
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');

  // Collapse repeated slashes and refuse any dot segment: the bundle has none, so a request
  // carrying one is either broken or trying to climb out.
  std::string out;
  out.reserve(decoded.size());
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    std::size_t next = decoded.find('/', pos + 1);
    if (next == std::string::npos) next = decoded.size();
    std::string_view segment(decoded.data() + pos + 1, next - pos - 1);
    if (segment == "." || segment == "..") return std::nullopt;
    if (!segment.empty()) {
      out.push_back('/');
      out.append(segment);
    }
    pos = next;
  }
  // The loop drops the empty last segment, so the trailing slash is put back: "//a//b/" becomes
  // "/a/b/". bundle_candidates() treats such a path differently.
  if (decoded.size() > 1 && decoded.back() == '/') out.push_back('/');
  if (out.empty()) out = "/";
  return out;
}

std::vector<std::string> bundle_candidates(std::string_view path) {
  std::string base(path);
  std::vector<std::string> keys;
  auto add = [&keys](std::string key) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  };
  if (base == "/" || base.empty()) {
    add("/index.html");
  } else {
    // "/a" gives "/a", "/a.html", "/a/index.html", "/index.html". "/a/" skips the bare path and
    // starts with "/a.html".
    std::string trimmed = base;
    if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (base.back() != '/') add(base);
    add(trimmed + ".html");
    add(trimmed + "/index.html");
  }
  add("/index.html");
  return keys;
}

std::optional<std::string> bundle_lookup(std::string_view request_path,
                                         const std::function<bool(const std::string&)>& exists) {
  auto path = normalize_bundle_path(request_path);
  if (!path) return std::nullopt;
  for (auto& key : bundle_candidates(*path)) {
    if (exists(key)) return key;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Takes the last extension only, with its dot, in lower case: "/app.js.MAP" is looked up as
  // ".map".
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace tarnholm::bundle
