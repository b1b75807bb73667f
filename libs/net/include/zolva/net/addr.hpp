// How a node is reached: its public key and a set of transport addresses. Each address is a relay
// server URL, a direct IP address and port, or a custom transport's entry (id and bytes). The set
// is ordered: relay URLs first (by text), then IP addresses (IPv4 before IPv6, then by address
// and port), then custom entries (by id, then bytes).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "zolva/base/error.hpp"
#include "zolva/net/key.hpp"

namespace zolva::net {

// A relay server URL in normal form: lower-case scheme and host, the port only when it is not
// the scheme's default, a path of at least "/", and the query when there is one.
class RelayUrl {
 public:
  static base::Result<RelayUrl> parse(std::string_view text);
  const std::string& str() const { return text_; }
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;

 private:
  std::string text_;
};

struct CustomAddr {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  friend auto operator<=>(const CustomAddr&, const CustomAddr&) = default;
};

using IpAddr = boost::asio::ip::udp::endpoint;
using TransportAddr = std::variant<RelayUrl, IpAddr, CustomAddr>;

// "1.2.3.4:5", or "[addr]:5" / "[addr%scope]:5" for IPv6 with a numeric scope id.
std::string format_ip(const IpAddr& ep);
base::Result<IpAddr> parse_ip(std::string_view text);

struct TransportAddrOrder {
  bool operator()(const TransportAddr& a, const TransportAddr& b) const;
};
std::strong_ordering compare_ip(const IpAddr& a, const IpAddr& b);

struct EndpointAddr {
  PublicKey id;
  std::set<TransportAddr, TransportAddrOrder> addrs;

  explicit EndpointAddr(PublicKey key) : id(key) {}
  EndpointAddr(PublicKey key, std::set<TransportAddr, TransportAddrOrder> a)
      : id(key), addrs(std::move(a)) {}

  void add(TransportAddr a) { addrs.insert(std::move(a)); }
  std::vector<IpAddr> ip_addrs() const;
  std::vector<RelayUrl> relay_urls() const;

  friend bool operator==(const EndpointAddr& a, const EndpointAddr& b) {
    return a.id == b.id && a.addrs == b.addrs;
  }
};

std::string to_string(const TransportAddr& a);

}  // namespace zolva::net
