// TLS presentation language codec (RFC 8446 section 3) with the variable-length vector headers
// MLS uses. Decoders are strict: a length prefix must use the shortest form, and every read is
// bounds-checked so hostile input can only ever produce a ProtocolError.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnholm::mls {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

// Every failure of the protocol core is one of these; the message says what went wrong.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& what) {
  throw ProtocolError(what);
}

inline Bytes to_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes concat(BytesView a, BytesView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
inline bool equal(BytesView a, BytesView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}
Bytes from_hex(std::string_view hex);
std::string to_hex(BytesView b);

class Writer {
 public:
  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { u8(uint8_t(v >> 8)), u8(uint8_t(v)); }
  void u32(uint32_t v) { u16(uint16_t(v >> 16)), u16(uint16_t(v)); }
  void u64(uint64_t v) { u32(uint32_t(v >> 32)), u32(uint32_t(v)); }
  void raw(BytesView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void varint(uint64_t len);
  void opaque(BytesView b) { varint(b.size()), raw(b); }
  // A vector<V> whose elements are written by fn(); the length header is patched in afterwards.
  template <class Fn>
  void vec(Fn&& fn) {
    Writer inner;
    fn(inner);
    opaque(inner.buf_);
  }
  template <class T, class Fn>
  void list(const std::vector<T>& items, Fn&& each) {
    vec([&](Writer& w) {
      for (const auto& it : items) each(w, it);
    });
  }
  template <class T>
  void optional(const std::optional<T>& v) {
    u8(v ? 1 : 0);
    if (v) v->encode(*this);
  }
  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

class Reader {
 public:
  explicit Reader(BytesView b) : data_(b) {}
  uint8_t u8() { return take(1)[0]; }
  uint16_t u16() {
    auto b = take(2);
    return uint16_t(b[0] << 8 | b[1]);
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return hi << 32 | u32();
  }
  uint64_t varint();
  BytesView take(size_t n) {
    if (n > data_.size() - pos_) fail("decode: unexpected end of data");
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Bytes opaque() {
    auto n = varint();
    auto b = take(n);
    return Bytes(b.begin(), b.end());
  }
  // Runs fn on a sub-reader over a vector<V>'s body, which fn must consume exactly.
  template <class Fn>
  void vec(Fn&& fn) {
    auto n = varint();
    Reader inner(take(n));
    while (!inner.done()) fn(inner);
  }
  template <class T, class Fn>
  std::vector<T> list(Fn&& each) {
    std::vector<T> out;
    vec([&](Reader& r) { out.push_back(each(r)); });
    return out;
  }
  template <class T>
  std::optional<T> optional() {
    auto p = u8();
    if (p == 0) return std::nullopt;
    if (p != 1) fail("decode: bad optional marker");
    return T::decode(*this);
  }
  bool done() const { return pos_ == data_.size(); }
  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  BytesView rest() { return take(remaining()); }
  void finish() const {
    if (!done()) fail("decode: trailing data");
  }

 private:
  BytesView data_;
  size_t pos_ = 0;
};

// Encodes a structure that has encode(Writer&).
template <class T>
Bytes encode(const T& v) {
  Writer w;
  v.encode(w);
  return w.take();
}
// Decodes a complete structure; trailing bytes are an error.
template <class T>
T decode(BytesView b) {
  Reader r(b);
  T v = T::decode(r);
  r.finish();
  return v;
}

}  // namespace tarnholm::mls
