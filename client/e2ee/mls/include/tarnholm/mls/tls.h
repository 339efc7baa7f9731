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

// What kind of failure a ProtocolError is: callers decide by this, never by the text. The
// numbers cross the WebAssembly boundary as the status of a failed call, so they never change.
enum class ErrorCode : int {
  internal = 1,        // not the input's fault (allocation, a crypto backend failure)
  malformed = 2,       // bytes that do not decode
  invalid = 3,         // decodes, but breaks a protocol rule
  wrong_epoch = 4,     // for another epoch of the group
  wrong_group = 5,     // for another group
  bad_signature = 6,   // a signature does not verify
  bad_tag = 7,         // a MAC or AEAD tag does not verify
  not_member = 8,      // sender (or this client) is not a member
  unknown_group = 9,   // no group with this id is held
  no_key_package = 10, // a Welcome for none of this client's key packages
  unsupported = 11,    // a version, suite or feature this engine does not speak
  no_pending = 12,     // no staged commit to merge
};

// Every failure of the protocol core is one of these: a code, and a message for people.
class ProtocolError : public std::runtime_error {
 public:
  ProtocolError(ErrorCode code, const std::string& what) : std::runtime_error(what), code_(code) {}
  explicit ProtocolError(const std::string& what) : ProtocolError(ErrorCode::invalid, what) {}
  ErrorCode code() const { return code_; }

 private:
  ErrorCode code_;
};

[[noreturn]] inline void fail(ErrorCode code, const std::string& what) {
  throw ProtocolError(code, what);
}
[[noreturn]] inline void fail(const std::string& what) {
  throw ProtocolError(ErrorCode::invalid, what);
}
[[noreturn]] inline void fail_malformed(const std::string& what) {
  throw ProtocolError(ErrorCode::malformed, what);
}

// Overwrites memory in a way the compiler may not drop as a dead store.
void secure_wipe(void* p, size_t n);
// Equality whose running time depends only on the lengths, for tags, MACs and anything derived
// from a secret; lengths are public everywhere they are compared.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

inline Bytes to_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes concat(BytesView a, BytesView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
// Every byte comparison of the engine is constant-time: most compare public values, but the cost
// is nil and no tag or secret can then slip through a short-circuiting compare.
inline bool equal(BytesView a, BytesView b) {
  return constant_time_equal(a, b);
}

// Bytes that are a secret: wiped when destroyed, when overwritten and when moved from, so no key
// outlives its holder in freed memory. Built from a Bytes rvalue it takes that buffer over
// without a copy.
class Secret {
 public:
  Secret() = default;
  Secret(Bytes&& b) noexcept : b_(std::move(b)) {}  // NOLINT: implicit by design
  Secret(BytesView v) : b_(v.begin(), v.end()) {}  // NOLINT: a copy that is then wiped
  Secret(const Bytes& b) : b_(b) {}                // NOLINT: likewise
  Secret(const Secret& o) : b_(o.b_) {}
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) { o.wipe(); }
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      wipe();
      b_ = o.b_;
    }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.wipe();
    }
    return *this;
  }
  Secret& operator=(Bytes&& b) noexcept {
    wipe();
    b_ = std::move(b);
    return *this;
  }
  ~Secret() { wipe(); }

  operator BytesView() const { return b_; }  // NOLINT: read access wherever bytes are read
  BytesView view() const { return b_; }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  uint8_t& operator[](size_t i) { return b_[i]; }
  uint8_t operator[](size_t i) const { return b_[i]; }
  auto begin() const { return b_.begin(); }
  auto end() const { return b_.end(); }
  template <class It>
  void assign(It first, It last) {
    wipe();
    b_.assign(first, last);
  }
  // A plain copy, for bytes that leave the engine (the caller owns them from then on).
  Bytes copy() const { return b_; }
  bool operator==(const Secret& o) const { return constant_time_equal(b_, o.b_); }
  void wipe() noexcept {
    if (!b_.empty()) secure_wipe(b_.data(), b_.size());
    b_.clear();
  }

 private:
  Bytes b_;
};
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
  // A writer whose buffer holds secrets wipes it when done (encoded group state, key records).
  ~Writer() {
    if (!buf_.empty()) secure_wipe(buf_.data(), buf_.size());
  }
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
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
    if (n > data_.size() - pos_) fail_malformed("decode: unexpected end of data");
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Bytes opaque() {
    auto n = varint();
    auto b = take(n);
    return Bytes(b.begin(), b.end());
  }
  Secret secret() { return Secret(opaque()); }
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
    if (p != 1) fail_malformed("decode: bad optional marker");
    return T::decode(*this);
  }
  bool done() const { return pos_ == data_.size(); }
  size_t pos() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  BytesView rest() { return take(remaining()); }
  void finish() const {
    if (!done()) fail_malformed("decode: trailing data");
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
