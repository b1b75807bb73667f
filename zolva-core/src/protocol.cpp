// Byte layout of the control messages and the frames that carry them.
#include "zolva/core/protocol.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace zolva::core {

using base::fail;
using base::ok;

namespace {

// --- UTF-8 ------------------------------------------------------------------------------------

// Accepts exactly the well-formed sequences: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated or stray continuation bytes.
bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Every continuation byte has the bit pattern 10xxxxxx.
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // Each branch compares its sequence length with left before it looks at p[1] and beyond, so a
    // sequence cut off at the end of s fails without a read past the end.
    std::size_t left = static_cast<std::size_t>(end - p);
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !cont(p[1]) || !cont(p[2])) return false;
      // The second byte alone decides it: E0 9F BF would give U+07FF, which already fits in two
      // bytes as DF BF.
      if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
      // ED A0 80 would be U+D800, the first surrogate; ED 9F BF is U+D7FF, the last value before
      // that range.
      if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return false;
      // F0 8F BF BF would give U+FFFF, which fits in three bytes.
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      // F4 90 80 80 would be U+110000, one past the last code point.
      if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;  // continuation byte, C0/C1 overlong lead, or F5..FF
    }
  }
  return true;
}

// --- Encoder ----------------------------------------------------------------------------------

class Encoder {
 public:
  // Low seven bits go first, and the high bit of a byte says that another follows. 300 becomes AC
  // 02: 300 & 0x7F is 0x2C, marked 0xAC, then 300 >> 7 is 2. Zero still takes one byte, 00.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void boolean(bool b) { out_.push_back(b ? 1 : 0); }
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // The length is in bytes, not characters. Text that is not UTF-8 is written all the same and
  // leaves a flag that stays set; encode_for_frame turns that flag into an error once the message
  // is complete.
  void text(std::string_view s) {
    if (!bad_text_ && !is_utf8(s)) bad_text_ = true;
    varint(s.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    out_.insert(out_.end(), p, p + s.size());
  }

  // Whether some text written was not UTF-8.
  bool bad_text() const { return bad_text_; }
  // Callable only on an rvalue, because it moves the buffer out of the encoder.
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
  bool bad_text_ = false;
};

// The order of the fields is the format: get_file_entry and walk both read it back in this order,
// so a change here needs the same change in both.
void put(Encoder& e, const FileEntry& f) {
  e.text(f.path);
  e.varint(f.size);
  if (f.mtime) {
    e.boolean(true);
    e.varint(*f.mtime);
  } else {
    e.boolean(false);
  }
}

// Each list is preceded by its count. total_bytes is written as the caller set it and is not
// computed from the files here. get_manifest and walk both mirror this layout.
void put(Encoder& e, const Manifest& m) {
  e.text(m.root_name);
  e.varint(m.files.size());
  for (const auto& f : m.files) put(e, f);
  e.varint(m.dirs.size());
  for (const auto& d : m.dirs) e.text(d);
  e.varint(m.total_bytes);
}

void put(Encoder& e, const RejectReason& r) {
  // The position of the alternative in the variant is its tag on the wire. Reordering the
  // alternatives or inserting one in the middle changes the format and breaks the case numbers in
  // get_reject_reason.
  e.varint(r.index());
  if (const auto* other = std::get_if<RejectReason::Other>(&r)) e.text(other->text);
}

// Done has no fields, so its tag is the whole message. The manifest in an Offer has the same bytes
// as encode(const Manifest&) gives, which is why its byte range in a received offer can be walked
// or decoded by itself.
void put(Encoder& e, const ControlMsg& m) {
  e.varint(m.index());
  if (const auto* offer = std::get_if<ControlMsg::Offer>(&m)) {
    e.varint(offer->version);
    // The id has a fixed size known to both sides, so it goes out without a length.
    e.raw(offer->id);
    put(e, offer->manifest);
    if (offer->text) {
      e.boolean(true);
      e.text(*offer->text);
    } else {
      e.boolean(false);
    }
  }
}

void put(Encoder& e, const ControlReply& r) {
  e.varint(r.index());
  // The alternatives have different fields, so the branches are chosen at compile time. An
  // alternative without a branch, such as Pending, consists of its tag alone.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ControlReply::Accept>) {
          e.varint(v.resume.size());
          for (const auto& entry : v.resume) {
            e.varint(entry.index);
            e.varint(entry.offset);
            e.boolean(entry.complete);
          }
        } else if constexpr (std::is_same_v<V, ControlReply::Reject>) {
          put(e, v.reason);
        } else if constexpr (std::is_same_v<V, ControlReply::DoneAck>) {
          e.boolean(v.ok);
          e.varint(v.incomplete.size());
          for (auto i : v.incomplete) e.varint(i);
        }
      },
      r);
}

// Neither FileHeader nor FileAck starts with a tag: the reader has to know from its place in the
// exchange which of them comes next.
void put(Encoder& e, const FileHeader& h) {
  e.raw(h.id);
  e.varint(h.index);
  e.varint(h.offset);
}

void put(Encoder& e, const FileAck& a) {
  e.varint(a.index);
  e.boolean(a.ok);
}

template <class T>
std::vector<std::uint8_t> encode_body(const T& msg) {
  Encoder e;
  put(e, msg);
  return std::move(e).take();
}

template <class T>
std::vector<std::uint8_t> frame_of(const T& msg) {
  auto body = encode_body(msg);
  auto n = static_cast<std::uint32_t>(body.size());
  // The prefix is big-endian and counts the body without its own four bytes: a body of 300 bytes
  // starts with 00 00 01 2C. write_body writes the same prefix and read_frame_body parses it.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// --- Decoder ----------------------------------------------------------------------------------

class Decoder {
 public:
  // The decoder keeps a view, so the data must outlive both the decoder and the views that
  // text_view returns.
  explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}

  // 7 value bits per byte, least significant group first. `max_bytes` and `last_limit` bound
  // the encoding to the type's width; a longer or larger encoding is malformed.
  Result<std::uint64_t> varint(unsigned max_bytes, std::uint8_t last_limit) {
    std::uint64_t v = 0;
    for (unsigned i = 0;; ++i) {
      if (pos_ == data_.size()) return fail("unexpected end of data");
      std::uint8_t b = data_[pos_++];
      // The last permitted byte may hold only the bits still missing from the type. Every
      // last_limit in use is below 0x80, so a continuation bit in that byte fails as well; the
      // loop therefore ends within max_bytes and the shift never goes past 63.
      if (i + 1 == max_bytes && b > last_limit) return fail("malformed integer");
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
  }
  Result<std::uint16_t> u16() {
    // Two bytes carry 14 bits, which leaves two for the third, hence 0x03: 65535 is FF FF 03, and
    // FF FF 04 is refused.
    ZOLVA_TRY(auto v, varint(3, 0x03));
    return static_cast<std::uint16_t>(v);
  }
  Result<std::uint32_t> u32() {
    // Four bytes carry 28 bits, so the fifth may add four more, at most 0x0F.
    ZOLVA_TRY(auto v, varint(5, 0x0F));
    return static_cast<std::uint32_t>(v);
  }
  // Nine bytes carry 63 bits, so the tenth may add just one.
  Result<std::uint64_t> u64() { return varint(10, 0x01); }

  Result<std::uint8_t> byte() {
    if (pos_ == data_.size()) return fail("unexpected end of data");
    return data_[pos_++];
  }
  Result<bool> boolean() {
    ZOLVA_TRY(auto b, byte());
    // Values other than 0 and 1 are refused rather than taken as true, so a misaligned read tends
    // to show up here.
    if (b > 1) return fail("invalid bool value {}", b);
    return b == 1;
  }
  // The tag of an optional value: true when a value follows.
  Result<bool> option_tag() {
    ZOLVA_TRY(auto b, byte());
    if (b > 1) return fail("invalid option tag {}", b);
    return b == 1;
  }
  Result<std::string> text() {
    ZOLVA_TRY(auto view, text_view());
    return std::string(view);
  }
  // The same text as a view into the data.
  Result<std::string_view> text_view() {
    ZOLVA_TRY(auto len, u64());
    // Compared at the full 64 bits before any narrowing: once len is known to be within the data,
    // the casts below lose nothing and pos_ cannot run past the end.
    if (len > remaining()) return fail("text of {} bytes exceeds the {} bytes left", len, remaining());
    std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<std::size_t>(len));
    pos_ += static_cast<std::size_t>(len);
    if (!is_utf8(s)) return fail("text is not valid UTF-8");
    return s;
  }
  Result<TransferId> transfer_id() {
    TransferId id;
    // copy_n does no bounds check of its own, so the size is tested first.
    if (remaining() < id.size()) return fail("unexpected end of data");
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), id.size(), id.begin());
    pos_ += id.size();
    return id;
  }

  // Lists grow one decoded element at a time: the count comes from the peer and is trusted for
  // nothing but the number of iterations, each of which consumes at least one byte or fails.
  template <class Elem, class Fn>
  Result<std::vector<Elem>> list(Fn&& elem) {
    ZOLVA_TRY(auto count, u64());
    std::vector<Elem> out;
    for (std::uint64_t i = 0; i < count; ++i) {
      ZOLVA_TRY(auto v, elem());
      out.push_back(std::move(v));
    }
    return out;
  }

  // Lets decode_received_offer note where the manifest begins and ends within the body.
  std::size_t pos() const { return pos_; }

 private:
  // pos_ never exceeds the size of the data, because each advance is checked first; the
  // subtraction cannot wrap.
  std::size_t remaining() const { return data_.size() - pos_; }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

Result<FileEntry> get_file_entry(Decoder& d) {
  FileEntry f;
  ZOLVA_TRY(f.path, d.text());
  ZOLVA_TRY(f.size, d.u64());
  // Without the tag's value f.mtime stays empty, which keeps a missing time apart from a time of
  // 0.
  ZOLVA_TRY(bool has_mtime, d.option_tag());
  if (has_mtime) {
    ZOLVA_TRY(f.mtime, d.u64());
  }
  return f;
}

Result<Manifest> get_manifest(Decoder& d) {
  Manifest m;
  ZOLVA_TRY(m.root_name, d.text());
  ZOLVA_TRY(m.files, d.list<FileEntry>([&] { return get_file_entry(d); }));
  ZOLVA_TRY(m.dirs, d.list<std::string>([&] { return d.text(); }));
  ZOLVA_TRY(m.total_bytes, d.u64());
  return m;
}

// Walks a manifest at the decoder's position without building it. With `over_limit`, a list count
// that takes the entries past max_offer_entries stops the walk there and is stored in it.
Result<ManifestOutline> walk(Decoder& d, ManifestVisitor* visitor, std::uint64_t* over_limit) {
  // The reads repeat the layout of get_manifest, with text_view in place of text so that no path
  // is copied.
  ManifestOutline o;
  ZOLVA_TRY(auto root, d.text_view());
  o.root_name = root;
  ZOLVA_TRY(o.files, d.u64());
  // Tested before the loop, so an oversized list costs none of its entries. The early return
  // leaves the decoder inside the manifest, and the caller must not go on reading from there.
  if (over_limit && o.files > max_offer_entries) {
    *over_limit = o.files;
    return o;
  }
  for (std::uint64_t i = 0; i < o.files; ++i) {
    ZOLVA_TRY(auto path, d.text_view());
    ZOLVA_TRY(auto size, d.u64());
    // The time is not reported, but it has to be read: without it the start of the next entry is
    // unknown.
    ZOLVA_TRY(bool has_mtime, d.option_tag());
    if (has_mtime) {
      ZOLVA_TRY(auto mtime, d.u64());
      (void)mtime;
    }
    // The test is made before the addition because unsigned overflow would wrap unnoticed. After a
    // file of 2^64-1 bytes, a further one of 1 byte exceeds the room of 0 and clears the flag. It
    // stays cleared, and size_sum then no longer stands for the total.
    if (o.size_sum_fits && size > std::numeric_limits<std::uint64_t>::max() - o.size_sum) o.size_sum_fits = false;
    if (o.size_sum_fits) o.size_sum += size;
    // The visitor is called as entries are read, so it may already have seen some when a later
    // entry makes the walk fail. The path is a view into the encoded data.
    if (visitor) visitor->file(path, size);
  }
  ZOLVA_TRY(o.dirs, d.u64());
  // With over_limit set, o.files is at most max_offer_entries here, so the subtraction cannot
  // wrap. Adding the two counts in the test could, since o.dirs may be any 64-bit value; for the
  // same reason the stored sum stops at the largest value.
  if (over_limit && o.dirs > max_offer_entries - o.files) {
    *over_limit = o.dirs > std::numeric_limits<std::uint64_t>::max() - o.files ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : o.files + o.dirs;
    return o;
  }
  for (std::uint64_t i = 0; i < o.dirs; ++i) {
    ZOLVA_TRY(auto path, d.text_view());
    if (visitor) visitor->dir(path);
  }
  // This is the total the sender states. It is not compared with size_sum here; the receiving
  // session does that.
  ZOLVA_TRY(o.total_bytes, d.u64());
  return o;
}

Result<RejectReason> get_reject_reason(Decoder& d) {
  ZOLVA_TRY(auto index, d.u32());
  // The case numbers are the variant positions that put writes. An unknown tag has to fail, as
  // nothing tells how many bytes belong to it.
  switch (index) {
    case 0: return RejectReason::NotAuthorized{};
    case 1: return RejectReason::QuotaExceeded{};
    case 2: return RejectReason::TooLarge{};
    case 3: return RejectReason::Declined{};
    case 4: return RejectReason::Busy{};
    case 5: {
      ZOLVA_TRY(auto text, d.text());
      return RejectReason::Other{std::move(text)};
    }
    default: return fail("unknown RejectReason variant {}", index);
  }
}

Result<ControlMsg> get_control_msg(Decoder& d) {
  ZOLVA_TRY(auto index, d.u32());
  switch (index) {
    case 0: {
      ControlMsg::Offer offer;
      // The version is returned as read, and decoding goes on the same way whatever it is; the
      // receiving session decides which versions it supports.
      ZOLVA_TRY(offer.version, d.u16());
      ZOLVA_TRY(offer.id, d.transfer_id());
      ZOLVA_TRY(offer.manifest, get_manifest(d));
      ZOLVA_TRY(bool has_text, d.option_tag());
      if (has_text) {
        ZOLVA_TRY(offer.text, d.text());
      }
      return offer;
    }
    case 1: return ControlMsg::Done{};
    default: return fail("unknown ControlMsg variant {}", index);
  }
}

Result<ResumeEntry> get_resume_entry(Decoder& d) {
  ResumeEntry r;
  ZOLVA_TRY(r.index, d.u32());
  ZOLVA_TRY(r.offset, d.u64());
  ZOLVA_TRY(r.complete, d.boolean());
  return r;
}

Result<ControlReply> get_control_reply(Decoder& d) {
  ZOLVA_TRY(auto index, d.u32());
  // These tags follow the order of the alternatives in ControlReply, as r.index() writes them.
  switch (index) {
    case 0: {
      ZOLVA_TRY(auto resume, d.list<ResumeEntry>([&] { return get_resume_entry(d); }));
      return ControlReply::Accept{std::move(resume)};
    }
    case 1: {
      ZOLVA_TRY(auto reason, get_reject_reason(d));
      return ControlReply::Reject{std::move(reason)};
    }
    case 2: {
      ControlReply::DoneAck ack;
      ZOLVA_TRY(ack.ok, d.boolean());
      ZOLVA_TRY(ack.incomplete, d.list<std::uint32_t>([&] { return d.u32(); }));
      return ack;
    }
    case 3: return ControlReply::Pending{};
    default: return fail("unknown ControlReply variant {}", index);
  }
}

Result<FileHeader> get_file_header(Decoder& d) {
  FileHeader h;
  ZOLVA_TRY(h.id, d.transfer_id());
  ZOLVA_TRY(h.index, d.u32());
  ZOLVA_TRY(h.offset, d.u64());
  return h;
}

Result<FileAck> get_file_ack(Decoder& d) {
  FileAck a;
  ZOLVA_TRY(a.index, d.u32());
  ZOLVA_TRY(a.ok, d.boolean());
  return a;
}

// A new message type needs a branch here, a put overload and an explicit instantiation of decode
// below.
template <class T>
Result<T> get(Decoder& d) {
  if constexpr (std::is_same_v<T, ControlMsg>) return get_control_msg(d);
  else if constexpr (std::is_same_v<T, ControlReply>) return get_control_reply(d);
  else if constexpr (std::is_same_v<T, FileHeader>) return get_file_header(d);
  else if constexpr (std::is_same_v<T, FileAck>) return get_file_ack(d);
  else if constexpr (std::is_same_v<T, Manifest>) return get_manifest(d);
}

// --- Frames -----------------------------------------------------------------------------------

// The body buffer grows as bytes arrive rather than being sized by the announced length: that
// length is the peer's choice, and a peer that announces 64 MiB and then stalls must not make us
// hold 64 MiB.
constexpr std::size_t first_body_chunk = 64 * 1024;

// The whole body is built before anything is written, so a failure of the encoding leaves the
// stream untouched.
Result<std::vector<std::uint8_t>> encode_for_frame(const auto& msg) {
  Encoder e;
  put(e, msg);
  // The flag is looked at once the whole message is encoded, so a single check covers every text
  // in it, nested paths included.
  if (e.bad_text()) return fail(base::Error("text is not valid UTF-8").context("encoding frame"));
  auto body = std::move(e).take();
  // This ensures that the length fits the four-byte prefix; max_frame_len is applied on the
  // reading side, in read_frame_body.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return fail("frame too large");
  return body;
}

// Takes the encoded body by value: the coroutine starts only when awaited, and must not refer to
// a message the caller may have destroyed by then.
boost::asio::awaitable<Result<void>> write_body(base::ByteWriter& out,
                                                Result<std::vector<std::uint8_t>> encoded) {
  // A failed encoding is reported here, when the caller awaits the write, and not at the call of
  // write_frame.
  if (!encoded) co_return fail(std::move(encoded.error()));
  const auto& body = *encoded;
  auto n = static_cast<std::uint32_t>(body.size());
  // Both len and the body live in the coroutine frame, so they stay valid while the writes are
  // suspended. The writer is held by reference and must outlive the operation.
  const std::array<std::uint8_t, 4> len{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  auto wrote_len = co_await out.write(len);
  if (!wrote_len) co_return fail(std::move(wrote_len.error()).context("writing frame length"));
  // If this write fails, the prefix is already out, so another frame on the same stream would be
  // read as part of this body.
  auto wrote_body = co_await out.write(body);
  if (!wrote_body) co_return fail(std::move(wrote_body.error()).context("writing frame"));
  co_return ok();
}

}  // namespace

// --- RejectReason forms -----------------------------------------------------------------------

std::string RejectReason::display() const {
  switch (index()) {
    case 0: return "not authorized";
    case 1: return "quota exceeded";
    case 2: return "transfer too large";
    case 3: return "declined";
    case 4: return "peer busy";
    // Other is the remaining alternative; its own text is what gets shown.
    default: return std::get<Other>(*this).text;
  }
}

namespace {
// A template because json and ordered_json are distinct types. A reason without data becomes a
// plain string such as "busy", while Other becomes an object such as {"other": "disk full"}.
template <class Json>
void reject_reason_to_json(Json& j, const RejectReason& r) {
  static constexpr std::array<const char*, 5> names{"not_authorized", "quota_exceeded", "too_large",
                                                    "declined", "busy"};
  if (const auto* other = std::get_if<RejectReason::Other>(&r)) {
    j = Json::object();
    j["other"] = other->text;
  } else {
    // Other has been dealt with above, so the index is 0 to 4 and within the array. The names must
    // keep the order of the alternatives.
    j = names[r.index()];
  }
}
}  // namespace

// nlohmann::json finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of RejectReason.
void to_json(nlohmann::json& j, const RejectReason& reason) { reject_reason_to_json(j, reason); }
void to_json(nlohmann::ordered_json& j, const RejectReason& reason) { reject_reason_to_json(j, reason); }

// --- Public codec -----------------------------------------------------------------------------

std::vector<std::uint8_t> encode(const ControlMsg& msg) { return encode_body(msg); }
// The encode functions return the bare body, without a length prefix.
std::vector<std::uint8_t> encode(const ControlReply& msg) { return encode_body(msg); }
std::vector<std::uint8_t> encode(const FileHeader& msg) { return encode_body(msg); }
std::vector<std::uint8_t> encode(const FileAck& msg) { return encode_body(msg); }
// A manifest has no frame or write_frame of its own: it travels inside an Offer.
std::vector<std::uint8_t> encode(const Manifest& msg) { return encode_body(msg); }

std::vector<std::uint8_t> frame(const ControlMsg& msg) { return frame_of(msg); }
std::vector<std::uint8_t> frame(const ControlReply& msg) { return frame_of(msg); }
std::vector<std::uint8_t> frame(const FileHeader& msg) { return frame_of(msg); }
std::vector<std::uint8_t> frame(const FileAck& msg) { return frame_of(msg); }

template <class T>
Result<T> decode(std::span<const std::uint8_t> body) {
  // Decoding stops at the end of the message; bytes after it are not examined.
  Decoder d(body);
  return get<T>(d);
}

// The template is defined in this source file, so other files can link only against the types
// instantiated here.
template Result<ControlMsg> decode<ControlMsg>(std::span<const std::uint8_t>);
template Result<ControlReply> decode<ControlReply>(std::span<const std::uint8_t>);
template Result<FileHeader> decode<FileHeader>(std::span<const std::uint8_t>);
template Result<FileAck> decode<FileAck>(std::span<const std::uint8_t>);
template Result<Manifest> decode<Manifest>(std::span<const std::uint8_t>);

// This is an ordinary function that returns a coroutine, so msg is encoded during the call and may
// be gone by the time the result is awaited. As a coroutine itself it would keep only a reference
// to msg. The writer must still live until the write is done.
boost::asio::awaitable<Result<void>> write_frame(base::ByteWriter& out, const ControlMsg& msg) {
  return write_body(out, encode_for_frame(msg));
}
boost::asio::awaitable<Result<void>> write_frame(base::ByteWriter& out, const ControlReply& msg) {
  return write_body(out, encode_for_frame(msg));
}
boost::asio::awaitable<Result<void>> write_frame(base::ByteWriter& out, const FileHeader& msg) {
  return write_body(out, encode_for_frame(msg));
}
boost::asio::awaitable<Result<void>> write_frame(base::ByteWriter& out, const FileAck& msg) {
  return write_body(out, encode_for_frame(msg));
}

Result<std::variant<ReceivedOffer, ControlMsg::Done>> decode_received_offer(std::vector<std::uint8_t> body) {
  using Out = std::variant<ReceivedOffer, ControlMsg::Done>;
  Decoder d(body);
  ZOLVA_TRY(auto index, d.u32());
  // The same tags as in get_control_msg: 0 is Offer, 1 is Done.
  if (index == 1) return Out(ControlMsg::Done{});
  if (index != 0) return fail("unknown ControlMsg variant {}", index);
  ReceivedOffer o;
  ZOLVA_TRY(o.version, d.u16());
  ZOLVA_TRY(o.id, d.transfer_id());
  o.manifest_begin = d.pos();
  // Without a visitor the walk checks the form of the manifest and finds its end. The manifest
  // stays encoded, so an offer can be judged before the cost of building its file list is paid.
  ZOLVA_TRY(auto outline, walk(d, nullptr, &o.entries_over_limit));
  (void)outline;
  // For an offer over the limit this is where the walk stopped, not the end of the manifest, so
  // entries_over_limit has to be checked before the range is used.
  o.manifest_end = d.pos();
  // After a walk that stopped early the next bytes are list entries, not the option tag, so the
  // text is left unread.
  if (o.entries_over_limit == 0) {
    ZOLVA_TRY(bool has_text, d.option_tag());
    if (has_text) {
      // The text is copied into a string of its own and does not depend on the body.
      ZOLVA_TRY(o.text, d.text());
    }
  }
  // Moving the vector keeps its buffer, which the decoder no longer reads.
  o.body = std::move(body);
  return Out(std::move(o));
}

Result<ManifestOutline> walk_manifest(std::span<const std::uint8_t> encoded, ManifestVisitor& visitor) {
  Decoder d(encoded);
  // No entry limit applies here; a caller that wants one must have checked it already, as
  // decode_received_offer does. The views handed to the visitor last as long as the encoded data.
  return walk(d, &visitor, nullptr);
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame_body(base::ByteReader& in) {
  std::array<std::uint8_t, 4> len_bytes{};
  auto got_len = co_await base::read_exact(in, len_bytes);
  if (!got_len) co_return fail(std::move(got_len.error()).context("reading frame length"));
  // The bytes are widened before the shift: a plain uint8_t would be promoted to int, and a top
  // byte of 0x80 or more would reach its sign bit.
  const std::uint32_t n = (std::uint32_t{len_bytes[0]} << 24) | (std::uint32_t{len_bytes[1]} << 16) |
                          (std::uint32_t{len_bytes[2]} << 8) | std::uint32_t{len_bytes[3]};
  // Refused on the prefix alone, before any body memory is allocated.
  if (n > max_frame_len) co_return fail("frame of {} bytes exceeds limit", n);

  // A body of 200000 bytes is read with a buffer of 65536, then 131072, then 200000 bytes. One of
  // up to 65536 bytes takes a single pass.
  std::vector<std::uint8_t> body(std::min<std::size_t>(n, first_body_chunk));
  std::size_t filled = 0;
  while (true) {
    // The span covers just the part not yet filled. It is made anew each time, because resize may
    // have moved the buffer.
    auto got = co_await base::read_exact(in, std::span(body).subspan(filled));
    if (!got) co_return fail(std::move(got.error()).context("reading frame body"));
    filled = body.size();
    if (filled == n) break;
    // Doubling happens only once the current buffer is full, so past the first chunk the buffer is
    // at most twice what has arrived.
    body.resize(std::min<std::size_t>(n, filled * 2));
  }
  co_return body;
}

template <class T>
boost::asio::awaitable<Result<T>> read_frame(base::ByteReader& in) {
  auto body = co_await read_frame_body(in);
  // Passed on without more context, since read_frame_body has already said which part failed.
  if (!body) co_return fail(std::move(body.error()));
  auto msg = decode<T>(*body);
  if (!msg) co_return fail(std::move(msg.error()).context("decoding frame"));
  co_return std::move(*msg);
}

// Manifest is absent from this list, although decode supports it, because it is never a frame by
// itself.
template boost::asio::awaitable<Result<ControlMsg>> read_frame<ControlMsg>(base::ByteReader&);
template boost::asio::awaitable<Result<ControlReply>> read_frame<ControlReply>(base::ByteReader&);
template boost::asio::awaitable<Result<FileHeader>> read_frame<FileHeader>(base::ByteReader&);
template boost::asio::awaitable<Result<FileAck>> read_frame<FileAck>(base::ByteReader&);

}  // namespace zolva::core
