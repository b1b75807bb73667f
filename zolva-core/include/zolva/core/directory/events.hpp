// DirectoryEvent: what the presence link hands to the engine. Either a message the directory
// pushed over the presence socket, read from its JSON text, or one of the two events the link
// makes itself when its connection opens or drops.
//
//   auto ev = read_directory_event(R"({"type":"notice","text":"hello"})");
//   if (auto* n = std::get_if<DirectoryEvent::Notice>(&*ev)) show(n->text);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zolva/base/error.hpp"
#include "zolva/core/directory/records.hpp"

namespace zolva::core::directory {

namespace directory_event {
struct Connected {
  bool operator==(const Connected&) const = default;
};
struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
struct Presence {
  std::string user_id;
  std::string device_id;
  bool online = false;
  bool operator==(const Presence&) const = default;
};
struct ContactRequest {
  UserInfo from;
  std::optional<std::string> note;
  bool operator==(const ContactRequest&) const = default;
};
struct ContactUpdated {
  std::string user_id;
  std::string status;
  bool operator==(const ContactUpdated&) const = default;
};
struct DevicesChanged {
  bool operator==(const DevicesChanged&) const = default;
};
struct LimitsChanged {
  bool operator==(const LimitsChanged&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
struct Knock {
  std::string from_device;
  std::string from_user;
  std::string root_name;
  std::uint64_t total_bytes = 0;
  bool operator==(const Knock&) const = default;
};
using Variant = std::variant<Connected, Disconnected, Presence, ContactRequest, ContactUpdated,
                             DevicesChanged, LimitsChanged, Notice, Knock>;
}  // namespace directory_event

struct DirectoryEvent : directory_event::Variant {
  using Connected = directory_event::Connected;
  using Disconnected = directory_event::Disconnected;
  using Presence = directory_event::Presence;
  using ContactRequest = directory_event::ContactRequest;
  using ContactUpdated = directory_event::ContactUpdated;
  using DevicesChanged = directory_event::DevicesChanged;
  using LimitsChanged = directory_event::LimitsChanged;
  using Notice = directory_event::Notice;
  using Knock = directory_event::Knock;

  using directory_event::Variant::Variant;
  bool operator==(const DirectoryEvent&) const = default;
};

// The tag of the event's variant ("connected", "presence", ...).
std::string_view event_tag(const DirectoryEvent& ev);

// One JSON object tagged by "type" (one of the nine tags, matched with case, anywhere among the
// members), holding the variant's fields; other members are ignored. Nothing may follow the
// object but white space.
Result<DirectoryEvent> read_directory_event(std::string_view text);

}  // namespace zolva::core::directory
