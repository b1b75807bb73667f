// Relay frame decoder: any WebSocket message must decode or fail with a protocol error, and the
// decoding is strict, so whatever decodes re-encodes to exactly the bytes it came from. The same
// input, read as a reason text, checks that the encoder's cut of a long reason still decodes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zolva/net/relay_protocol.hpp"

namespace {

namespace relay = zolva::net::relay;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_decode(std::span<const std::uint8_t> input) {
  auto decoded = relay::decode(input);
  if (!decoded) {
    check(decoded.error().message().starts_with("protocol error: "));
    return;
  }
  check(relay::frame_name(input[0]) != "unknown");
  const auto encoded = relay::encode(*decoded);
  check(std::equal(encoded.begin(), encoded.end(), input.begin(), input.end()));
  auto again = relay::decode(encoded);
  check(again.has_value() && *again == *decoded);

  // The forwarding path's encoders write the same bytes as the general one.
  if (const auto* s = std::get_if<relay::SendDatagram>(&*decoded))
    check(relay::encode_send_datagram(s->to, s->payload) == encoded);
  if (const auto* d = std::get_if<relay::DatagramFrom>(&*decoded))
    check(relay::encode_datagram_from(d->from, d->payload) == encoded);
}

// A reason of any length that is valid UTF-8 is sent as a prefix of itself that decodes, cut
// only within the last character that would not fit.
void check_reason(std::span<const std::uint8_t> input) {
  const std::string reason(input.begin(), input.end());
  if (!relay::is_utf8(reason)) return;
  for (bool refused : {false, true}) {
    const relay::Frame frame = refused ? relay::Frame{relay::Refused{reason}} : relay::Frame{relay::Close{reason}};
    auto decoded = relay::decode(relay::encode(frame));
    check(decoded.has_value());
    const std::string& got = refused ? std::get<relay::Refused>(*decoded).reason : std::get<relay::Close>(*decoded).reason;
    check(std::string_view(reason).starts_with(got));
    if (reason.size() <= relay::kMaxReasonSize) check(got == reason);
    else check(got.size() + 4 > relay::kMaxReasonSize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_decode(input);
  check_reason(input);
  return 0;
}
