/*
 * Finds the client's address behind reverse proxies and turns addresses into text that can serve
 * as a key. parse() sits under all of it: it trims the text and folds IPv4-mapped IPv6 into IPv4,
 * so entries, peers and forwarded items compare in one form. The constructor sorts the settings
 * into one list per family, and trusted() searches the list matching the address.
 */
#include "proxies.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <stdexcept>

namespace tarnholm::server {
namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> parse(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(trim(text)), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::string canonical_address(const std::string& address) {
  auto a = parse(address);
  return a ? a->to_string() : address;
}

// Zeroing bytes 8 to 15 keeps the first 64 bits: 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
// Text that is no address comes back unchanged.
std::string address_block(const std::string& address) {
  auto a = parse(address);
  if (!a) return address;
  if (a->is_v4()) return a->to_string();
  auto bytes = a->to_v6().to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes).to_string() + "/64";
}

TrustedProxies::TrustedProxies(const std::vector<std::string>& entries) {
  for (const auto& raw : entries) {
    std::string e(trim(raw));
    if (e.empty()) continue;
    boost::system::error_code ec;
    if (e.find('/') != std::string::npos) {
      if (e.find(':') != std::string::npos) {
        v6_.push_back(ip::make_network_v6(e, ec));
      } else {
        v4_.push_back(ip::make_network_v4(e, ec));
      }
    } else if (auto a = parse(e)) {
      // A single address is stored as a full-length network, so trusted() needs no separate case
      // for it.
      if (a->is_v4()) {
        v4_.emplace_back(a->to_v4(), 32);
      } else {
        v6_.emplace_back(a->to_v6(), 128);
      }
    } else {
      ec = boost::asio::error::invalid_argument;
    }
    if (ec) throw std::invalid_argument("--trusted-proxies: not an address or range: " + e);
  }
}

bool TrustedProxies::trusted(const std::string& address) const {
  auto a = parse(address);
  if (!a) return false;
  if (a->is_v4()) {
    ip::network_v4 one(a->to_v4(), 32);
    for (const auto& n : v4_) {
      // is_subnet_of() accepts only strictly smaller networks, so a /32 entry matches through the
      // equality test.
      if (one == n || one.is_subnet_of(n)) return true;
    }
  } else {
    ip::network_v6 one(a->to_v6(), 128);
    for (const auto& n : v6_) {
      if (one == n || one.is_subnet_of(n)) return true;
    }
  }
  return false;
}

std::string TrustedProxies::client_address(const std::string& peer, std::string_view forwarded_for) const {
  if (forwarded_for.empty() || !trusted(peer)) return canonical_address(peer);
  std::string current = canonical_address(peer);
  // Walk from the right: each hop we trust vouches for the one before it.
  while (!forwarded_for.empty()) {
    auto comma = forwarded_for.rfind(',');
    auto item = trim(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    forwarded_for = comma == std::string_view::npos ? std::string_view{} : forwarded_for.substr(0, comma);
    auto a = parse(item);
    if (!a) break;  // garbage from the client's side: keep the last address we could vouch for
    current = a->to_string();
    if (!trusted(current)) break;
  }
  return current;
}

}  // namespace tarnholm::server
