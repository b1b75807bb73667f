// The JSON form of a node address, as the directory service stores and returns it and as the
// node's address-change event carries it:
//
//   {"id":"<64 hex>","addrs":[{"Relay":"https://r.example/"},{"Ip":"1.2.3.4:5"},
//                             {"Custom":{"id":7,"data":{"Inline":{"size":2,"data":[..30..]}}}}]}
//
// Entries come out in the address set's order (relays, then IPv4, IPv6, then custom). Readers
// take the id as hex or base32 and refuse a key, URL or IP text that does not parse.
// Use nlohmann::ordered_json to keep "id" before "addrs".
#pragma once

#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>

#include "zolva/net/addr.hpp"

namespace zolva::core::directory {

using net::EndpointAddr;

// Custom transport bytes up to this many are written in the fixed-size inline form.
inline constexpr std::size_t custom_inline_capacity = 30;

}  // namespace zolva::core::directory

template <>
struct nlohmann::adl_serializer<zolva::net::EndpointAddr> {
  template <class Json>
  static void to_json(Json& j, const zolva::net::EndpointAddr& a) {
    Json addrs = Json::array();
    for (const auto& entry : a.addrs) {
      Json e = Json::object();
      if (const auto* relay = std::get_if<zolva::net::RelayUrl>(&entry)) {
        e["Relay"] = relay->str();
      } else if (const auto* ip = std::get_if<zolva::net::IpAddr>(&entry)) {
        e["Ip"] = zolva::net::format_ip(*ip);
      } else {
        const auto& custom = std::get<zolva::net::CustomAddr>(entry);
        Json data = Json::object();
        if (custom.data.size() <= zolva::core::directory::custom_inline_capacity) {
          Json bytes = Json::array();
          for (std::size_t i = 0; i < zolva::core::directory::custom_inline_capacity; ++i) {
            bytes.push_back(i < custom.data.size() ? custom.data[i] : std::uint8_t{0});
          }
          Json inline_form = Json::object();
          inline_form["size"] = custom.data.size();
          inline_form["data"] = std::move(bytes);
          data["Inline"] = std::move(inline_form);
        } else {
          Json bytes = Json::array();
          for (auto b : custom.data) bytes.push_back(b);
          data["Heap"] = std::move(bytes);
        }
        Json c = Json::object();
        c["id"] = custom.id;
        c["data"] = std::move(data);
        e["Custom"] = std::move(c);
      }
      addrs.push_back(std::move(e));
    }
    j = Json::object();
    j["id"] = a.id.to_hex();
    j["addrs"] = std::move(addrs);
  }
};
