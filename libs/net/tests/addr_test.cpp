/*
 * Checks the text forms and the ordering of network addresses. Relay URLs and IP endpoints are
 * parsed from tables of good and bad text and compared with one expected spelling. The endpoint
 * tests then build on those parsers, through two small helpers, to check that an address set
 * sorts, drops duplicates and compares by content.
 */
#include <gtest/gtest.h>

#include "zolva/net/addr.hpp"

using namespace zolva::net;
namespace asio = boost::asio;

namespace {
// For text that is known to be valid; a failure names the text that did not parse.
IpAddr ip(const char* text) {
  auto r = parse_ip(text);
  EXPECT_TRUE(r) << text;
  return *r;
}
RelayUrl relay(const char* text) {
  auto r = RelayUrl::parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().chain());
  return *r;
}
}  // namespace

TEST(RelayUrl, NormalForm) {
  // The normal form lowercases scheme and host, ends a bare host with a slash and drops the
  // scheme's default port: 443 goes for https and 80 for http, while 8443 stays.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://relay.example.com", "https://relay.example.com/"},
      {"HTTPS://Relay.Example.COM/", "https://relay.example.com/"},
      {"https://relay.example.com:443/", "https://relay.example.com/"},
      {"https://relay.example.com:8443", "https://relay.example.com:8443/"},
      {"http://127.0.0.1:80/", "http://127.0.0.1/"},
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340/"},
      {"https://relay.example.com/eu/", "https://relay.example.com/eu/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
  };
  for (const auto& c : cases) {
    auto r = RelayUrl::parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().chain();
    EXPECT_EQ(r->str(), c.out) << c.in;
  }
}

TEST(RelayUrl, RefusesWhatIsNotARelayAddress) {
  // These lack a scheme, a host or both, or use a scheme that is not HTTP.
  for (const char* bad : {"", "relay.example.com", "ftp://relay.example.com/", "https://", "not a url"}) {
    EXPECT_FALSE(RelayUrl::parse(bad)) << bad;
  }
}

TEST(IpText, FormatsAndParsesBothFamilies) {
  // Each pair is checked in both directions. The scope appears as a number after the percent sign,
  // and an IPv4-mapped address stays IPv6, in brackets.
  struct Case {
    IpAddr ep;
    const char* text;
  } cases[] = {
      {IpAddr(asio::ip::make_address_v4("192.168.1.20"), 4433), "192.168.1.20:4433"},
      {IpAddr(asio::ip::make_address_v6("2001:db8::1"), 1), "[2001:db8::1]:1"},
      {IpAddr(asio::ip::address_v6(asio::ip::make_address_v6("fe80::1").to_bytes(), 3), 9), "[fe80::1%3]:9"},
      {IpAddr(asio::ip::make_address_v6("::ffff:10.0.0.1"), 5), "[::ffff:10.0.0.1]:5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_ip(c.ep), c.text);
    auto back = parse_ip(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.ep) << c.text;
  }
  // The port is required and must fit 16 bits, so 70000 fails. IPv6 needs brackets, a scope must
  // be numeric here, and host names are not looked up.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:70000", "[::1]", "::1:5", "[::1%x]:5", "host:5"})
    EXPECT_FALSE(parse_ip(bad)) << bad;
}

TEST(EndpointAddr, OrdersRelayThenIpv4ThenIpv6ThenCustom) {
  EndpointAddr a(SecretKey::generate().public_key());
  // Added out of order, so the result can't come from insertion order.
  a.add(CustomAddr{7, {1, 2}});
  a.add(ip("[2001:db8::1]:5"));
  a.add(ip("[::1]:5"));
  a.add(ip("10.0.0.2:9"));
  a.add(ip("10.0.0.2:1"));
  a.add(ip("9.0.0.1:700"));
  a.add(relay("https://b.example.com/"));
  a.add(relay("https://a.example.com/"));
  a.add(ip("10.0.0.2:1"));  // twice: kept once
  std::vector<std::string> order;
  for (const auto& x : a.addrs) order.push_back(to_string(x));
  std::vector<std::string> want = {"https://a.example.com/", "https://b.example.com/", "9.0.0.1:700",
                                   "10.0.0.2:1",  "10.0.0.2:9",  "[::1]:5", "[2001:db8::1]:5",
                                   "custom 7 (2 bytes)"};
  EXPECT_EQ(order, want);
  EXPECT_EQ(a.ip_addrs().size(), 5u);
  EXPECT_EQ(a.relay_urls().size(), 2u);
}

TEST(EndpointAddr, EqualityIsKeyAndAddressSet) {
  auto k = SecretKey::generate().public_key();
  EndpointAddr a(k), b(k), c(SecretKey::generate().public_key());
  a.add(ip("1.2.3.4:5"));
  // Differs from the URL given to b by the final slash, and the two sets are filled in opposite
  // order; neither may matter.
  a.add(relay("https://r.example.com"));
  b.add(relay("https://r.example.com/"));
  b.add(ip("1.2.3.4:5"));
  // The same addresses under another key, so only the key can make a and c differ.
  c.addrs = a.addrs;
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  b.add(ip("1.2.3.4:6"));
  EXPECT_NE(a, b);
}
