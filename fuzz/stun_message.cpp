// STUN decoders: any UDP payload must decode as a binding request or response or fail cleanly;
// whatever decodes as a response must survive a round trip through the encoder, which reports
// an IPv4 address seen on a dual-stack socket as IPv4. The input also supplies an error code and
// reason for the error response's round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include <fmt/format.h>

#include "zolva/net/stun.hpp"

namespace {

namespace stun = zolva::net::stun;
namespace asio = boost::asio;
using zolva::net::IpAddr;

void check(bool ok) {
  if (!ok) std::abort();
}

IpAddr as_reported(const IpAddr& a) {
  if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
    return IpAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()), a.port());
  return a;
}

void check_packet(std::span<const std::uint8_t> input) {
  const bool shaped = stun::looks_like_stun(input);
  auto request = stun::decode_binding_request(input);
  auto response = stun::decode_binding_response(input);
  // Nothing that fails the cheap test decodes.
  if (!shaped) check(!request && !response);
  if (request) {
    check(!response);
    check(request->tx_id == stun::tx_id_of(input));
    auto again = stun::decode_binding_request(stun::encode_binding_request(request->tx_id));
    check(again.has_value() && again->tx_id == request->tx_id);
  }
  if (!response) {
    check(!response.error().message().empty());
    return;
  }
  check(response->tx_id == stun::tx_id_of(input));
  const auto encoded = stun::encode_binding_response(response->tx_id, response->mapped);
  check(stun::looks_like_stun(encoded));
  auto again = stun::decode_binding_response(encoded);
  check(again.has_value());
  check(again->tx_id == response->tx_id);
  check(again->mapped == as_reported(response->mapped));
  check(!stun::decode_binding_request(encoded));
}

void check_error(std::span<const std::uint8_t> input) {
  if (input.size() < 14) return;
  stun::TxId tx;
  std::memcpy(tx.data(), input.data(), tx.size());
  // Codes 300..699 as the error response carries them (class and number).
  const int code = 300 + ((input[12] << 8 | input[13]) % 400);
  const std::string reason(input.begin() + 14, input.end());
  const auto encoded = stun::encode_binding_error(tx, code, reason);
  check(stun::looks_like_stun(encoded) && stun::tx_id_of(encoded) == tx);
  auto decoded = stun::decode_binding_response(encoded);
  check(!decoded);
  check(decoded.error().message() == fmt::format("STUN error {}: {}", code, reason.substr(0, 128)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_packet(input);
  check_error(input);
  return 0;
}
