/*
 * Reads just enough of an MLS message's unencrypted front to place a commit in its group's
 * sequence. Reader walks the bytes from left to right, big-endian, and fails instead of running
 * past the end. read_handshake_header and is_welcome are built on it, and commit_order applies
 * them to a batch of deliveries. Malformed bytes give nullopt or false, whereas a batch that
 * breaks the rules throws std::invalid_argument.
 */
#include "mls_framing.hpp"

namespace tarnholm::server::mls_framing {
namespace {

constexpr std::uint16_t kMls10 = 1;

// pos_ stays at or below b_.size(). A failed read may already have consumed bytes, so callers give
// up at the first false. The bytes are viewed, not copied, and must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > b_.size()) return false;
    v = static_cast<std::uint8_t>(b_[pos_++]);
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::uint8_t hi = 0, lo = 0;
    if (!u8(hi) || !u8(lo)) return false;
    v = static_cast<std::uint16_t>(hi << 8 | lo);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }
  bool u64(std::uint64_t& v) {
    std::uint32_t hi = 0, lo = 0;
    if (!u32(hi) || !u32(lo)) return false;
    v = static_cast<std::uint64_t>(hi) << 32 | lo;
    return true;
  }
  // The variable-length size of RFC 9420 section 2.1.2: two prefix bits give 1, 2 or 4 bytes,
  // and a length must use the shortest form.
  bool varint(std::uint64_t& v) {
    std::uint8_t first = 0;
    if (!u8(first)) return false;
    int prefix = first >> 6;
    if (prefix == 3) return false;
    v = first & 0x3f;
    int extra = prefix == 0 ? 0 : prefix == 1 ? 1 : 3;
    for (int i = 0; i < extra; ++i) {
      std::uint8_t b = 0;
      if (!u8(b)) return false;
      v = v << 8 | b;
    }
    // The bytes 40 05 have prefix 1 and the value 5, which fits in one byte, so they are refused;
    // 40 40 gives 64, the smallest value that needs two.
    return !((prefix == 1 && v < 0x40) || (prefix == 2 && v < 0x4000));
  }
  bool opaque(std::string& out) {
    std::uint64_t n = 0;
    // Comparing n with what is left, instead of adding it to pos_, cannot overflow on a huge
    // length.
    if (!varint(n) || n > b_.size() - pos_) return false;
    out.assign(b_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool skip_opaque() {
    std::string ignored;
    return opaque(ignored);
  }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

bool content_type(std::uint8_t v, ContentType& out) {
  if (v < 1 || v > 3) return false;
  out = static_cast<ContentType>(v);
  return true;
}

}  // namespace

std::optional<Header> read_handshake_header(std::string_view message) {
  Reader r(message);
  std::uint16_t version = 0, wf = 0;
  if (!r.u16(version) || version != kMls10 || !r.u16(wf)) return std::nullopt;
  Header h{};
  if (wf == static_cast<std::uint16_t>(WireFormat::public_message)) {
    // FramedContent: group_id, epoch, sender, authenticated_data, content_type.
    h.wire_format = WireFormat::public_message;
    std::uint8_t sender_type = 0, ct = 0;
    if (!r.opaque(h.group_id) || !r.u64(h.epoch) || !r.u8(sender_type)) return std::nullopt;
    std::uint32_t index = 0;
    switch (sender_type) {
      case 1:  // member
      case 2:  // external
        if (!r.u32(index)) return std::nullopt;
        break;
      case 3:  // new_member_proposal
      case 4:  // new_member_commit
        break;
      default:
        return std::nullopt;
    }
    // The authenticated data is not used, but its length must be read to find the content type
    // behind it.
    if (!r.skip_opaque() || !r.u8(ct) || !content_type(ct, h.content_type)) return std::nullopt;
    // Only members and joiners by external commit may commit.
    if (h.content_type == ContentType::commit && sender_type != 1 && sender_type != 4)
      return std::nullopt;
    return h;
  }
  if (wf == static_cast<std::uint16_t>(WireFormat::private_message)) {
    h.wire_format = WireFormat::private_message;
    std::uint8_t ct = 0;
    // In a PrivateMessage the sender is encrypted, so the sender rule above can be applied to a
    // PublicMessage only.
    if (!r.opaque(h.group_id) || !r.u64(h.epoch) || !r.u8(ct) || !content_type(ct, h.content_type))
      return std::nullopt;
    return h;
  }
  return std::nullopt;
}

bool is_welcome(std::string_view message) {
  Reader r(message);
  std::uint16_t version = 0, wf = 0;
  return r.u16(version) && version == kMls10 && r.u16(wf) &&
         wf == static_cast<std::uint16_t>(WireFormat::welcome);
}

CommitOrder commit_order(const std::string& group_id,
                         const std::vector<std::tuple<std::int64_t, std::string, std::string>>& items) {
  // Epochs count commits; one this large is no real group's and would not fit a signed column.
  constexpr std::uint64_t kMaxEpoch = std::uint64_t{1} << 62;
  const std::string* commit = nullptr;
  bool welcome = false;
  for (const auto& [recipient, kind, data] : items) {
    if (kind == "welcome") {
      welcome = welcome || is_welcome(data);
      continue;
    }
    // Kinds other than "welcome" count as the commit. The first one is remembered by address,
    // which stays valid because items outlives the loop, and later ones must match it byte for
    // byte.
    if (commit && *commit != data) throw std::invalid_argument("one batch carries one commit");
    commit = &data;
  }
  CommitOrder order;
  if (!commit) {
    // Without a commit, one readable Welcome is enough to mark the group as refounded; an empty
    // batch leaves both fields unset. Beside a commit, Welcomes do not count.
    order.refounded = welcome;
    return order;
  }
  auto h = read_handshake_header(*commit);
  if (!h) throw std::invalid_argument("a commit must be an MLS PublicMessage or PrivateMessage");
  if (h->content_type != ContentType::commit) throw std::invalid_argument("the message is not a commit");
  if (h->group_id != group_id) throw std::invalid_argument("the commit is for another group");
  if (h->epoch >= kMaxEpoch) throw std::invalid_argument("the commit's epoch is out of range");
  order.commit_epoch = h->epoch;
  return order;
}

}  // namespace tarnholm::server::mls_framing
