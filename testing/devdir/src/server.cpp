/*
 * Serves the directory over HTTP, with or without TLS, and keeps presence WebSockets open, all as
 * coroutines on one io_context that share one State and one list of sockets. start() loads the
 * state, binds the port and spawns the accept loop, which gives each connection its own session. A
 * session reads requests in turn, applies a matching failure rule, and otherwise calls route(),
 * whose handlers change State, save it and queue events for sockets. An upgrade on /api/ws moves
 * to presence(), which reads, while writer() sends from a queue. Nothing is locked, so one thread
 * must run the context.
 */
#include "server.hpp"

#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "state.hpp"
#include "zolva/core/directory/records.hpp"

namespace devdir {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// Makes co_await return the error code as a value instead of throwing, so each call below is
// followed by its own check.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Both kinds of quote are escaped too, so the result fits inside an attribute value as well as in
// text.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Returns -1 for anything that is not a hex digit; callers test for a negative value before
// combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences back to bytes; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound asks for two more characters after the '%'. For "%2B" that is 0 + 2 < 3, and the
    // digits give 2 * 16 + 11 = 43, which is '+'. A cut-off "%2" falls through and is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// application/x-www-form-urlencoded: '+' is a space there.
std::map<std::string, std::string> parse_form(std::string_view body) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  // The <= lets a body that ends in '&' come round once more with an empty part, which is skipped.
  while (pos <= body.size()) {
    auto amp = body.find('&', pos);
    auto part = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string k(part.substr(0, eq));
      std::string v(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      // Plus signs are replaced before percent decoding, so an encoded one survives: "a%2Bb+c"
      // becomes "a+b c".
      for (auto& c : k) if (c == '+') c = ' ';
      for (auto& c : v) if (c == '+') c = ' ';
      // A repeated key keeps its last value, and a key without '=' maps to an empty string.
      out[percent_decode(k)] = percent_decode(v);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Starts after the leading slash: "/api/contacts/u-1/accept" gives four segments. A trailing slash
// adds an empty last segment, which changes the count that api() compares. Segments are still
// percent-encoded.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 1;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    out.emplace_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos
                                                                      : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

// Exactly 64 lower-case hex digits. Upper case is refused, so an id has a single spelling, which
// matters because it is used as the key of the device map.
bool is_endpoint_id(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Makes the code a person reads off the device, like "BCDF-GHJK". Each pair of hex digits becomes
// one letter: "1f" is 31, 31 % 20 is 11, and letters[11] is 'P'. The 20 must stay equal to the
// length of the alphabet.
std::string user_code() {
  static constexpr char letters[] = "BCDFGHJKLMNPQRSTVWXZ";
  std::string hex = random_hex(8);
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) out.push_back('-');
    auto v = static_cast<unsigned>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    out.push_back(letters[v % 20]);
  }
  return out;
}

// Invalid UTF-8 is replaced rather than thrown on, because the request log returned through here
// can hold raw bodies and headers. The length header is not set yet; session() does that with
// prepare_payload.
Response json_reply(const Request& req, http::status status, const Json& body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return res;
}

// Gives failures one shape, {"error": message}, across the /api/ and /_control/ routes.
Response error_reply(const Request& req, http::status status, std::string_view message) {
  return json_reply(req, status, Json{{"error", message}});
}

// The title is escaped here but body_html is inserted as it is, so callers must escape any value
// they put into it.
Response html_reply(const Request& req, http::status status, std::string_view title,
                    std::string_view body_html) {
  Response res(status, req.version());
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title></head>"
      "<body><h1>{0}</h1>\n{1}\n</body></html>\n",
      html_escape(title), body_html);
  return res;
}

// One canned answer set through the control API. When several effects are set, session() takes
// them in this order: delay first, then drop, socket behaviour, streamed reply, stall, and last
// the plain status and body.
struct FailRule {
  // Compared with the request path exactly, without its query string.
  std::string path;
  std::optional<std::string> method;
  unsigned status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::uint64_t delay_ms = 0;
  bool stall = false;             // send the status and headers, then never the body
  bool drop = false;              // close the connection without any reply
  bool accept_then_close = false; // presence socket: open it, then close it at once
  bool mute = false;              // presence socket: open it, then never read or write it again
  // A streamed reply: `body`, then `repeat` copies of `repeat_text` (without end when `repeat`
  // is absent), then `suffix`, with no length given, ended by closing the connection.
  std::string repeat_text;
  // Absent means endless, while 0 means no copies at all, so body and suffix are sent alone.
  std::optional<std::uint64_t> repeat;
  std::string suffix;
  // Requests still to be answered by this rule; absent keeps the rule until the rules are cleared.
  std::optional<std::uint64_t> times;
};

// What a failure rule does to a presence socket.
enum class SocketRule { none, close_at_once, mute };

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Reaches the TCP socket beneath whatever TLS or WebSocket layers wrap it, so the same shutdown
// code serves each stream type.
template <class Stream>
tcp::socket& socket_of(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

}  // namespace

// One open presence socket, whatever stream it runs on.
struct Conn {
  // The base holds what does not depend on the stream type, so one list can carry plain and TLS
  // sockets side by side.
  Conn(asio::any_io_executor ex, std::string account, std::string device)
      : account_id(std::move(account)), device_id(std::move(device)), wake(ex) {}
  virtual ~Conn() = default;

  std::string account_id;
  std::string device_id;
  // Messages waiting to go out. WebSocket streams allow one write at a time, so handlers append
  // here and only writer() sends.
  std::deque<std::pair<bool, std::string>> out;  // (binary, payload)
  // The writer sleeps on this timer; cancelling it is how push() and close() wake it.
  asio::steady_timer wake;
  // Once set, the socket counts as offline and takes no more messages, though it stays in the list
  // until its read loop ends.
  bool closing = false;
  bool close_frame = false;
  std::uint64_t pings = 0;  // WebSocket pings and pongs received from the client
  std::uint64_t pongs = 0;

  // Never waits or writes, so handlers can call it for many sockets in a row. If the writer is
  // busy, the cancel has no effect, but it looks at the queue again before it sleeps.
  void push(std::string text, bool binary = false) {
    if (closing) return;
    out.emplace_back(binary, std::move(text));
    wake.cancel();
  }
  // Only marks the socket and wakes the writer, which does the actual closing. Messages still
  // queued are dropped, since the writer checks closing before it takes the next one.
  void close(bool with_frame) {
    closing = true;
    close_frame = with_frame;
    wake.cancel();
  }
};

template <class Ws>
struct WsConn : Conn {
  // The base is initialised before the member, so get_executor() runs on s before it is moved into
  // ws.
  WsConn(Ws s, std::string account, std::string device)
      : Conn(s.get_executor(), std::move(account), std::move(device)), ws(std::move(s)) {}
  Ws ws;
};

// Everything the connections share. Coroutines take a shared pointer to it, so it outlives the
// Server object for as long as one of them still exists.
struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io_, Options o) : io(io_), opts(std::move(o)), acceptor(io_) {}

  asio::io_context& io;
  Options opts;
  tcp::acceptor acceptor;
  // Empty for plain HTTP; accept_loop looks at it to choose the kind of session.
  std::optional<asio::ssl::context> tls;
  std::uint64_t streamed_bytes = 0;  // body bytes of the last streamed reply
  bool stream_cut = false;            // its client went before the end
  // Filled in by start(), once the real port is known.
  std::string self_url;
  State state;
  // Sockets past their handshake. presence() adds and removes its own entry; other code only marks
  // entries as closing, so loops over the list never see it change underneath them.
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<FailRule> rules;
  // Requests to /api/ paths, kept only when the control API is on.
  Json request_log = Json::array();
  Json ws_received = Json::array();

  // --- Persistence ----------------------------------------------------------------------------

  void load() {
    // A missing file is a normal first start with empty state. One that exists but does not read
    // stops the start, because carrying on empty would let the next save() overwrite it.
    if (opts.state_file.empty() || !std::filesystem::exists(opts.state_file)) return;
    std::ifstream in(opts.state_file);
    Json j = Json::parse(in, nullptr, false);
    auto loaded = j.is_discarded() ? std::nullopt : State::load(j);
    if (!loaded) throw std::runtime_error("state file " + opts.state_file + " does not read");
    state = std::move(*loaded);
  }

  // Writes the whole state after a change. A failure is logged and not passed on: the request
  // still succeeds and the state in memory stays in force.
  void save() {
    if (opts.state_file.empty()) return;
    // The new text goes to a neighbouring file that is then renamed over the old one, so a crash
    // in the middle of writing leaves the previous state whole. Being in the same directory keeps
    // the rename on one filesystem.
    std::string tmp = opts.state_file + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << state.save().dump(2) << "\n";
      // Flushing before the test brings out errors, such as a full disk, that buffered output
      // would still hide. The scope then closes the file before the rename.
      out.flush();
      if (!out) {
        std::cerr << "devdir: could not write " << tmp << "\n";
        return;
      }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, opts.state_file, ec);
    if (ec) std::cerr << "devdir: could not replace " << opts.state_file << ": " << ec.message() << "\n";
  }

  // --- Presence -------------------------------------------------------------------------------

  bool online(const std::string& device_id) const {
    // A device may have several sockets; one that is not closing is enough.
    for (const auto& c : conns) {
      if (c->device_id == device_id && !c->closing) return true;
    }
    return false;
  }

  // Reaches each open socket of the account, including that of the device that caused the event.
  // Nothing is kept for devices that are offline.
  void push_account(const std::string& account_id, const Json& event) {
    std::string text = event.dump();
    for (auto& c : conns) {
      if (c->account_id == account_id) c->push(text);
    }
  }

  void push_device(const std::string& device_id, const Json& event) {
    std::string text = event.dump();
    for (auto& c : conns) {
      if (c->device_id == device_id) c->push(text);
    }
  }

  // Tells the device's own account and its accepted contacts.
  void announce_presence(const Device& d, bool is_online) {
    Json ev{{"type", "presence"}, {"user_id", d.account_id}, {"device_id", d.id},
            {"online", is_online}};
    std::string text = ev.dump();
    for (auto& c : conns) {
      // The device itself is skipped, since it knows its own state.
      if (c->device_id == d.id) continue;
      if (c->account_id == d.account_id || state.accepted_contacts(c->account_id, d.account_id)) {
        c->push(text);
      }
    }
  }

  // The entries stay in the list until each socket's own read loop ends and removes it, so erasing
  // is not done here.
  void drop_device_sockets(const std::string& device_id) {
    for (auto& c : conns) {
      if (c->device_id == device_id) c->close(true);
    }
  }

  // --- Helpers --------------------------------------------------------------------------------

  std::optional<Session> session_of(const Request& req) {
    auto it = req.find(http::field::authorization);
    if (it == req.end()) return std::nullopt;
    std::string_view v(it->value().data(), it->value().size());
    if (!v.starts_with("Bearer ")) return std::nullopt;
    // Seven is the length of "Bearer ".
    auto s = state.sessions.find(std::string(v.substr(7)));
    if (s == state.sessions.end()) return std::nullopt;
    // A token whose account or device is gone counts as no session. Callers depend on this: api()
    // dereferences the account without a check and indexes the device map by the session's device
    // id.
    if (!state.account(s->second.account_id) || !state.devices.count(s->second.device_id)) {
      return std::nullopt;
    }
    return s->second;
  }

  // Usage is reset lazily, with no timer: whoever reads or adds to the counters calls this first,
  // and the first call in a new month starts them at zero.
  void roll_month(Account& a) {
    auto month = current_month();
    if (a.usage.month != month) a.usage = Usage{month, 0, 0, 0};
  }

  Json contact_json(const std::string& owner, const std::string& other, const ContactEdge& e) {
    // The other account must exist, as the pointer is used unchecked below; the contact list tests
    // for it before calling.
    Account* a = state.account(other);
    Json devices = Json::array();
    // Devices, with their addresses, are listed only for accepted contacts. A pending or blocked
    // one shows an empty array.
    if (e.status == "accepted") {
      for (const auto* d : state.devices_of(other)) devices.push_back(state.device_json(*d, online(d->id)));
    }
    (void)owner;
    return Json{{"user", state.user_json(*a)},
                {"status", e.status},
                {"note", e.note ? Json(*e.note) : Json(nullptr)},
                {"devices", devices}};
  }

  Json me_json(const Session& s) {
    Account& a = *state.account(s.account_id);
    // Must come before the blocked test, or last month's traffic would still count against this
    // month's limit.
    roll_month(a);
    Json devices = Json::array();
    for (const auto* d : state.devices_of(a.id)) devices.push_back(state.device_json(*d, online(d->id)));
    // A limit of 0 means no limit. With a limit of 1000, 999 bytes used is still open and 1000 is
    // blocked.
    bool blocked = a.limits.relay_bytes_month != 0 && a.usage.relay_bytes_used >= a.limits.relay_bytes_month;
    return Json{{"user", state.user_json(a)},   {"device_id", s.device_id},
                {"devices", devices},           {"limits", state.limits_json(a)},
                {"usage", state.usage_json(a)}, {"relays", opts.relays},
                {"relay_blocked", blocked}};
  }

  // Returns nothing for text that is not JSON, an empty body included. A result can still be an
  // array or a bare number, so callers check for an object before reading members.
  static std::optional<Json> json_body(const Request& req) {
    Json j = Json::parse(req.body(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  static std::optional<std::string> text_member(const Json& j, const char* key) {
    // The order of the tests matters: on a const value, indexing a key that is absent is
    // undefined, so contains() has to come first.
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
  }

  // --- API ------------------------------------------------------------------------------------

  Response api(const Request& req, std::string_view path) {
    auto seg = split_path(path);  // "api", ...
    const auto method = req.method();
    auto post = method == http::verb::post;
    auto get = method == http::verb::get;

    // These three routes come before the session check because a device that has not signed in yet
    // needs them. Anything below requires a valid token.
    if (path == "/api/relays" && get) return json_reply(req, http::status::ok, Json{{"relays", opts.relays}});
    if (path == "/api/auth/device/start" && post) return device_start(req);
    if (path == "/api/auth/device/poll" && post) return device_poll(req);

    auto session = session_of(req);
    if (!session) return error_reply(req, http::status::unauthorized, "not signed in");
    Account& me = *state.account(session->account_id);

    if (path == "/api/auth/logout" && post) {
      // session_of accepted this header, so it is known to start with the seven characters cut off
      // here. Only this token is dropped; the device stays in the account.
      auto token = std::string(req[http::field::authorization]).substr(7);
      state.sessions.erase(token);
      save();
      return json_reply(req, http::status::ok, Json::object());
    }
    if (path == "/api/me" && get) return json_reply(req, http::status::ok, me_json(*session));
    if (path == "/api/contacts" && get) {
      Json list = Json::array();
      // Uses find instead of indexing, so that reading the list does not create an empty entry.
      if (auto it = state.contacts.find(me.id); it != state.contacts.end()) {
        for (const auto& [other, e] : it->second) {
          if (state.account(other)) list.push_back(contact_json(me.id, other, e));
        }
      }
      return json_reply(req, http::status::ok, Json{{"contacts", list}});
    }
    if (path == "/api/contacts/request" && post) return contact_request(req, me);
    // Matches paths such as "/api/contacts/u-12/accept". The request route above has only three
    // segments and can't be taken for one. Segments are decoded after the split, so an encoded
    // slash stays inside its id.
    if (seg.size() == 4 && seg[1] == "contacts" && post) {
      return contact_action(req, me, percent_decode(seg[2]), percent_decode(seg[3]));
    }
    if (path == "/api/devices/addr" && post) {
      auto body = json_body(req);
      if (!body || !body->is_object() || !body->contains("addr") || !(*body)["addr"].is_object()) {
        return error_reply(req, http::status::bad_request, "expected an object with addr");
      }
      // Only an address that reads is kept: every list holding this device shows it.
      auto readable = zolva::core::directory::decode<zolva::core::directory::EndpointAddr>((*body)["addr"].dump());
      if (!readable) {
        return error_reply(req, http::status::bad_request, "invalid addr: " + readable.error().chain());
      }
      // The JSON is stored as sent, not re-encoded from the decoded form. Indexing adds no device
      // here, because session_of made sure that this one exists.
      state.devices[session->device_id].addr = (*body)["addr"];
      save();
      return json_reply(req, http::status::ok, Json::object());
    }
    if (path == "/api/devices/rename" && post) {
      auto body = json_body(req);
      auto name = body ? text_member(*body, "name") : std::nullopt;
      if (!name || name->empty()) return error_reply(req, http::status::bad_request, "expected a name");
      state.devices[session->device_id].name = *name;
      save();
      push_account(me.id, Json{{"type", "devices_changed"}});
      return json_reply(req, http::status::ok, Json::object());
    }
    if (seg.size() == 3 && seg[1] == "devices" && method == http::verb::delete_) {
      auto id = percent_decode(seg[2]);
      auto it = state.devices.find(id);
      // A device of another account gets the same answer as one that does not exist.
      if (it == state.devices.end() || it->second.account_id != me.id) {
        return error_reply(req, http::status::not_found, "no such device");
      }
      state.devices.erase(it);
      // The tokens go together with the device and its sockets are closed, so it must sign in
      // again. id is a copy of the path segment and stays valid after the erase.
      std::erase_if(state.sessions, [&](const auto& kv) { return kv.second.device_id == id; });
      drop_device_sockets(id);
      save();
      push_account(me.id, Json{{"type", "devices_changed"}});
      return json_reply(req, http::status::ok, Json::object());
    }
    if (seg.size() == 4 && seg[1] == "devices" && seg[3] == "resolve" && get) {
      auto id = percent_decode(seg[2]);
      auto it = state.devices.find(id);
      if (it == state.devices.end()) return error_reply(req, http::status::not_found, "no such device");
      Account* owner = state.account(it->second.account_id);
      // Ownership is tested first, then an accepted contact; everyone else gets "none".
      std::string relation = owner->id == me.id                          ? "own"
                             : state.accepted_contacts(me.id, owner->id) ? "contact"
                                                                         : "none";
      return json_reply(req, http::status::ok,
                        Json{{"device", state.device_json(it->second, online(id))},
                             {"user", state.user_json(*owner)},
                             {"relation", relation}});
    }
    if (path == "/api/transfers/knock" && post) {
      auto body = json_body(req);
      auto device = body ? text_member(*body, "device_id") : std::nullopt;
      auto root = body ? text_member(*body, "root_name") : std::nullopt;
      // The tests for device and root come first: when both are set, the body is known to be an
      // object and may be asked for its other member.
      if (!device || !root || !(*body).contains("total_bytes") ||
          !(*body)["total_bytes"].is_number_unsigned()) {
        return error_reply(req, http::status::bad_request, "expected device_id, root_name, total_bytes");
      }
      auto it = state.devices.find(*device);
      if (it == state.devices.end()) return error_reply(req, http::status::not_found, "no such device");
      const auto& target = it->second;
      if (target.account_id != me.id && !state.accepted_contacts(me.id, target.account_id)) {
        return error_reply(req, http::status::forbidden, "not a contact");
      }
      // Goes to the sockets open at this moment. Nothing is stored for later, so the reply is the
      // same 200 when the target is offline.
      push_device(target.id, Json{{"type", "knock"},
                                  {"from_device", session->device_id},
                                  {"from_user", me.name},
                                  {"root_name", *root},
                                  {"total_bytes", (*body)["total_bytes"]}});
      return json_reply(req, http::status::ok, Json::object());
    }
    if (path == "/api/transfers/report" && post) return report(req, me);

    return error_reply(req, http::status::not_found, "no such endpoint");
  }

  // Opens a sign-in with two codes: the device keeps device_code and polls with it, while the
  // person types user_code on the verification page. No account is involved until verify_submit
  // links one.
  Response device_start(const Request& req) {
    auto body = json_body(req);
    auto endpoint = body ? text_member(*body, "endpoint_id") : std::nullopt;
    auto name = body ? text_member(*body, "device_name") : std::nullopt;
    auto platform = body ? text_member(*body, "platform") : std::nullopt;
    if (!endpoint || !name || !platform) {
      return error_reply(req, http::status::bad_request, "expected endpoint_id, device_name, platform");
    }
    if (!is_endpoint_id(*endpoint)) {
      return error_reply(req, http::status::bad_request, "endpoint_id must be 64 lower-case hex digits");
    }
    std::string device_code = random_hex(16);
    PendingAuth p;
    p.user_code = user_code();
    p.endpoint_id = *endpoint;
    p.device_name = *name;
    p.platform = *platform;
    // A steady clock, so a change of the system time neither prolongs nor ends a sign-in.
    p.expires = std::chrono::steady_clock::now() + std::chrono::seconds(opts.code_expiry);
    std::string url = fmt::format("{}/verify?code={}", public_base(), p.user_code);
    // Built before p is moved into the map, because it reads the user code from p.
    Json reply{{"device_code", device_code},
               {"user_code", p.user_code},
               {"verification_url", url},
               {"interval_secs", opts.poll_interval},
               {"expires_in", opts.code_expiry}};
    state.pending[device_code] = std::move(p);
    return json_reply(req, http::status::ok, reply);
  }

  Response device_poll(const Request& req) {
    auto body = json_body(req);
    auto code = body ? text_member(*body, "device_code") : std::nullopt;
    if (!code) return error_reply(req, http::status::bad_request, "expected device_code");
    auto it = state.pending.find(*code);
    if (it == state.pending.end()) return error_reply(req, http::status::not_found, "unknown device code");
    auto& p = it->second;
    // Expiry is noticed only when someone asks; no timer runs. It applies to pending codes alone,
    // so an approved one can still be collected after its expiry time.
    if (p.status == "pending" && std::chrono::steady_clock::now() >= p.expires) p.status = "expired";
    // Pending, denied and expired codes stay in the map and give the same answer on each further
    // poll.
    if (p.status != "approved") return json_reply(req, http::status::ok, Json{{"status", p.status}});
    // An approved code answers again for a while (a device may have lost the reply), then it is
    // gone: a code signs in one device once.
    auto now = std::chrono::steady_clock::now();
    // With a grace of 60 seconds, the first approved poll starts the period. A poll 59 seconds
    // later gets the same token again; one after 60 seconds removes the code and gets 404.
    if (!p.answered_until) {
      p.answered_until = now + std::chrono::seconds(opts.approved_grace);
    } else if (now >= *p.answered_until) {
      state.pending.erase(it);
      return error_reply(req, http::status::not_found, "unknown device code");
    }
    Account* a = state.account(p.account_id);
    Json reply{{"status", "approved"},
               {"token", p.token},
               {"user", state.user_json(*a)},
               {"device_id", p.endpoint_id}};
    return json_reply(req, http::status::ok, reply);
  }

  Response contact_request(const Request& req, Account& me) {
    auto body = json_body(req);
    auto email = body ? text_member(*body, "email") : std::nullopt;
    // The note member has to be present, though it may be null. A missing email ends the test
    // before body is dereferenced, which guards against a body that did not parse.
    if (!email || !body->contains("note") ||
        !((*body)["note"].is_null() || (*body)["note"].is_string())) {
      return error_reply(req, http::status::bad_request, "expected email and note");
    }
    std::optional<std::string> note;
    if ((*body)["note"].is_string()) note = (*body)["note"].get<std::string>();
    Account* other = state.account_by_email(*email);
    if (!other) return error_reply(req, http::status::not_found, "no account with that e-mail address");
    if (other->id == me.id) return error_reply(req, http::status::bad_request, "that is your own account");
    if (const auto* mine = state.edge(me.id, other->id); mine && mine->status == "accepted") {
      return error_reply(req, http::status::conflict, "already a contact");
    }
    // The other side's own edge decides: a block there refuses the request before either side is
    // changed.
    if (const auto* theirs = state.edge(other->id, me.id); theirs && theirs->status == "blocked") {
      return error_reply(req, http::status::forbidden, "this account does not take requests from you");
    }
    // A relation is two edges, one seen from each account, and both are written together so that
    // each side's list shows its half of the request.
    state.contacts[me.id][other->id] = ContactEdge{"pending_out", note};
    state.contacts[other->id][me.id] = ContactEdge{"pending_in", note};
    save();
    push_account(other->id, Json{{"type", "contact_request"},
                                 {"from", state.user_json(me)},
                                 {"note", note ? Json(*note) : Json(nullptr)}});
    return json_reply(req, http::status::ok, Json::object());
  }

  Response contact_action(const Request& req, Account& me, const std::string& other_id,
                          const std::string& action) {
    Account* other = state.account(other_id);
    if (!other) return error_reply(req, http::status::not_found, "no such user");
    // Null when there is no relation yet. Accept, decline and remove need an edge; block does not.
    const ContactEdge* mine = state.edge(me.id, other_id);
    auto& my_edges = state.contacts[me.id];
    auto& their_edges = state.contacts[other_id];
    if (action == "accept") {
      // Only the receiving side has "pending_in", so a sender can't accept its own request.
      if (!mine || mine->status != "pending_in") return error_reply(req, http::status::conflict, "no request to accept");
      my_edges[other_id].status = "accepted";
      // The other edge is replaced as well, keeping its note, so that both directions read
      // "accepted".
      their_edges[me.id] = ContactEdge{"accepted", their_edges[me.id].note};
    } else if (action == "decline" || action == "remove") {
      if (!mine) return error_reply(req, http::status::not_found, "no such contact");
      if (action == "decline" && mine->status != "pending_in") {
        return error_reply(req, http::status::conflict, "no request to decline");
      }
      my_edges.erase(other_id);
      // Removes the other direction too, unless that side has blocked this account: its block must
      // outlast our removal.
      if (auto it = their_edges.find(me.id); it != their_edges.end() && it->second.status != "blocked") {
        their_edges.erase(it);
      }
    } else if (action == "block") {
      // Works with or without an earlier relation and replaces whatever edge was there. The note
      // is dropped with it.
      my_edges[other_id] = ContactEdge{"blocked", std::nullopt};
      if (auto it = their_edges.find(me.id); it != their_edges.end() && it->second.status != "blocked") {
        their_edges.erase(it);
      }
    } else {
      return error_reply(req, http::status::bad_request, "unknown action");
    }
    save();
    // Both sides are told after both edges are final, since each message is built from the edge as
    // it stands now.
    relation_changed(me.id, other_id);
    relation_changed(other_id, me.id);
    return json_reply(req, http::status::ok, Json::object());
  }

  // Tells `owner` what its relation to `other` is now. "contact_updated" carries a contact
  // status; a relation that is gone has none, and the owner hears that its list of reachable
  // devices changed instead, which makes a client refresh as well.
  void relation_changed(const std::string& owner, const std::string& other) {
    if (const ContactEdge* e = state.edge(owner, other)) {
      push_account(owner, Json{{"type", "contact_updated"}, {"user_id", other}, {"status", e->status}});
    } else {
      push_account(owner, Json{{"type", "devices_changed"}});
    }
  }

  Response report(const Request& req, Account& me) {
    auto body = json_body(req);
    // These two lists are the required fields of a report. Numbers must be non-negative integers,
    // as is_number_unsigned refuses negatives and fractions.
    static const char* text_keys[] = {"transfer_id", "direction", "peer_device", "status", "root_name"};
    static const char* number_keys[] = {"bytes", "relayed_bytes", "files", "started_at", "finished_at"};
    bool ok = body && body->is_object();
    // Once ok is false the && stops evaluation, so a body that is missing or not an object is
    // never dereferenced.
    for (const char* k : text_keys) ok = ok && body->contains(k) && (*body)[k].is_string();
    for (const char* k : number_keys) ok = ok && body->contains(k) && (*body)[k].is_number_unsigned();
    if (!ok) return error_reply(req, http::status::bad_request, "not a transfer report");
    // Rolls to the current month before adding, so the first report of a new month starts from
    // zero.
    roll_month(me);
    me.usage.transfers += 1;
    me.usage.bytes_total += (*body)["bytes"].get<std::uint64_t>();
    me.usage.relay_bytes_used += (*body)["relayed_bytes"].get<std::uint64_t>();
    // Keeps additional members the client sent. account_id is set afterwards, so a value supplied
    // in the body is overwritten.
    Json stored = *body;
    stored["account_id"] = me.id;
    state.reports.push_back(stored);
    save();
    push_account(me.id, Json{{"type", "limits_changed"}});
    return json_reply(req, http::status::ok, Json::object());
  }

  std::string public_base() const { return opts.public_url.empty() ? self_url : opts.public_url; }

  // --- Sign-in page ---------------------------------------------------------------------------

  PendingAuth* pending_by_user_code(const std::string& code) {
    // Pending entries are keyed by device code, so the user code needs a scan. The match is exact,
    // dash and case included. The pointer is good until that entry is erased.
    for (auto& [dc, p] : state.pending) {
      if (p.user_code == code) return &p;
    }
    return nullptr;
  }

  Response verify_page(const Request& req, std::string_view query) {
    // A missing parameter gives an empty field for the person to fill in. The value comes from the
    // URL and is escaped where it enters the form.
    std::string code = parse_form(query)["code"];
    std::string form = fmt::format(
        "<p>Approve a Zolva device by entering the code it shows.</p>\n"
        "<form method=\"post\" action=\"/verify\">\n"
        "<label>Code <input name=\"user_code\" value=\"{}\"></label><br>\n"
        "<label>E-mail <input name=\"email\" type=\"email\"></label><br>\n"
        "<label>Name <input name=\"name\"></label><br>\n"
        "<button name=\"decision\" value=\"approve\">Approve</button>\n"
        "<button name=\"decision\" value=\"deny\">Deny</button>\n"
        "</form>",
        html_escape(code));
    return html_reply(req, http::status::ok, "Sign in a device", form);
  }

  Response verify_submit(const Request& req) {
    auto form = parse_form(req.body());
    PendingAuth* p = pending_by_user_code(form["user_code"]);
    // Only a pending code can be decided, so submitting the form twice does not create a second
    // token.
    if (!p || p->status != "pending") {
      return html_reply(req, http::status::not_found, "Unknown code", "<p>No device waits for this code.</p>");
    }
    if (std::chrono::steady_clock::now() >= p->expires) {
      p->status = "expired";
      return html_reply(req, http::status::gone, "Code expired", "<p>Start the sign-in again.</p>");
    }
    if (form["decision"] == "deny") {
      p->status = "denied";
      return html_reply(req, http::status::ok, "Device denied", "<p>The device was not signed in.</p>");
    }
    // This and the checks on e-mail and device limit return with the code still pending, so the
    // person can correct the form and submit again.
    if (form["decision"] != "approve") {
      return html_reply(req, http::status::bad_request, "Choose", "<p>Approve or deny the device.</p>");
    }
    std::string email = form["email"];
    if (email.empty() || email.find('@') == std::string::npos) {
      return html_reply(req, http::status::bad_request, "E-mail needed", "<p>Give the account's e-mail address.</p>");
    }
    // An existing account keeps its name and rights; the form's name is used only to create a new
    // one.
    Account* a = state.account_by_email(email);
    if (!a) {
      Account fresh;
      fresh.id = "u-" + random_hex(6);
      fresh.email = email;
      fresh.name = form["name"].empty() ? email.substr(0, email.find('@')) : form["name"];
      fresh.is_admin = std::find(opts.admins.begin(), opts.admins.end(), email) != opts.admins.end();
      fresh.usage.month = current_month();
      a = &(state.accounts[fresh.id] = fresh);
    }
    auto existing = state.devices.find(p->endpoint_id);
    // Signing in again on a device the account already has adds nothing, so the limit does not
    // apply to it.
    bool already_here = existing != state.devices.end() && existing->second.account_id == a->id;
    // Zero means no limit. With a limit of 2, an account that has two devices is refused a third.
    if (!already_here && a->limits.max_devices != 0 &&
        state.devices_of(a->id).size() >= a->limits.max_devices) {
      return html_reply(req, http::status::forbidden, "Device limit reached",
                        "<p>Remove a device of this account first.</p>");
    }
    // Indexing creates a blank device for a new id, so it must come after the limit check. An
    // empty account_id below therefore means that the device is new.
    Device& d = state.devices[p->endpoint_id];
    // The device belonged to another account: its old tokens and sockets end before it changes
    // hands, and the previous account is told that its list is shorter.
    if (!already_here && !d.account_id.empty()) {
      std::string previous = d.account_id;
      std::erase_if(state.sessions, [&](const auto& kv) { return kv.second.device_id == p->endpoint_id; });
      drop_device_sockets(p->endpoint_id);
      push_account(previous, Json{{"type", "devices_changed"}});
    }
    d.id = p->endpoint_id;
    d.account_id = a->id;
    d.name = p->device_name;
    d.platform = p->platform;
    d.last_seen = unix_now();
    // The token waits in the pending entry until the device's next poll collects it, and it
    // already works as a session.
    p->token = "zt_" + random_hex(24);
    p->account_id = a->id;
    p->status = "approved";
    state.sessions[p->token] = Session{a->id, d.id};
    save();
    push_account(a->id, Json{{"type", "devices_changed"}});
    return html_reply(req, http::status::ok, "Device approved",
                      fmt::format("<p>{} is now signed in as {}.</p>", html_escape(d.name),
                                  html_escape(a->email)));
  }

  // --- Plain pages ----------------------------------------------------------------------------

  Response page(const Request& req, std::string_view path) {
    if (path == "/" ) {
      return html_reply(req, http::status::ok, "Zolva directory (development)",
                        "<ul><li><a href=\"/account\">Account</a></li><li><a href=\"/admin\">Admin"
                        "</a></li><li><a href=\"/download\">Download</a></li></ul>");
    }
    if (path == "/account") {
      return html_reply(req, http::status::ok, "Your Zolva account",
                        "<p>Sign in from the Zolva desktop application: it shows a code that you "
                        "confirm on this service's verification page.</p>");
    }
    if (path == "/download") {
      return html_reply(req, http::status::ok, "Download Zolva",
                        "<p>Build the desktop application from its source tree with "
                        "<code>make</code>; this development service has no packages.</p>");
    }
    // route() lets four paths through to here and three have returned above, so what remains is
    // /admin.
    std::string rows;
    for (const auto& [id, a] : state.accounts) {
      rows += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{} / {}</td></tr>\n",
                          html_escape(a.id), html_escape(a.email), html_escape(a.name),
                          state.devices_of(a.id).size(), a.usage.relay_bytes_used,
                          a.limits.relay_bytes_month);
    }
    return html_reply(
        req, http::status::ok, "Directory administration",
        "<table><tr><th>id</th><th>e-mail</th><th>name</th><th>devices</th><th>relay bytes</th></tr>\n" +
            rows +
            "</table>\n<h2>Notice</h2><form method=\"post\" action=\"/admin/notice\">"
            "<input name=\"email\" placeholder=\"e-mail (empty: everyone)\"> <input name=\"text\">"
            " <button>Send</button></form>\n<h2>Relay limit</h2><form method=\"post\" "
            "action=\"/admin/limits\"><input name=\"email\"> <input name=\"relay_bytes_month\">"
            " <button>Set</button></form>");
  }

  // Notices and limits, from the admin page's forms or the control API.
  Response notice(const Request& req, const std::string& email, const std::string& text, bool html) {
    Json ev{{"type", "notice"}, {"text", text}};
    // An empty address means everyone. The text reaches the sockets open now and is not stored.
    // html picks the reply's form: a page for the admin form, JSON for the control API.
    if (email.empty()) {
      for (const auto& [id, a] : state.accounts) push_account(id, ev);
    } else if (Account* a = state.account_by_email(email)) {
      push_account(a->id, ev);
    } else {
      return html ? html_reply(req, http::status::not_found, "Unknown account", "")
                  : error_reply(req, http::status::not_found, "no such account");
    }
    return html ? html_reply(req, http::status::ok, "Notice sent", "<p><a href=\"/admin\">Back</a></p>")
                : json_reply(req, http::status::ok, Json::object());
  }

  // --- Control API ----------------------------------------------------------------------------

  Response control(const Request& req, std::string_view path) {
    auto body = json_body(req);
    // A body that is absent or does not parse counts as an empty object, so optional members take
    // their defaults.
    Json b = body ? *body : Json::object();
    auto method = req.method();
    if (path == "/_control/fail" && method == http::verb::delete_) {
      rules.clear();
      return json_reply(req, http::status::ok, Json::object());
    }
    if (path == "/_control/fail" && method == http::verb::post) {
      FailRule r;
      // The getters throw on a missing path or a wrong type, which becomes a 400. The rule is
      // added only after all its members were read, so a bad one leaves no trace.
      try {
        r.path = b.at("path").get<std::string>();
        if (b.contains("method")) r.method = b["method"].get<std::string>();
        r.status = b.value("status", 500u);
        r.body = b.value("body", std::string());
        if (b.contains("body_hex")) {
          // Bytes that JSON text cannot carry, such as invalid UTF-8.
          std::string hex = b["body_hex"].get<std::string>();
          // Two digits make one byte, so an odd count can't be right. "c328" gives the two bytes
          // 0xC3 and 0x28. This replaces any "body" given as well.
          if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
          r.body.clear();
          for (std::size_t i = 0; i < hex.size(); i += 2) {
            int hi = hex_value(hex[i]);
            int lo = hex_value(hex[i + 1]);
            if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex");
            r.body.push_back(static_cast<char>(hi * 16 + lo));
          }
        }
        r.content_type = b.value("content_type", std::string("application/json"));
        r.delay_ms = b.value("delay_ms", std::uint64_t{0});
        r.stall = b.value("stall", false);
        r.drop = b.value("drop", false);
        r.accept_then_close = b.value("accept_then_close", false);
        r.mute = b.value("mute", false);
        r.repeat_text = b.value("repeat_text", std::string());
        if (b.contains("repeat")) r.repeat = b["repeat"].get<std::uint64_t>();
        r.suffix = b.value("suffix", std::string());
        if (b.contains("times")) r.times = b["times"].get<std::uint64_t>();
      } catch (const std::exception&) {
        return error_reply(req, http::status::bad_request, "bad failure rule");
      }
      // Appended last; when two rules match a request, take_rule uses the one added first.
      rules.push_back(r);
      return json_reply(req, http::status::ok, Json::object());
    }
    if (path == "/_control/requests" && method == http::verb::get) {
      return json_reply(req, http::status::ok, request_log);
    }
    if (path == "/_control/requests" && method == http::verb::delete_) {
      request_log = Json::array();
      ws_received = Json::array();
      return json_reply(req, http::status::ok, Json::object());
    }
    if (path == "/_control/ws/received") return json_reply(req, http::status::ok, ws_received);
    if (path == "/_control/ws/connections") {
      Json list = Json::array();
      for (const auto& c : conns) {
        if (!c->closing) {
          list.push_back(Json{{"device_id", c->device_id}, {"account_id", c->account_id},
                              {"pings", c->pings}, {"pongs", c->pongs}});
        }
      }
      return json_reply(req, http::status::ok, list);
    }
    if (path == "/_control/ws/send") {
      std::string device = b.value("device_id", std::string());
      std::string text = b.value("text", std::string());
      bool binary = b.value("binary", false);
      std::uint64_t repeat = b.value("repeat", std::uint64_t{1});
      for (auto& c : conns) {
        // Leaving device_id out addresses each open socket. The frames are only queued, so the
        // reply comes back before they have been sent.
        if (device.empty() || c->device_id == device) {
          for (std::uint64_t i = 0; i < repeat; ++i) c->push(text, binary);
        }
      }
      return json_reply(req, http::status::ok, Json::object());
    }
    if (path == "/_control/ws/drop") {
      std::string device = b.value("device_id", std::string());
      // By default the socket ends with a proper WebSocket close; false cuts the TCP connection
      // without one, as a network failure would.
      bool frame = b.value("close_frame", true);
      for (auto& c : conns) {
        if (device.empty() || c->device_id == device) c->close(frame);
      }
      return json_reply(req, http::status::ok, Json::object());
    }
    if (path == "/_control/notice") {
      return notice(req, b.value("email", std::string()), b.value("text", std::string()), false);
    }
    if (path == "/_control/limits") {
      Account* a = state.account_by_email(b.value("email", std::string()));
      if (!a) return error_reply(req, http::status::not_found, "no such account");
      // One branch is a temporary, so the conditional yields a temporary copy, and binding it to a
      // const reference keeps it alive to the end of the block.
      const Json& l = b.contains("limits") ? b["limits"] : Json::object();
      // Members that are not given keep their present value, so a test can change one limit alone.
      a->limits.relay_bytes_month = l.value("relay_bytes_month", a->limits.relay_bytes_month);
      a->limits.max_devices = l.value("max_devices", a->limits.max_devices);
      a->limits.invites = l.value("invites", a->limits.invites);
      a->limits.max_concurrent_transfers = l.value("max_concurrent_transfers", a->limits.max_concurrent_transfers);
      a->limits.max_transfer_bytes = l.value("max_transfer_bytes", a->limits.max_transfer_bytes);
      save();
      push_account(a->id, Json{{"type", "limits_changed"}});
      return json_reply(req, http::status::ok, Json::object());
    }
    if (path == "/_control/reports") return json_reply(req, http::status::ok, state.reports);
    if (path == "/_control/streamed") {
      return json_reply(req, http::status::ok, Json{{"bytes", streamed_bytes}, {"cut", stream_cut}});
    }
    if (path == "/_control/devices/addr" && method == http::verb::post) {
      // Plants any address, readable or not, as a service with older rules may hold one.
      auto it = state.devices.find(b.value("device_id", std::string()));
      if (it == state.devices.end() || !b.contains("addr")) {
        return error_reply(req, http::status::not_found, "no such device");
      }
      it->second.addr = b["addr"];
      save();
      return json_reply(req, http::status::ok, Json::object());
    }
    return error_reply(req, http::status::not_found, "no such control");
  }

  // --- Dispatch -------------------------------------------------------------------------------

  Response route(const Request& req, std::string_view path, std::string_view query) {
    // Everything under /api/ is settled there, including unknown paths, so the API answers with
    // JSON errors throughout.
    if (path.starts_with("/api/")) return api(req, path);
    if (path == "/verify" && req.method() == http::verb::get) return verify_page(req, query);
    if (path == "/verify" && req.method() == http::verb::post) return verify_submit(req);
    if (path == "/admin/notice" && req.method() == http::verb::post) {
      auto form = parse_form(req.body());
      return notice(req, form["email"], form["text"], true);
    }
    if (path == "/admin/limits" && req.method() == http::verb::post) {
      auto form = parse_form(req.body());
      Account* a = state.account_by_email(form["email"]);
      if (!a) return html_reply(req, http::status::not_found, "Unknown account", "");
      try {
        // stoull throws before the assignment happens, so text that is not a number leaves the old
        // limit in place.
        a->limits.relay_bytes_month = std::stoull(form["relay_bytes_month"]);
      } catch (const std::exception&) {
        return html_reply(req, http::status::bad_request, "Not a number", "");
      }
      save();
      push_account(a->id, Json{{"type", "limits_changed"}});
      return html_reply(req, http::status::ok, "Limit set", "<p><a href=\"/admin\">Back</a></p>");
    }
    // With the control API off this falls through to the 404 at the end, as if the paths did not
    // exist.
    if (opts.control && path.starts_with("/_control/")) return control(req, path);
    if (req.method() == http::verb::get &&
        (path == "/" || path == "/account" || path == "/admin" || path == "/download")) {
      return page(req, path);
    }
    return error_reply(req, http::status::not_found, "not found");
  }

  void record(const Request& req) {
    if (!opts.control) return;
    Json headers = Json::array();
    for (const auto& f : req) {
      // Headers are stored as pairs in an array, not as an object, which keeps their order and any
      // repeated names.
      headers.push_back(Json::array({std::string(f.name_string()), std::string(f.value())}));
    }
    request_log.push_back(Json{{"method", std::string(req.method_string())},
                               {"target", std::string(req.target())},
                               {"headers", headers},
                               {"body", req.body()}});
  }

  std::optional<FailRule> take_rule(const Request& req, std::string_view path) {
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if (it->path != path) continue;
      if (it->method && *it->method != std::string_view(req.method_string())) continue;
      // Copied before the count is touched, because the erase below would destroy the rule. With
      // times 2, the first match leaves 1 and the second removes the rule, yet both are answered
      // by it.
      FailRule r = *it;
      if (it->times) {
        if (--*it->times == 0) rules.erase(it);
      }
      return r;
    }
    return std::nullopt;
  }

  template <class Stream>
  asio::awaitable<void> session(Stream stream) {
    // Keeps Impl alive while this connection is open, whatever happens to the Server object.
    auto self = shared_from_this();
    // Lives across requests, since one read may already bring in the beginning of the next
    // request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser serves a single message, so each turn of the loop needs a new one.
      http::request_parser<http::string_body> parser;
      // At most 4 MiB of body. A larger one makes the read fail, which ends the connection without
      // a reply.
      parser.body_limit(4 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (ec) co_return;
      Request req = parser.release();
      std::string_view target(req.target().data(), req.target().size());
      auto q = target.find('?');
      std::string path(target.substr(0, q));
      std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
      // Recorded before any rule applies, so a request that is then dropped or stalled still shows
      // up in the log.
      if (path.starts_with("/api/")) record(req);

      auto rule = opts.control ? take_rule(req, path) : std::nullopt;
      if (rule && rule->delay_ms > 0) {
        // Suspends this connection alone; the others go on being served.
        asio::steady_timer t(io, std::chrono::milliseconds(rule->delay_ms));
        co_await t.async_wait(use_tuple);
      }
      if (rule && rule->drop) {
        beast::error_code ignored;
        socket_of(stream).shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      // Plain values only into the coroutine: a temporary made in its argument list is freed
      // twice by this compiler.
      SocketRule socket_rule = SocketRule::none;
      // If both flags are set, mute wins because it is assigned last.
      if (rule && rule->accept_then_close) socket_rule = SocketRule::close_at_once;
      if (rule && rule->mute) socket_rule = SocketRule::mute;
      // A rule that carries only a status skips this branch and is answered below as ordinary
      // HTTP, which refuses the upgrade.
      if (path == "/api/ws" && websocket::is_upgrade(req) && (!rule || socket_rule != SocketRule::none)) {
        co_await presence(std::move(stream), std::move(req), socket_rule);
        co_return;
      }
      if (rule && !rule->repeat_text.empty()) {
        co_await stream_reply(stream, *rule);
        co_return;
      }
      Response res;
      if (rule) {
        res = Response(static_cast<http::status>(rule->status), req.version());
        if (!rule->body.empty()) res.set(http::field::content_type, rule->content_type);
        res.body() = rule->body;
      } else {
        res = route(req, path, query);
      }
      // A stalled reply never completes, so its connection can't be used for another request.
      res.keep_alive(req.keep_alive() && !(rule && rule->stall));
      // Sets the length from the body. It must come before the stall branch, which then overwrites
      // that length.
      res.prepare_payload();
      if (rule && rule->stall) {
        // Promise a body, send only the head, and hold the connection until the client goes.
        res.content_length(rule->body.size() + 1);
        http::response_serializer<http::string_body> sr(res);
        auto [wec, wn] = co_await http::async_write_header(stream, sr, use_tuple);
        if (!wec) {
          char sink[256];
          // Whatever arrives is thrown away; the read is there to notice when the client closes.
          for (;;) {
            auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
            if (rec) break;
          }
        }
        co_return;
      }
      std::cerr << "devdir: " << req.method_string() << " " << path << " " << res.result_int() << std::endl;
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      if (wec || !res.keep_alive()) {
        beast::error_code ignored;
        // Ends only the sending direction, so the client still reads the reply to its end and then
        // sees the close.
        socket_of(stream).shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // A reply without a length, written in large pieces until its end or until the client goes.
  template <class Stream>
  asio::awaitable<void> stream_reply(Stream& stream, const FailRule& r) {
    // The counters describe the latest streamed reply only, so they are reset before anything is
    // sent.
    streamed_bytes = 0;
    stream_cut = false;
    std::string head = fmt::format("HTTP/1.1 {} Streamed\r\nContent-Type: {}\r\nConnection: close\r\n\r\n",
                                   r.status, r.content_type);
    // Returns false once the client is gone and notes that the stream was cut. Body bytes are
    // added by the callers after a successful send, so a failed piece is not counted.
    auto send = [&](const std::string& bytes) -> asio::awaitable<bool> {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
      if (ec) {
        stream_cut = true;
        co_return false;
      }
      co_return true;
    };
    if (!co_await send(head)) co_return;
    if (!co_await send(r.body)) co_return;
    streamed_bytes += r.body.size();
    // As many copies as fit into 256 KiB, and at least one for a longer text. The session calls
    // this only with a non-empty repeat_text, so the division is defined. A two-byte text gives
    // 131072 copies.
    const std::uint64_t per_piece = std::max<std::uint64_t>(1, (256 * 1024) / r.repeat_text.size());
    std::string piece;
    for (std::uint64_t i = 0; i < per_piece; ++i) piece += r.repeat_text;
    std::uint64_t left = r.repeat.value_or(0);
    // Without repeat this runs until a send fails. With repeat 200000 and a two-byte text, the
    // first piece carries 131072 copies and the second the remaining 68928.
    while (!r.repeat || left > 0) {
      std::uint64_t copies = r.repeat ? std::min(left, per_piece) : per_piece;
      // Only the last piece can be short, so cutting the buffer here does no harm to a later turn.
      if (copies != per_piece) piece.resize(copies * r.repeat_text.size());
      if (!co_await send(piece)) co_return;
      streamed_bytes += piece.size();
      if (r.repeat) left -= copies;
    }
    if (!co_await send(r.suffix)) co_return;
    streamed_bytes += r.suffix.size();
    beast::error_code ignored;
    // No length was announced, so closing the sending side is what tells the client that the reply
    // is complete.
    socket_of(stream).shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <class Stream>
  asio::awaitable<void> presence(Stream stream, Request req, SocketRule rule) {
    // Checked before the upgrade, so that a client without a valid token gets a plain HTTP 401 and
    // not a socket that closes.
    auto s = session_of(req);
    if (!s) {
      Response res = error_reply(req, http::status::unauthorized, "not signed in");
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, use_tuple);
      std::cerr << "devdir: GET /api/ws 401" << std::endl;
      co_return;
    }
    // A presence socket may be quiet for a long time, so the TCP layer's timer must not end it.
    beast::get_lowest_layer(stream).expires_never();
    using Ws = websocket::stream<Stream>;
    Ws ws(std::move(stream));
    auto [ec] = co_await ws.async_accept(req, use_tuple);
    if (ec) co_return;
    std::cerr << "devdir: GET /api/ws 101" << std::endl;
    if (rule == SocketRule::close_at_once) {
      co_await ws.async_close(websocket::close_code::normal, use_tuple);
      co_return;
    }
    if (rule == SocketRule::mute) {
      // Open, then silent: no reads (so no pongs and no answer to a close), no writes.
      asio::steady_timer hold(io, std::chrono::minutes(10));
      co_await hold.async_wait(use_tuple);
      co_return;
    }
    auto conn = std::make_shared<WsConn<Ws>>(std::move(ws), s->account_id, s->device_id);
    Conn* counters = conn.get();
    // Captures a plain pointer: the callback is stored inside the object it points to, and a
    // shared pointer there would keep that object alive forever.
    conn->ws.control_callback([counters](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++counters->pings;
      if (kind == websocket::frame_type::pong) ++counters->pongs;
    });
    // Asked before this socket joins the list, or the device would always look online already. A
    // second socket of the same device is therefore not announced.
    bool first = !online(conn->device_id);
    conns.push_back(conn);
    Device& d = state.devices[conn->device_id];
    if (first) {
      d.last_seen = unix_now();
      announce_presence(d, true);
    }
    // Reading and sending run as two coroutines, so events go out while the read below is waiting.
    // The writer shares ownership of conn and may finish after this function does.
    asio::co_spawn(io, writer(conn), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      // Pings are answered and counted inside this read, so it has to stay pending even though
      // clients need not send anything.
      auto [rec, rn] = co_await conn->ws.async_read(buffer, use_tuple);
      if (rec) break;
      if (conn->ws.got_text() && opts.control) {
        ws_received.push_back(Json{{"device_id", conn->device_id},
                                   {"text", beast::buffers_to_string(buffer.data())}});
      }
      buffer.consume(buffer.size());
    }
    // Wakes the writer so that it ends too; otherwise it would sleep on with its share of the
    // socket.
    conn->close(false);
    std::erase(conns, std::shared_ptr<Conn>(conn));
    // The device goes offline only with its last socket. One that was deleted meanwhile is no
    // longer found, so nothing is announced for it.
    if (auto it = state.devices.find(conn->device_id); it != state.devices.end() && !online(it->first)) {
      it->second.last_seen = unix_now();
      announce_presence(it->second, false);
    }
  }

  // Sends what was pushed, and a WebSocket ping whenever the socket has had nothing to send for
  // the ping interval.
  template <class Ws>
  asio::awaitable<void> writer(std::shared_ptr<WsConn<Ws>> conn) {
    using clock = std::chrono::steady_clock;
    const auto ping_every = std::chrono::milliseconds(opts.ws_ping_ms);
    auto next_ping = clock::now() + ping_every;
    for (;;) {
      while (conn->out.empty() && !conn->closing) {
        // With pings turned off the timer never expires by itself, and only a push or a close
        // wakes the writer.
        conn->wake.expires_at(opts.ws_ping_ms == 0 ? clock::time_point::max() : next_ping);
        auto [wec] = co_await conn->wake.async_wait(use_tuple);
        // A wake by cancel, a close or an early return goes back to the loop condition, which
        // finds the reason. Only a deadline that has really passed leads to a ping.
        if (wec || opts.ws_ping_ms == 0 || conn->closing || clock::now() < next_ping) continue;
        next_ping = clock::now() + ping_every;
        auto [pec] = co_await conn->ws.async_ping({}, use_tuple);
        if (pec) {
          // Marks the socket dead so that it takes no more messages and counts as offline; its
          // entry in the list is removed when the read loop fails.
          conn->closing = true;
          co_return;
        }
      }
      if (conn->closing) {
        if (conn->close_frame) {
          co_await conn->ws.async_close(websocket::close_code::normal, use_tuple);
        } else {
          // Without a close frame the TCP connection is cut at once. Closing the socket also ends
          // the pending read in presence().
          beast::error_code ignored;
          socket_of(conn->ws).shutdown(tcp::socket::shutdown_both, ignored);
          socket_of(conn->ws).close(ignored);
        }
        co_return;
      }
      // Moved into this frame because the write needs the bytes to stay put until it completes,
      // while the queue may grow in the meantime.
      auto [binary, payload] = std::move(conn->out.front());
      conn->out.pop_front();
      conn->ws.binary(binary);
      auto [ec, n] = co_await conn->ws.async_write(asio::buffer(payload), use_tuple);
      if (ec) {
        conn->closing = true;
        co_return;
      }
      // Any message counts as activity. With a 20-second interval, one sent after 15 seconds moves
      // the next ping to 35.
      next_ping = clock::now() + ping_every;
    }
  }

  asio::awaitable<void> tls_session(tcp::socket socket) {
    auto self = shared_from_this();
    TlsStream stream(std::move(socket), *tls);
    // The handshake gets 10 seconds, so a client that connects and says nothing does not hold the
    // connection. The timer must be off again before the session starts, or it would cut
    // long-lived connections.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    beast::get_lowest_layer(stream).expires_never();
    co_await session(std::move(stream));
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) {
        // Reported when the acceptor is closed, which ends the loop. Another error concerns a
        // single attempt, so accepting goes on.
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      if (tls) {
        // Each connection runs in a coroutine of its own, so a slow handshake or client does not
        // keep others from being accepted.
        asio::co_spawn(io, tls_session(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, session(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }
};

Server::Server(asio::io_context& io, Options options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {}

Server::~Server() = default;

// Call once, before the context runs. Problems with the state file, the certificate, the address
// or the port throw here, and main turns them into exit status 1.
unsigned short Server::start() {
  auto& i = *impl_;
  i.load();
  // Giving either option turns TLS on, and both files are then loaded, so a missing half fails
  // here at the start and not at the first connection.
  if (!i.opts.tls_cert.empty() || !i.opts.tls_key.empty()) {
    i.tls.emplace(asio::ssl::context::tls_server);
    i.tls->use_certificate_chain_file(i.opts.tls_cert);
    i.tls->use_private_key_file(i.opts.tls_key, asio::ssl::context::pem);
  }
  // make_address takes numeric addresses only; a host name throws.
  tcp::endpoint ep(asio::ip::make_address(i.opts.host), i.opts.port);
  i.acceptor.open(ep.protocol());
  i.acceptor.set_option(asio::socket_base::reuse_address(true));
  i.acceptor.bind(ep);
  i.acceptor.listen();
  // Read back from the socket because port 0 asks the system to choose. The verification links
  // need the number it picked.
  auto port = i.acceptor.local_endpoint().port();
  std::string host = ep.address().is_v6() ? "[" + i.opts.host + "]" : i.opts.host;
  i.self_url = fmt::format("{}://{}:{}", i.tls ? "https" : "http", host, port);
  // Only schedules the loop: connections made before the context runs wait in the listen queue.
  asio::co_spawn(i.io, i.accept_loop(), asio::detached);
  return port;
}

}  // namespace devdir
