// DirectoryClient: the one HTTP JSON client of the directory service. It holds the service's
// base address and the current bearer token and carries out every endpoint with one request
// routine, which turns a reply into a record or into an error whose text starts with the
// status:
//
//   auto client = DirectoryClient::create(settings.api_base, settings.token);
//   auto me = co_await client->fetch_me();
//   if (!me && me.error().message().starts_with("401")) ... signed out on the service
//
// Failures: "calling {path}" (nothing came back), "decoding response of {path}" (a 2xx reply
// that is not one JSON value of the expected record), "{status} {path}: {message}" (refused).
// Calls may run concurrently from any task; each request is sent once, never retried. The token
// never appears in an error text, not even where the service (or a proxy before it) echoes it
// back in a refusal. A reply body larger than `max_reply_bytes` is not read further: a 2xx
// reply then fails with "decoding response of {path}" over "reply body larger than ...", a
// refusal carries an empty message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "zolva/base/error.hpp"
#include "zolva/core/directory/records.hpp"

namespace zolva::core::directory {

enum class Method { get, post, del };

std::string_view method_name(Method m);

// One path segment with every byte other than A-Z a-z 0-9 - . _ ~ written as %XX.
std::string encode_path_segment(std::string_view segment);

// What came back for one request: the status and the body as UTF-8 text (invalid sequences
// replaced by U+FFFD; empty when the body could not be read).
struct RawReply {
  long status = 0;
  std::string body;
  bool too_large = false;  // the body passed max_reply_bytes and was dropped
};

// Far above any real reply; a service that streams without end is cut off here.
inline constexpr std::size_t max_reply_bytes = std::size_t{16} << 20;

// How the client is built.
struct DirectoryClientOptions {
  // Bounds each request from sending until its body has been read.
  std::chrono::milliseconds timeout{20'000};
  // PEM file of the certificate authorities trusted for the service, in place of the system's
  // store; empty: the system's store. Used for HTTPS requests and for the presence link's WSS
  // connection alike. Verification of the service's certificate and name is always on.
  std::string ca_file;
};

class DirectoryClient {
 public:
  static constexpr std::chrono::milliseconds default_timeout{20'000};

  // Every trailing "/" of `base` is removed; nothing else is checked. `timeout` bounds each
  // request from sending until its body has been read.
  static std::shared_ptr<DirectoryClient> create(std::string_view base,
                                                 std::optional<std::string> token,
                                                 std::chrono::milliseconds timeout = default_timeout);
  static std::shared_ptr<DirectoryClient> create(std::string_view base,
                                                 std::optional<std::string> token,
                                                 DirectoryClientOptions options);
  ~DirectoryClient();
  DirectoryClient(const DirectoryClient&) = delete;
  DirectoryClient& operator=(const DirectoryClient&) = delete;

  const std::string& base() const { return base_; }
  // The trusted authorities file of the options; empty for the system's store.
  const std::string& ca_file() const { return options_.ca_file; }
  std::optional<std::string> token() const;
  void set_token(std::optional<std::string> token);

  // One request and its reply, undecoded. Fails only with "calling {path}". The body of a reply
  // outside 2xx has the request's token removed from it.
  boost::asio::awaitable<Result<RawReply>> send(Method method, std::string path,
                                                std::optional<std::string> body);

  // The request routine: one request, its reply decoded as Reply (json::Discarded for a reply
  // that is not used but must still be one JSON value: it is checked, never built as a tree).
  // The body is any record with a JSON form.
  template <class Reply>
  boost::asio::awaitable<Result<Reply>> call(Method method, std::string path) {
    return call_text<Reply>(method, std::move(path), std::nullopt);
  }
  template <class Reply, class Body>
  boost::asio::awaitable<Result<Reply>> call(Method method, std::string path, const Body& body) {
    // Serialised before the coroutine starts: only plain values cross into its frame.
    return call_text<Reply>(method, std::move(path), to_compact_json(body));
  }

  // The fourteen endpoints.
  boost::asio::awaitable<Result<DeviceAuthStarted>> device_auth_start(DeviceAuthStart start);
  // Nothing while the sign-in waits for approval; fails with "missing token", "missing user"
  // or "device auth {status}".
  boost::asio::awaitable<Result<std::optional<DeviceAuthResult>>> device_auth_poll(
      std::string device_code);
  boost::asio::awaitable<Result<void>> sign_out();
  boost::asio::awaitable<Result<MeResponse>> fetch_me();
  boost::asio::awaitable<Result<std::vector<ContactInfo>>> list_contacts();
  boost::asio::awaitable<Result<void>> request_contact(std::string email,
                                                       std::optional<std::string> note);
  boost::asio::awaitable<Result<void>> contact_action(std::string user_id, std::string action);
  boost::asio::awaitable<Result<std::vector<std::string>>> relays();
  boost::asio::awaitable<Result<void>> publish_addr(EndpointAddr addr);
  boost::asio::awaitable<Result<void>> rename_device(std::string name);
  boost::asio::awaitable<Result<void>> remove_device(std::string device_id);
  boost::asio::awaitable<Result<ResolvedDevice>> resolve_device(std::string endpoint_id);
  boost::asio::awaitable<Result<void>> knock(std::string device_id, std::string root_name,
                                             std::uint64_t total_bytes);
  boost::asio::awaitable<Result<void>> report_transfer(TransferReport report);

  struct Transport;  // the HTTP machinery, shared with requests in flight

 private:
  DirectoryClient(std::string base, std::optional<std::string> token,
                  DirectoryClientOptions options);

  template <class Reply>
  boost::asio::awaitable<Result<Reply>> call_text(Method method, std::string path,
                                                  std::optional<std::string> body) {
    auto raw = co_await send(method, path, std::move(body));
    if (!raw) co_return base::fail(std::move(raw.error()));
    co_return finish<Reply>(path, *raw);
  }

  template <class Reply>
  Result<Reply> finish(const std::string& path, const RawReply& raw) const {
    if (raw.status >= 200 && raw.status <= 299) {
      if (raw.too_large) {
        return base::fail(base::Error(fmt::format("reply body larger than {} bytes", max_reply_bytes))
                              .context(fmt::format("decoding response of {}", path)));
      }
      auto decoded = decode<Reply>(raw.body);
      if (!decoded) {
        return base::fail(std::move(decoded.error()).context(
            fmt::format("decoding response of {}", path)));
      }
      return decoded;
    }
    return base::fail(refusal(path, raw));
  }
  base::Error refusal(const std::string& path, const RawReply& raw) const;

  std::string base_;
  DirectoryClientOptions options_;
  mutable std::shared_mutex token_mutex_;
  std::optional<std::string> token_;
  std::shared_ptr<Transport> transport_;
};

}  // namespace zolva::core::directory
