#include "zolva/core/directory/client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "zolva/base/async/oneshot.hpp"
#include "zolva/core/util.hpp"

namespace zolva::core::directory {

namespace asio = boost::asio;

std::string_view method_name(Method m) {
  switch (m) {
    case Method::get: return "GET";
    case Method::post: return "POST";
    case Method::del: return "DELETE";
  }
  // Reached only by a value outside the enumeration, since the switch returns for every named
  // method.
  return "GET";
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // A segment that is a dot segment would move the request to another path ("/api/devices/.."
  // is "/api/"); its dots are written encoded, which no server resolves.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
  }
  return out;
}

namespace {

// A header value may not hold control bytes other than tab: they would end the header line
// or split the request.
bool valid_header_value(std::string_view v) {
  for (char ch : v) {
    // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8
    // text is accepted.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

using Outcome = Result<RawReply>;

// Every occurrence of the secret in `text` replaced by a marker.
void redact(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  constexpr std::string_view marker = "[token]";
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + marker.size())) {
    text.replace(at, secret.size(), marker);
  }
}

}  // namespace

// One curl multi handle driven by its own thread: requests in flight share its connection
// cache, and none of them ties up a thread of the run time while it waits.
struct DirectoryClient::Transport {
  struct Request {
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    curl_slist* headers = nullptr;
    std::string body;
    std::string reply;
    long header_status = 0;
    bool headers_done = false;
    bool too_large = false;
    std::string token;  // the one the request carries, kept out of what it gives back
    char errbuf[CURL_ERROR_SIZE] = {};
    // The outcome is kept by the one-shot whether or not the caller is waiting at that moment:
    // a caller whose wait was just cancelled (the loser of a race) must still find it when it
    // waits again for the worker to let go. Asio's own channel loses a value sent in that gap.
    base::OneShotSender<Outcome> done;

    // Exactly once per request, from the worker thread.
    void complete(Outcome o) { done.send(std::move(o)); }

    // The easy handle goes first because it still refers to the URL, the header list and the
    // buffers. The null checks matter because send can give up at any stage of setting the request
    // up.
    ~Request() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (url != nullptr) curl_url_cleanup(url);
      if (headers != nullptr) curl_slist_free_all(headers);
    }
  };

  Transport() {
    // libcurl's global set-up must run once before its handles are used, even when several clients
    // are created at the same time.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi = curl_multi_init();
    // Started last, because run uses multi and the other members at once.
    worker = std::thread([this] { run(); });
  }

  ~Transport() {
    {
      // The flag is set under the mutex because run reads it there. The wake-up then ends a poll
      // that could otherwise last up to a second, and the join makes active accessible from this
      // thread.
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    worker.join();
    // Handles must leave the multi handle before either is cleaned up. Both loops answer their
    // requests so that no caller keeps waiting; a request still listed in aborted is also in
    // active or incoming, or has been answered already.
    for (auto& [easy, req] : active) {
      curl_multi_remove_handle(multi, easy);
      req->complete(base::fail("directory client closed"));
    }
    active.clear();
    for (auto& req : incoming) {
      req->complete(base::fail("directory client closed"));
    }
    curl_multi_cleanup(multi);
  }

  // The request must be fully set up, its done sender included, because the worker may start and
  // finish it before this returns. The wake-up comes after the push; curl remembers one that
  // arrives between polls, so it is not lost.
  void submit(std::shared_ptr<Request> req) {
    {
      std::lock_guard lock(mutex);
      incoming.push_back(std::move(req));
    }
    curl_multi_wakeup(multi);
  }

  // Only asks for the release: the worker removes the handle on its next round and answers
  // "cancelled". If the request has finished by then, its earlier outcome stands and nothing more
  // is sent.
  void abort(std::shared_ptr<Request> req) {
    {
      std::lock_guard lock(mutex);
      aborted.push_back(std::move(req));
    }
    curl_multi_wakeup(multi);
  }

  // A body past the cap ends the transfer (a short count makes curl fail the request): a
  // service that streams without end must not fill the memory.
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* req = static_cast<Request*>(user);
    if (size * n > max_reply_bytes - req->reply.size()) {
      req->too_large = true;
      req->reply.clear();
      req->reply.shrink_to_fit();
      return 0;
    }
    req->reply.append(data, size * n);
    return size * n;
  }

  // Tells the end of the final header block from informational (1xx) replies.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* req = static_cast<Request*>(user);
    std::string_view line(data, size * n);
    // A status line opens a new block and resets headers_done. "HTTP/1.1 204 No Content" is read
    // from after the first space up to the next non-digit, giving 204; a line without a number
    // gives 0.
    if (line.starts_with("HTTP/")) {
      auto sp = line.find(' ');
      long code = 0;
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
      }
      req->header_status = code;
      req->headers_done = false;
    } else if (line == "\r\n" || line == "\n") {
      // The blank line after a 100 reply leaves the flag false, so a transfer that dies while
      // waiting for the real reply counts as failed.
      if (req->header_status >= 200) req->headers_done = true;
    }
    return size * n;
  }

  void finish(CURL* easy, CURLcode result) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    auto req = it->second;
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    Outcome outcome;
    if ((req->too_large || result == CURLE_FILESIZE_EXCEEDED) && status != 0) {
      outcome = RawReply{status, std::string(), true};
    } else if (result == CURLE_OK) {
      RawReply raw{status, util::lossy_utf8(req->reply)};
      if (status < 200 || status > 299) redact(raw.body, req->token);
      outcome = std::move(raw);
    } else if (req->headers_done && status != 0) {
      // The status arrived but the body did not: read as empty text.
      outcome = RawReply{status, std::string()};
    } else {
      std::string text = curl_easy_strerror(result);
      if (req->errbuf[0] != '\0') text = fmt::format("{} ({})", text, req->errbuf);
      outcome = base::fail(base::Error(std::move(text)));
    }
    req->complete(std::move(outcome));
  }

  // Each round takes the queued work, advances the transfers, collects finished ones and sleeps
  // until there is more to do. The mutex is held only for the swaps, so submit and abort do not
  // wait for network work.
  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Request>> fresh;
      std::vector<std::shared_ptr<Request>> gone;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        fresh.swap(incoming);
        gone.swap(aborted);
      }
      // New requests are added before aborts are looked at. A request submitted and aborted within
      // one round is thus found in active and answered; the other order would skip the abort and
      // let it run on.
      for (auto& req : fresh) {
        if (curl_multi_add_handle(multi, req->easy) != CURLM_OK) {
          req->complete(base::fail("could not start the request"));
          continue;
        }
        active.emplace(req->easy, std::move(req));
      }
      for (auto& req : gone) {
        auto it = active.find(req->easy);
        if (it != active.end() && it->second == req) {
          curl_multi_remove_handle(multi, req->easy);
          active.erase(it);
          req->complete(base::fail("cancelled"));
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        // Handle and result are copied into the arguments before finish removes the handle, which
        // invalidates msg.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // Returns early on socket activity, a curl timer or curl_multi_wakeup; 1000 ms is the
      // longest sleep.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi = nullptr;
  std::thread worker;
  std::mutex mutex;
  bool stopping = false;
  std::deque<std::shared_ptr<Request>> incoming;
  std::vector<std::shared_ptr<Request>> aborted;
  std::unordered_map<CURL*, std::shared_ptr<Request>> active;  // worker thread only
};

std::shared_ptr<DirectoryClient> DirectoryClient::create(std::string_view base,
                                                         std::optional<std::string> token,
                                                         std::chrono::milliseconds timeout) {
  DirectoryClientOptions options;
  options.timeout = timeout;
  return create(base, std::move(token), std::move(options));
}

std::shared_ptr<DirectoryClient> DirectoryClient::create(std::string_view base,
                                                         std::optional<std::string> token,
                                                         DirectoryClientOptions options) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::shared_ptr<DirectoryClient>(
      new DirectoryClient(std::string(base), std::move(token), std::move(options)));
}

DirectoryClient::DirectoryClient(std::string base, std::optional<std::string> token,
                                 DirectoryClientOptions options)
    : base_(std::move(base)),
      options_(std::move(options)),
      token_(std::move(token)),
      transport_(std::make_shared<Transport>()) {}

DirectoryClient::~DirectoryClient() = default;

// Returns a copy, so the caller holds no lock while using it and a concurrent set_token cannot
// change it underneath.
std::optional<std::string> DirectoryClient::token() const {
  std::shared_lock lock(token_mutex_);
  return token_;
}

// Takes effect for requests built afterwards; those already submitted keep the header they were
// given.
void DirectoryClient::set_token(std::optional<std::string> token) {
  std::unique_lock lock(token_mutex_);
  token_ = std::move(token);
}

asio::awaitable<Result<RawReply>> DirectoryClient::send(Method method, std::string path,
                                                        std::optional<std::string> body) {
  auto transport = transport_;
  auto calling = [&path](base::Error e) {
    return base::fail(std::move(e).context(fmt::format("calling {}", path)));
  };

  auto req = std::make_shared<Transport::Request>();
  req->url = curl_url();
  req->easy = curl_easy_init();
  if (req->url == nullptr || req->easy == nullptr) co_return calling(base::Error("out of memory"));

  std::string address = base_ + path;
  // The path goes out as given: ids are encoded so that nothing in them is a dot segment.
  if (auto rc = curl_url_set(req->url, CURLUPART_URL, address.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    co_return calling(base::Error(fmt::format("invalid address: {}", curl_url_strerror(rc))));
  }

  if (auto token = this->token()) {
    if (!valid_header_value(*token)) {
      co_return calling(base::Error("the token is not a valid header value"));
    }
    // The header text holds the secret; curl copies it, and the list is freed with the request.
    req->headers = curl_slist_append(req->headers, ("Authorization: Bearer " + *token).c_str());
    req->token = std::move(*token);
  }

  CURL* e = req->easy;
  curl_easy_setopt(e, CURLOPT_CURLU, req->url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_bytes));
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, req->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transport::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, req.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transport::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, req.get());
  switch (method) {
    case Method::get: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
    case Method::post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
    case Method::del: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  if (body) {
    req->body = std::move(*body);
    req->headers = curl_slist_append(req->headers, "Content-Type: application/json");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req->body.size()));
  } else if (method == Method::post) {
    // A bodiless POST still gets curl's form content type unless it is removed.
    req->headers = curl_slist_append(req->headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  }
  if (req->headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, req->headers);

  auto [tx, rx] = base::make_oneshot<Outcome>();
  req->done = std::move(tx);
  transport->submit(req);

  std::optional<Outcome> outcome;
  bool cancelled = false;
  try {
    outcome = co_await rx.receive();
  } catch (const boost::system::system_error& err) {
    if (err.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  if (cancelled) {
    // Take the request back and wait, uncancellably, for the worker to let go of it, so the
    // connection is out of curl's hands before the caller moves on.
    transport->abort(req);
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto released = co_await rx.receive();
    (void)released;
    co_return calling(base::Error("cancelled"));
  }
  // Nothing: the request was dropped unanswered, which only a closing transport does.
  if (!outcome) co_return calling(base::Error("directory client closed"));
  if (!*outcome) co_return calling(std::move(outcome->error()));
  co_return std::move(**outcome);
}

base::Error DirectoryClient::refusal(const std::string& path, const RawReply& raw) const {
  std::string message = raw.body;
  if (auto api = decode<ApiError>(raw.body)) message = api->error;
  // The body had the request's token removed; the token stored now may be another one.
  if (auto current = token()) redact(message, *current);
  return base::Error(fmt::format("{} {}: {}", raw.status, path, message));
}

// --- Endpoints --------------------------------------------------------------------------------

namespace {
// Drops the reply's value but keeps its error, for calls where success alone matters.
template <class T>
Result<void> discard(Result<T> r) {
  if (!r) return base::fail(std::move(r.error()));
  return base::ok();
}
}  // namespace

asio::awaitable<Result<DeviceAuthStarted>> DirectoryClient::device_auth_start(
    DeviceAuthStart start) {
  co_return co_await call<DeviceAuthStarted>(Method::post, "/api/auth/device/start", start);
}

// One poll, without waiting or repeating. "pending" is a success holding no value, so the caller
// can ask again; "approved" yields the result; any other status is an error that names it.
asio::awaitable<Result<std::optional<DeviceAuthResult>>> DirectoryClient::device_auth_poll(
    std::string device_code) {
  const DeviceCodeBody body{std::move(device_code)};
  auto poll = co_await call<Poll>(Method::post, "/api/auth/device/poll", body);
  if (!poll) co_return base::fail(std::move(poll.error()));
  if (poll->status == "pending") co_return std::optional<DeviceAuthResult>();
  if (poll->status == "approved") {
    // Token and user are required once approved, while a missing device_id is tolerated.
    if (!poll->token) co_return base::fail("missing token");
    if (!poll->user) co_return base::fail("missing user");
    co_return std::optional<DeviceAuthResult>(DeviceAuthResult{
        std::move(*poll->token), std::move(*poll->user), poll->device_id.value_or("")});
  }
  co_return base::fail("device auth {}", poll->status);
}

asio::awaitable<Result<void>> DirectoryClient::sign_out() {
  co_return discard(co_await call<json::Discarded>(Method::post, "/api/auth/logout"));
}

asio::awaitable<Result<MeResponse>> DirectoryClient::fetch_me() {
  co_return co_await call<MeResponse>(Method::get, "/api/me");
}

asio::awaitable<Result<std::vector<ContactInfo>>> DirectoryClient::list_contacts() {
  auto r = co_await call<ContactsResponse>(Method::get, "/api/contacts");
  if (!r) co_return base::fail(std::move(r.error()));
  co_return std::move(r->contacts);
}

asio::awaitable<Result<void>> DirectoryClient::request_contact(std::string email,
                                                               std::optional<std::string> note) {
  const ContactRequestBody body{std::move(email), std::move(note)};
  co_return discard(co_await call<json::Discarded>(Method::post, "/api/contacts/request", body));
}

asio::awaitable<Result<void>> DirectoryClient::contact_action(std::string user_id,
                                                              std::string action) {
  std::string path = fmt::format("/api/contacts/{}/{}", encode_path_segment(user_id),
                                 encode_path_segment(action));
  co_return discard(co_await call<json::Discarded>(Method::post, std::move(path)));
}

asio::awaitable<Result<std::vector<std::string>>> DirectoryClient::relays() {
  auto r = co_await call<R>(Method::get, "/api/relays");
  if (!r) co_return base::fail(std::move(r.error()));
  co_return std::move(r->relays);
}

asio::awaitable<Result<void>> DirectoryClient::publish_addr(EndpointAddr addr) {
  const PublishAddrBody body{std::move(addr)};
  co_return discard(co_await call<json::Discarded>(Method::post, "/api/devices/addr", body));
}

asio::awaitable<Result<void>> DirectoryClient::rename_device(std::string name) {
  const RenameDeviceBody body{std::move(name)};
  co_return discard(co_await call<json::Discarded>(Method::post, "/api/devices/rename", body));
}

asio::awaitable<Result<void>> DirectoryClient::remove_device(std::string device_id) {
  co_return discard(co_await call<json::Discarded>(
      Method::del, fmt::format("/api/devices/{}", encode_path_segment(device_id))));
}

asio::awaitable<Result<ResolvedDevice>> DirectoryClient::resolve_device(std::string endpoint_id) {
  co_return co_await call<ResolvedDevice>(
      Method::get, fmt::format("/api/devices/{}/resolve", encode_path_segment(endpoint_id)));
}

asio::awaitable<Result<void>> DirectoryClient::knock(std::string device_id, std::string root_name,
                                                     std::uint64_t total_bytes) {
  const KnockBody body{std::move(device_id), std::move(root_name), total_bytes};
  co_return discard(co_await call<json::Discarded>(Method::post, "/api/transfers/knock", body));
}

asio::awaitable<Result<void>> DirectoryClient::report_transfer(TransferReport report) {
  co_return discard(co_await call<json::Discarded>(Method::post, "/api/transfers/report", report));
}

}  // namespace zolva::core::directory
