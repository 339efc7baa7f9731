/*
 * Checks and parses short pieces of outside text: header parameters, media types, language codes,
 * timestamps and HTTP addresses. The functions keep no state between calls and report bad input
 * through false or an empty optional. The parsers walk a string_view with an index or by trimming
 * prefixes, and the small helpers in the unnamed namespace supply the character tests and digit
 * reading. Results that carry text are copied into std::string, so they outlive the input.
 */
#include "text_checks.hpp"

#include <cctype>

namespace tarnholm::server {
namespace {

// The cast matters because the cctype functions are undefined for negative char values, which
// bytes above 0x7f can be.
bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strips spaces and tabs only, so line breaks stay. The result is a view into the caller's buffer,
// and it is empty for blank input.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Consumes `n` digits at `i`.
bool digits(std::string_view s, std::size_t& i, std::size_t n) {
  if (i + n > s.size()) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!is_digit(s[i + k])) return false;
  }
  // The index moves only on success, so after a failed call it still points at the first unread
  // character.
  i += n;
  return true;
}

bool token_part(std::string_view s) {
  if (s.empty() || s.size() > 127 || !is_alnum(s[0])) return false;
  for (char c : s) {
    if (!is_alnum(c) && c != '.' && c != '+' && c != '-') return false;
  }
  return true;
}

}  // namespace

// Returns the first parameter whose name matches, ignoring case. With key "name", the header
// form-data; name="a;b" gives a;b, because the first item has no '=' and is skipped. An empty
// value comes back as an empty string, which differs from no result.
std::optional<std::string> header_param(std::string_view header, std::string_view key,
                                        std::size_t max_value) {
  std::size_t i = 0;
  while (i <= header.size()) {
    // One item runs to the next ';' outside quotes.
    std::size_t start = i;
    bool quoted = false, escaped = false;
    while (i < header.size()) {
      char c = header[i];
      if (quoted) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ';') {
        break;
      }
      ++i;
    }
    std::string_view item = trim(header.substr(start, i - start));
    // Steps past the ';' before any continue below. At the end of the header it pushes the index
    // beyond size(), which ends the outer loop.
    ++i;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (!same_ignoring_case(trim(item.substr(0, eq)), key)) continue;
    std::string_view raw = trim(item.substr(eq + 1));
    std::string value;
    if (!raw.empty() && raw.front() == '"') {
      bool esc = false, closed = false;
      for (std::size_t k = 1; k < raw.size(); ++k) {
        char c = raw[k];
        if (esc) {
          value += c;
          esc = false;
        } else if (c == '\\') {
          esc = true;
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value += c;
        }
        // Checked while unescaping, so the copy never grows more than one character past the
        // limit.
        if (value.size() > max_value) return std::nullopt;
      }
      if (!closed) return std::nullopt;
    } else {
      auto end = raw.find_first_of(" \t");
      value = std::string(raw.substr(0, end));
    }
    if (value.size() > max_value) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The split is at the first slash, so a second one lands in the right-hand part and fails there.
// Parameters such as "; charset=utf-8" fail too.
bool is_mime_type(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return token_part(text.substr(0, slash)) && token_part(text.substr(slash + 1));
}

// Accepts two or three letters plus at most one suffix of 2 to 8 letters or digits, such as en,
// en-US or zh_Hant. A second separator is rejected.
bool is_language_code(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_alpha(text[i])) ++i;
  if (i < 2 || i > 3) return false;
  if (i == text.size()) return true;
  if (text[i] != '-' && text[i] != '_') return false;
  auto rest = text.substr(i + 1);
  if (rest.size() < 2 || rest.size() > 8) return false;
  for (char c : rest) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

// Takes a date alone (midnight) or a date with hours and minutes, then optional seconds, fraction
// and zone. Without a zone the time counts as UTC.
std::optional<std::int64_t> iso_time_ms(std::string_view s) {
  std::size_t i = 0;
  auto lit = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  // The digits just passed by a successful digits(s, i, n).
  auto value = [&](std::size_t n) {
    std::int64_t v = 0;
    for (std::size_t k = i - n; k < i; ++k) v = v * 10 + (s[k] - '0');
    return v;
  };
  std::int64_t year, month, day, hour = 0, minute = 0, second = 0, ms = 0, offset_minutes = 0;
  if (!digits(s, i, 4)) return std::nullopt;
  year = value(4);
  if (!lit('-') || !digits(s, i, 2)) return std::nullopt;
  month = value(2);
  if (!lit('-') || !digits(s, i, 2)) return std::nullopt;
  day = value(2);
  if (i < s.size()) {
    if (!lit('T') && !lit(' ')) return std::nullopt;
    if (!digits(s, i, 2)) return std::nullopt;
    hour = value(2);
    if (!lit(':') || !digits(s, i, 2)) return std::nullopt;
    minute = value(2);
    if (lit(':')) {
      if (!digits(s, i, 2)) return std::nullopt;
      second = value(2);
      if (lit('.')) {
        std::size_t n = 0;
        std::int64_t scale = 100;
        while (i < s.size() && is_digit(s[i]) && n < 9) {
          // The scale runs 100, 10, 1, 0, so digits past the third are consumed but add nothing:
          // .5 gives 500 and .1239 gives 123.
          ms += (s[i] - '0') * scale;
          scale /= 10;
          ++i, ++n;
        }
        if (n == 0) return std::nullopt;
      }
    }
    if (i < s.size() && !lit('Z')) {
      // The sign has to be read before lit() moves past it.
      bool minus = i < s.size() && s[i] == '-';
      if (!lit('+') && !lit('-')) return std::nullopt;
      if (!digits(s, i, 2)) return std::nullopt;
      std::int64_t oh = value(2);
      lit(':');
      if (!digits(s, i, 2)) return std::nullopt;
      offset_minutes = (oh * 60 + value(2)) * (minus ? -1 : 1);
    }
    if (i != s.size()) return std::nullopt;
  }
  // Days since 1970-01-01 of a proleptic Gregorian date (month and day are taken as given).
  std::int64_t y = year - (month <= 2);
  // Years here start in March, which puts the leap day last. Subtracting 399 makes the division
  // round down for negative years.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468
  // gives day 0.
  std::int64_t days = era * 146097 + doe - 719468;
  return ((days * 24 + hour) * 60 + minute - offset_minutes) * 60000 + second * 1000 + ms;
}

bool is_iso_time(std::string_view s) { return iso_time_ms(s).has_value(); }

bool has_control_chars(std::string_view text) {
  // The unsigned loop variable keeps UTF-8 bytes from 0x80 up out of the range below 0x20.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return true;
  }
  return false;
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  HttpUrl u;
  if (url.substr(0, 8) == "https://") {
    u.tls = true;
    url.remove_prefix(8);
  } else if (url.substr(0, 7) == "http://") {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  // [v6 address]:port
  auto colon = authority.find(':', authority.substr(0, 1) == "[" ? authority.find(']') : 0);
  u.host = std::string(authority.substr(0, colon));
  if (u.host.size() > 2 && u.host.front() == '[' && u.host.back() == ']') u.host = u.host.substr(1, u.host.size() - 2);
  u.port = u.tls ? "443" : "80";
  if (colon != std::string_view::npos) {
    auto port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
    }
    u.port = std::string(port);
  }
  if (u.host.empty()) return std::nullopt;
  for (char c : u.host) {
    if (c == '@' || c == ' ' || c == '?' || c == '#') return std::nullopt;
  }
  // Trailing slashes are dropped, so /api/ becomes /api and a lone / becomes empty.
  if (slash != std::string_view::npos) u.base = std::string(url.substr(slash));
  while (!u.base.empty() && u.base.back() == '/') u.base.pop_back();
  return u;
}

}  // namespace tarnholm::server
