/*
 * Turns parsed JSON into an endpoint address, which is a public key plus a list of transport
 * entries, and writes the body that carries such an address. Reading goes top down: the record
 * reader passes the items of `addrs` to the transport reader, which hands custom payloads on to a
 * third one. Entries and payloads share one shape, an object whose single key picks the variant,
 * and one helper checks it. A failure at any depth fails the whole read.
 */
#include "zolva/core/directory/endpoint_addr_json.hpp"

#include "record_reader.hpp"
#include "zolva/core/directory/records.hpp"

namespace zolva::core::directory {

using detail::Fields;
using detail::list_of;
using detail::read_string;
using detail::read_u64;
using detail::read_u8;
using detail::type_error;
using json::Value;

namespace {

// An entry is an object with exactly one member naming its kind.
Result<const json::Member*> single_member(const Value& v, std::string_view what,
                                          std::string_view kinds) {
  if (!v.is_object()) return base::fail(type_error(v, fmt::format("enum {}", what)));
  // Members are counted, not looked up, so an empty object, two kinds and the same kind given
  // twice are all refused. The pointer returned below points into v, which must outlive it.
  if (v.members.size() != 1) {
    return base::fail("invalid {}: expected exactly one of {}, got {} keys", what, kinds,
                      v.members.size());
  }
  return &v.members.front();
}

Result<std::vector<std::uint8_t>> read_custom_data(const Value& v) {
  ZOLVA_TRY(const json::Member* m, single_member(v, "custom address data", "`Inline`, `Heap`"));
  if (m->key == "Heap") return list_of(read_u8)(m->value);
  if (m->key != "Inline") {
    return base::fail("unknown variant `{}`, expected `Inline` or `Heap`", m->key);
  }
  ZOLVA_TRY(auto f, Fields::open(m->value, "Inline", {"size", "data"}));
  ZOLVA_TRY(std::uint8_t size, f.required("size", read_u8));
  ZOLVA_TRY(std::vector<std::uint8_t> bytes, f.required("data", list_of(read_u8)));
  if (bytes.size() != custom_inline_capacity) {
    return base::fail("invalid length {}, expected an array of length {}", bytes.size(),
                      custom_inline_capacity);
  }
  if (size > custom_inline_capacity) {
    return base::fail("inline custom address of size {} holds at most {} bytes", size,
                      custom_inline_capacity);
  }
  // The array always arrives at full capacity and size says how many leading bytes count: size 3
  // keeps the first three, size 0 gives an empty vector. After the check above, resize can only
  // shrink.
  bytes.resize(size);
  return bytes;
}

Result<net::TransportAddr> read_transport_addr(const Value& v) {
  ZOLVA_TRY(const json::Member* m, single_member(v, "address entry", "`Relay`, `Ip`, `Custom`"));
  if (m->key == "Relay") {
    ZOLVA_TRY(std::string text, read_string(m->value));
    ZOLVA_TRY(net::RelayUrl url, net::RelayUrl::parse(text));
    return net::TransportAddr(std::move(url));
  }
  if (m->key == "Ip") {
    ZOLVA_TRY(std::string text, read_string(m->value));
    ZOLVA_TRY(net::IpAddr ip, net::parse_ip(text));
    return net::TransportAddr(ip);
  }
  if (m->key == "Custom") {
    ZOLVA_TRY(auto f, Fields::open(m->value, "CustomAddr", {"id", "data"}));
    net::CustomAddr c;
    ZOLVA_TRY(c.id, f.required("id", read_u64));
    ZOLVA_TRY(c.data, f.required("data", read_custom_data));
    return net::TransportAddr(std::move(c));
  }
  return base::fail("unknown variant `{}`, expected one of `Relay`, `Ip`, `Custom`", m->key);
}

}  // namespace

template <>
Result<EndpointAddr> read_record<EndpointAddr>(const Value& v) {
  ZOLVA_TRY(auto f, Fields::open(v, "EndpointAddr", {"id", "addrs"}));
  ZOLVA_TRY(std::string id_text, f.required("id", read_string));
  ZOLVA_TRY(std::vector<net::TransportAddr> entries,
            f.required("addrs", list_of(read_transport_addr)));
  // The key text is parsed once both fields are read, so a malformed `addrs` is reported ahead of
  // a bad key.
  ZOLVA_TRY(net::PublicKey key, net::PublicKey::parse(id_text));
  EndpointAddr out(key);
  for (auto& e : entries) out.add(std::move(e));
  return out;
}

void to_json(nlohmann::ordered_json& j, const PublishAddrBody& v) {
  j = nlohmann::ordered_json::object();
  j["addr"] = v.addr;
}

}  // namespace zolva::core::directory
