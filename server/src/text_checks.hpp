#pragma once
// Linear checks and small parsers for text a client sends. Nothing here backtracks: each runs in
// one pass with bounded length, whatever the input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholm::server {

// A parameter of a header value such as `form-data; name="file"; filename="a b.png"` or
// `multipart/form-data; boundary=xyz`. Keys compare without regard to case; a quoted value may
// hold `\"`. Nothing for a missing key or a value longer than `max_value`.
std::optional<std::string> header_param(std::string_view header, std::string_view key,
                                        std::size_t max_value = 1024);

// type/subtype of letters, digits and . + - (both starting with a letter or digit).
bool is_mime_type(std::string_view text);

// Two or three letters, optionally followed by - or _ and 2 to 8 letters or digits (en, pt-BR).
bool is_language_code(std::string_view text);

// YYYY-MM-DD, optionally with [T ]hh:mm[:ss[.fraction]] and Z or ±hh[:]mm.
bool is_iso_time(std::string_view text);
// The same text as milliseconds since 1970 (UTC when no offset is given); nothing when it is not one.
std::optional<std::int64_t> iso_time_ms(std::string_view text);

// Whether the text holds a NUL or another control character (tab, newline and CR excepted).
bool has_control_chars(std::string_view text);

struct HttpUrl {
  std::string host, port, base;  // base path without trailing slash
  bool tls = false;              // https
};
// http[s]://host[:port][/path] (the services the server was configured to talk to).
std::optional<HttpUrl> parse_http_url(std::string_view url);

}  // namespace tarnholm::server
