/*
 * Parses, formats and orders the addresses a peer can be reached at: relay URLs, IP endpoints and
 * custom transports. Relay URLs are brought to one normal form, so equal relays compare equal as
 * text, while IP endpoints go through strict numeric parsing with no name lookup. The ordering
 * functions give containers of mixed addresses a stable sequence, and the EndpointAddr helpers
 * filter such a container by kind. Failures come back as a base::fail result that quotes the
 * input.
 */
#include "zolva/net/addr.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

namespace zolva::net {
namespace asio = boost::asio;

namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

// Copies one URL component out of libcurl's own allocation, which CurlStr then frees even if
// building the string throws. A component that is absent gives nullopt, just as a failed lookup
// does.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  CurlStr hold(out);
  return std::string(out);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

base::Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  static std::once_flag once;
  // Concurrent first calls must not run libcurl's global set-up twice; later calls skip it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return base::fail("invalid relay URL: out of memory");
  std::string owned(text);
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK)
    return base::fail("invalid relay URL {}: {}", owned, curl_url_strerror(rc));
  auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(u.get(), CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) return base::fail("invalid relay URL {}: no host", owned);
  std::string sch = lower(*scheme);
  if (sch != "http" && sch != "https")
    return base::fail("invalid relay URL {}: unsupported scheme {}", owned, sch);
  // With this flag a port equal to the scheme's default is reported as missing, so it stays out of
  // the text.
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  auto path = url_part(u.get(), CURLUPART_PATH, 0);
  auto query = url_part(u.get(), CURLUPART_QUERY, 0);
  RelayUrl r;
  r.text_ = sch + "://" + lower(*host);
  if (port && !port->empty()) r.text_ += ":" + *port;
  r.text_ += (path && !path->empty()) ? *path : "/";
  if (query && !query->empty()) r.text_ += "?" + *query;
  return r;
}

std::string format_ip(const IpAddr& ep) {
  auto a = ep.address();
  if (a.is_v4()) return fmt::format("{}:{}", a.to_v4().to_string(), ep.port());
  auto v6 = a.to_v6();
  auto bytes = v6.to_bytes();
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  // The scope is printed as a number, the form parse_ip reads back.
  if (v6.scope_id() != 0) return fmt::format("[{}%{}]:{}", buf, v6.scope_id(), ep.port());
  return fmt::format("[{}]:{}", buf, ep.port());
}

base::Result<IpAddr> parse_ip(std::string_view text) {
  auto bad = [&] { return base::fail("invalid IP address and port: {}", text); };
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the last group.
    if (host.find(':') != std::string_view::npos) return bad();
  }
  unsigned p = 0;
  auto [pe, pec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first odd character, so the end pointer must be checked too: "80x"
  // parses as 80 but leaves "x" and is refused.
  if (port.empty() || pec != std::errc() || pe != port.data() + port.size() || p > 65535) return bad();
  // Reading front() is fine here, since empty text has already failed for lack of a colon.
  if (text.front() == '[') {
    std::uint32_t scope = 0;
    auto pct = host.find('%');
    std::string addr_text(host.substr(0, pct));
    if (pct != std::string_view::npos) {
      auto sc = host.substr(pct + 1);
      auto [se, sec] = std::from_chars(sc.data(), sc.data() + sc.size(), scope);
      if (sc.empty() || sec != std::errc() || se != sc.data() + sc.size()) return bad();
    }
    asio::ip::address_v6::bytes_type b;
    if (::inet_pton(AF_INET6, addr_text.c_str(), b.data()) != 1) return bad();
    return IpAddr(asio::ip::address_v6(b, scope), static_cast<unsigned short>(p));
  }
  std::string addr_text(host);
  asio::ip::address_v4::bytes_type b;
  if (::inet_pton(AF_INET, addr_text.c_str(), b.data()) != 1) return bad();
  return IpAddr(asio::ip::address_v4(b), static_cast<unsigned short>(p));
}

std::strong_ordering compare_ip(const IpAddr& a, const IpAddr& b) {
  auto aa = a.address(), ba = b.address();
  if (aa.is_v4() != ba.is_v4()) return aa.is_v4() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (aa.is_v4()) {
    if (auto c = aa.to_v4().to_uint() <=> ba.to_v4().to_uint(); c != 0) return c;
  } else {
    auto ab = aa.to_v6().to_bytes(), bb = ba.to_v6().to_bytes();
    if (auto c = ab <=> bb; c != 0) return c;
    if (auto c = aa.to_v6().scope_id() <=> ba.to_v6().scope_id(); c != 0) return c;
  }
  return a.port() <=> b.port();
}

// The variant's index decides first, so the kinds stay grouped and std::get below is reached only
// when both sides hold the same alternative.
bool TransportAddrOrder::operator()(const TransportAddr& a, const TransportAddr& b) const {
  if (a.index() != b.index()) return a.index() < b.index();
  switch (a.index()) {
    case 0: return std::get<0>(a) < std::get<0>(b);
    case 1: return compare_ip(std::get<1>(a), std::get<1>(b)) < 0;
    default: return std::get<2>(a) < std::get<2>(b);
  }
}

std::string to_string(const TransportAddr& a) {
  switch (a.index()) {
    case 0: return std::get<0>(a).str();
    case 1: return format_ip(std::get<1>(a));
    default: return fmt::format("custom {} ({} bytes)", std::get<2>(a).id, std::get<2>(a).data.size());
  }
}

std::vector<IpAddr> EndpointAddr::ip_addrs() const {
  std::vector<IpAddr> out;
  for (const auto& a : addrs)
    if (auto* ip = std::get_if<IpAddr>(&a)) out.push_back(*ip);
  return out;
}

std::vector<RelayUrl> EndpointAddr::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& a : addrs)
    if (auto* r = std::get_if<RelayUrl>(&a)) out.push_back(*r);
  return out;
}

}  // namespace zolva::net
