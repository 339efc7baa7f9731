// The clear header of an MLS handshake message: what a delivery service may read of a commit
// without any key (protocol version, wire format, group id, epoch, content type and, for a
// PublicMessage, the sender). Nothing here decrypts or verifies anything.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tarnholm::server::mls_framing {

enum class WireFormat : std::uint16_t { public_message = 1, private_message = 2, welcome = 3 };
enum class ContentType : std::uint8_t { application = 1, proposal = 2, commit = 3 };

struct Header {
  WireFormat wire_format;
  std::string group_id;
  std::uint64_t epoch = 0;
  ContentType content_type;
};

// The header of an MLSMessage carrying a PublicMessage or PrivateMessage, or nullopt when the
// bytes are not one (wrong version or wire format, truncated, a length prefix not in its shortest
// form, a content type or sender type outside the protocol's values).
std::optional<Header> read_handshake_header(std::string_view message);

// Whether the bytes begin as an MLSMessage carrying a Welcome.
bool is_welcome(std::string_view message);

// Where a batch of deliveries (recipient, kind, data) stands in its channel group's sequence of
// epochs, as the group's delivery service orders it: a commit for `commit_epoch`, or (Welcomes
// and no commit) a group founded again, whose sequence starts over.
struct CommitOrder {
  std::optional<std::uint64_t> commit_epoch;
  bool refounded = false;
};

// The batch's order. Its commit deliveries must be copies of one commit whose clear header names
// `group_id`; anything else throws std::invalid_argument with the reason.
CommitOrder commit_order(const std::string& group_id,
                         const std::vector<std::tuple<std::int64_t, std::string, std::string>>& items);

// A commit for an epoch other than its group's current one; nothing was queued.
struct EpochConflict : std::runtime_error {
  explicit EpochConflict(std::uint64_t current_epoch)
      : std::runtime_error("another commit of this epoch came first"), current(current_epoch) {}
  std::uint64_t current;
};

}  // namespace tarnholm::server::mls_framing
