#pragma once
// Who the client is when the server sits behind reverse proxies: X-Forwarded-For is believed only
// from the proxies named in the settings, never from anyone else.
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarnholm::server {

class TrustedProxies {
 public:
  // Entries are addresses or CIDR ranges; throws std::invalid_argument on one that is neither.
  explicit TrustedProxies(const std::vector<std::string>& entries = {});

  bool trusted(const std::string& address) const;
  // The peer's own address, or, when the peer is a trusted proxy, the right-most address of
  // X-Forwarded-For that is not itself a trusted proxy.
  std::string client_address(const std::string& peer, std::string_view forwarded_for) const;

 private:
  std::vector<boost::asio::ip::network_v4> v4_;
  std::vector<boost::asio::ip::network_v6> v6_;
};

// Text form of an address with IPv4-mapped IPv6 written as IPv4, so one client has one key.
std::string canonical_address(const std::string& address);

// The block one party can be assumed to hold: the address itself for IPv4, its /64 for IPv6
// (the smallest network a provider hands out, inside which every address is the same party's).
std::string address_block(const std::string& address);

}  // namespace tarnholm::server
