/*
 * Checks the byte form of the transfer messages: exact encodings, integer limits, malformed
 * bodies, text validity, and frames on streams that end, fail or have little room. Messages are
 * decoded both straight from a body and through an in-memory pipe, because the stream path adds a
 * length prefix and error context. One table of worked examples feeds the encode, decode and write
 * tests. Global operator new is replaced for the whole test program, and a scoped watch records
 * the largest request in shared globals, so only one watch may be active at a time. The last tests
 * check the pipe itself, since the stream tests depend on it.
 */
#include "zolva/core/protocol.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/memory_pipe.hpp"
#include "zolva/base/hex.hpp"

// --- Allocation watch -------------------------------------------------------------------------
// Decoding must not size anything by a count or length the peer announces; the largest single
// allocation made while decoding shows whether it does.
namespace {
// Atomic because operator new can be called from any thread, and the pipe tests start two of their
// own.
std::atomic<bool> g_watch_allocations{false};
std::atomic<std::size_t> g_largest_allocation{0};

// Runs inside every operator new, so it must not allocate; doing so would recurse.
void note_allocation(std::size_t n) {
  if (!g_watch_allocations.load(std::memory_order_relaxed)) return;
  std::size_t prev = g_largest_allocation.load(std::memory_order_relaxed);
  // A failed exchange reloads `prev`, so the empty loop ends either when this size is stored or
  // when another thread has recorded one at least as large.
  while (n > prev && !g_largest_allocation.compare_exchange_weak(prev, n)) {
  }
}

// Uses malloc because calling new here would recurse. A request for zero bytes becomes one, since
// malloc(0) may return null while operator new must return a usable pointer or throw.
void* allocate(std::size_t n) {
  note_allocation(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

// Measures from construction to destruction. Create it after the test's own input is built, or
// that input counts as well.
class LargestAllocation {
 public:
  LargestAllocation() {
    // The old maximum is cleared before recording starts, so nothing from an earlier watch carries
    // over.
    g_largest_allocation = 0;
    g_watch_allocations = true;
  }
  ~LargestAllocation() { g_watch_allocations = false; }
  std::size_t bytes() const { return g_largest_allocation.load(); }
};
}  // namespace

// The replacements belong together: memory now comes from malloc, so every matching delete has to
// use free.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
// The compiler may choose the sized forms when it knows the object's size. They need replacing
// too, though free has no use for the size.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zolva::core {
// Failures print the message's encoding, which is what these tests are about.
void PrintTo(const ControlMsg& m, std::ostream* os) { *os << base::to_hex(encode(m)); }
// GoogleTest finds PrintTo through the argument's namespace, so these overloads have to stay in
// zolva::core.
void PrintTo(const ControlReply& m, std::ostream* os) { *os << base::to_hex(encode(m)); }
void PrintTo(const FileHeader& m, std::ostream* os) { *os << base::to_hex(encode(m)); }
void PrintTo(const FileAck& m, std::ostream* os) { *os << base::to_hex(encode(m)); }
void PrintTo(const Manifest& m, std::ostream* os) { *os << base::to_hex(encode(m)); }
}  // namespace zolva::core

namespace {

namespace asio = boost::asio;
using namespace zolva::core;
using zolva::base::Result;
using zolva::test::make_memory_pipe;
using zolva::test::PipeEnd;

using Bytes = std::vector<std::uint8_t>;

// "00 AC 02" -> bytes; spaces are ignored.
Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  auto b = zolva::base::from_hex(digits);
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. Bad hex is
  // reported and the test goes on with empty bytes.
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Ends in a space, as each repeated piece does, so more hex text can be appended directly.
const std::string id11 = repeat("11 ", 16);
TransferId filled_id(std::uint8_t b) {
  TransferId id;
  id.fill(b);
  return id;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs one coroutine to its end on a fresh single-threaded context.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  // An exception from the task is rethrown in the handler and so leaves through ctx.run() into the
  // test. The task must be able to finish on this context alone, because nothing else runs there
  // to wake it.
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  ctx.run();
  return std::move(*out);
}

// A pipe whose writing end has already sent `bytes` and then, optionally, finished.
std::pair<PipeEnd, PipeEnd> pipe_holding(const Bytes& bytes, bool finish) {
  // The buffer holds all of `bytes`, so the write completes although nobody is reading yet. The
  // minimum of one covers an empty input.
  auto pipe = make_memory_pipe(std::max<std::size_t>(bytes.size(), 1));
  auto wrote = run(pipe.first.write(bytes));
  EXPECT_TRUE(wrote.has_value());
  if (finish) pipe.first.finish();
  return pipe;
}

template <class T>
Result<T> read_frame_from(const Bytes& bytes) {
  // `w` has to stay alive during the read, since dropping an end resets the stream. Because it has
  // finished, a frame that is too short gives an error instead of waiting for more.
  auto [w, r] = pipe_holding(bytes, true);
  return run(read_frame<T>(r));
}

using AnyMsg = std::variant<ControlMsg, ControlReply, FileHeader, FileAck>;

Bytes frame_any(const AnyMsg& m) {
  return std::visit([](const auto& v) { return frame(v); }, m);
}

Manifest one_file_manifest() {
  return Manifest{"a", {FileEntry{"a/b", 5, std::nullopt}}, {}, 5};
}

// Continues an offer after its id: root name "a" (01 61), one file (01) with path "a/b" (03 61 2F
// 62), size 5, no mtime (00), no folders (00), total 5, no text (00). These 12 bytes match
// one_file_manifest().
const std::string offer_tail = "01 61 01 03 61 2F 62 05 00 00 05 00";

// `frame_hex` is the complete frame, including the four length bytes in front, most significant
// byte first.
struct WorkedExample {
  const char* name;
  AnyMsg msg;
  std::string frame_hex;
};

const std::vector<WorkedExample>& worked_examples() {
  // The length bytes count only the body. The offer has 1 byte of variant index, 1 of version, 16
  // of id and 12 of tail, which makes 30 or 1E. The offset 300 becomes AC 02: the low seven bits
  // 2C with the continue bit set, then 2.
  static const std::vector<WorkedExample> cases = {
      {"done", ControlMsg{ControlMsg::Done{}}, "00 00 00 01 01"},
      {"pending", ControlReply{ControlReply::Pending{}}, "00 00 00 01 03"},
      {"reject busy", ControlReply{ControlReply::Reject{RejectReason::Busy{}}}, "00 00 00 02 01 04"},
      {"reject other x", ControlReply{ControlReply::Reject{RejectReason::Other{"x"}}},
       "00 00 00 04 01 05 01 78"},
      {"accept one entry", ControlReply{ControlReply::Accept{{ResumeEntry{0, 300, false}}}},
       "00 00 00 06 00 01 00 AC 02 00"},
      {"done ack incomplete", ControlReply{ControlReply::DoneAck{false, {2, 200}}},
       "00 00 00 06 02 00 02 02 C8 01"},
      {"file ack", FileAck{3, true}, "00 00 00 02 03 01"},
      {"file header", FileHeader{filled_id(0x11), 0, 300}, "00 00 00 13" + id11 + "00 AC 02"},
      {"offer", ControlMsg{ControlMsg::Offer{2, filled_id(0x11), one_file_manifest(), std::nullopt}},
       "00 00 00 1E 00 02" + id11 + offer_tail},
  };
  return cases;
}

// --- Worked examples --------------------------------------------------------------------------

TEST(ProtocolFrames, WorkedExamplesEncodeToTheirExactBytes) {
  for (const auto& c : worked_examples()) {
    // Both sides are compared as hex text, so a mismatch prints readable bytes. Passing the
    // expected text through hex() first evens out spaces and letter case.
    EXPECT_EQ(zolva::base::to_hex(frame_any(c.msg)), zolva::base::to_hex(hex(c.frame_hex))) << c.name;
  }
}

TEST(ProtocolFrames, WorkedExamplesDecodeFromBodiesAndFromStreams) {
  for (const auto& c : worked_examples()) {
    const Bytes framed = hex(c.frame_hex);
    // The body starts after the four length bytes.
    const Bytes body(framed.begin() + 4, framed.end());
    // An ASSERT inside the lambda leaves only the lambda, so the remaining examples are still
    // checked after a failure.
    std::visit(
        [&](const auto& want) {
          using T = std::decay_t<decltype(want)>;
          auto from_body = decode<T>(body);
          ASSERT_TRUE(from_body.has_value()) << c.name << ": " << from_body.error().chain();
          EXPECT_EQ(*from_body, want) << c.name;

          auto from_stream = read_frame_from<T>(framed);
          ASSERT_TRUE(from_stream.has_value()) << c.name << ": " << from_stream.error().chain();
          EXPECT_EQ(*from_stream, want) << c.name;
        },
        c.msg);
  }
}

TEST(ProtocolFrames, WriteFrameSendsTheWorkedExampleBytes) {
  for (const auto& c : worked_examples()) {
    // The room is larger than any worked example, so the write completes before anything is read.
    auto [w, r] = make_memory_pipe(1024);
    auto wrote = std::visit([&, &w = w](const auto& m) { return run(write_frame(w, m)); }, c.msg);
    ASSERT_TRUE(wrote.has_value()) << c.name << ": " << wrote.error().chain();
    w.finish();
    // Sized by what is waiting in the pipe, not by the expected frame, so surplus bytes would show
    // up in the comparison.
    Bytes got(r.unread());
    ASSERT_TRUE(run(zolva::base::read_exact(r, got)).has_value());
    EXPECT_EQ(zolva::base::to_hex(got), zolva::base::to_hex(hex(c.frame_hex))) << c.name;
  }
}

TEST(ProtocolFrames, TrailingBytesAfterAMessageAreIgnored) {
  for (const auto& c : worked_examples()) {
    const Bytes framed = hex(c.frame_hex);
    Bytes body(framed.begin() + 4, framed.end());
    // None of these bytes belongs to the message. The decoder has to stop after the last field and
    // not treat the rest as an error.
    body.insert(body.end(), {0x02, 0xFF, 0x00, 0x7F});
    std::visit(
        [&](const auto& want) {
          using T = std::decay_t<decltype(want)>;
          auto got = decode<T>(body);
          ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().chain();
          EXPECT_EQ(*got, want) << c.name;
        },
        c.msg);
  }
}

// --- Integers ---------------------------------------------------------------------------------

TEST(ProtocolIntegers, EncodeInTheShortestForm) {
  struct Case {
    std::uint64_t value;
    std::string varint;
  };
  // Seven bits go into each byte, lowest group first, so 128 is the first value needing two bytes
  // and 16384 the first needing three. The largest 64-bit value fills nine bytes with 63 bits and
  // leaves one bit for the tenth.
  const std::vector<Case> cases = {
      {0, "00"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16384, "80 80 01"},
      {65535, "FF FF 03"},
      {4294967295u, "FF FF FF FF 0F"},
      {18446744073709551615u, "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    // The offset is the last field of a file header, after the id and a one-byte index.
    const Bytes body = encode(FileHeader{filled_id(0), 0, c.value});
    // The offset starts at byte 17, after 16 bytes of id and one byte of index.
    EXPECT_EQ(zolva::base::to_hex(Bytes(body.begin() + 17, body.end())), zolva::base::to_hex(hex(c.varint)))
        << c.value;
    auto back = decode<FileHeader>(body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->offset, c.value);
  }
  // The largest 32-bit index takes five bytes, and the final 00 is the flag.
  EXPECT_EQ(zolva::base::to_hex(encode(FileAck{4294967295u, false})), "ffffffff0f00");
  ControlMsg::Offer offer{65535, filled_id(0x11), one_file_manifest(), std::nullopt};
  EXPECT_EQ(zolva::base::to_hex(encode(ControlMsg{offer})), zolva::base::to_hex(hex("00 FF FF 03" + id11 + offer_tail)));
}

TEST(ProtocolIntegers, DecodingRespectsEachTypesByteAndLastByteLimits) {
  using Extract = std::function<Result<std::uint64_t>(const Bytes&)>;
  // Each extractor reads one integer field out of a whole message, so the width limits are tested
  // as real messages apply them: 16 bits for the version, 32 for the index and 64 for the offset
  // and the total.
  const Extract version = [](const Bytes& b) -> Result<std::uint64_t> {
    ZOLVA_TRY(auto m, decode<ControlMsg>(b));
    return std::get<ControlMsg::Offer>(m).version;
  };
  const Extract ack_index = [](const Bytes& b) -> Result<std::uint64_t> {
    ZOLVA_TRY(auto m, decode<FileAck>(b));
    return m.index;
  };
  const Extract offset = [](const Bytes& b) -> Result<std::uint64_t> {
    ZOLVA_TRY(auto m, decode<FileHeader>(b));
    return m.offset;
  };
  const Extract total = [](const Bytes& b) -> Result<std::uint64_t> {
    ZOLVA_TRY(auto m, decode<Manifest>(b));
    return m.total_bytes;
  };
  // These builders put the integer under test into an otherwise valid body, so a failure can only
  // come from that integer.
  auto offer = [](std::string_view v) { return "00 " + std::string(v) + id11 + offer_tail; };
  auto header = [](std::string_view v) { return id11 + "00 " + std::string(v); };
  auto manifest = [](std::string_view v) { return "00 00 00 " + std::string(v); };

  struct Case {
    const char* what;
    // Refers to one of the extractors above, which outlive the table.
    const Extract& extract;
    std::string body;
    std::optional<std::uint64_t> want;  // nothing: must fail
  };
  // The limit is on the number of bytes and on the bits of the last one. For 16 bits that is three
  // bytes with at most 03 in the last (14 + 2 bits), for 32 bits five bytes ending in at most 0F,
  // for 64 bits ten bytes ending in at most 01. Forms longer than necessary are accepted within
  // that limit, so 82 80 00 reads as 2.
  const std::vector<Case> cases = {
      {"u16 max", version, offer("FF FF 03"), 65535},
      {"u16 third byte 04", version, offer("FF FF 04"), std::nullopt},
      {"u16 third byte continues", version, offer("FF FF 83 00"), std::nullopt},
      {"u16 four bytes", version, offer("80 80 80 00"), std::nullopt},
      {"u16 longer than shortest", version, offer("82 80 00"), 2},
      {"u32 max", ack_index, "FF FF FF FF 0F 01", 4294967295u},
      {"u32 fifth byte 10", ack_index, "FF FF FF FF 10 01", std::nullopt},
      {"u32 six bytes", ack_index, "80 80 80 80 80 00 01", std::nullopt},
      {"u32 longer than shortest", ack_index, "83 80 80 80 00 01", 3},
      {"u64 max", offset, header("FF FF FF FF FF FF FF FF FF 01"), 18446744073709551615u},
      {"u64 tenth byte 02", offset, header("FF FF FF FF FF FF FF FF FF 02"), std::nullopt},
      {"u64 eleven bytes", offset, header("80 80 80 80 80 80 80 80 80 80 00"), std::nullopt},
      {"u64 zero in ten bytes", offset, header("80 80 80 80 80 80 80 80 80 00"), 0},
      {"u64 ends inside", offset, header("FF FF"), std::nullopt},
      {"manifest total max", total, manifest("FF FF FF FF FF FF FF FF FF 01"), 18446744073709551615u},
      {"manifest total tenth byte 7F", total, manifest("FF FF FF FF FF FF FF FF FF 7F"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.extract(hex(c.body));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().chain();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      // The streamed `*got` is evaluated only if the check fails, and in that case a value exists.
      EXPECT_FALSE(got.has_value()) << c.what << " decoded as " << *got;
    }
  }
}

// --- Malformed bodies -------------------------------------------------------------------------

struct BadBody {
  const char* what;
  std::string body;
};

template <class T>
void expect_decoding_frame_error(const std::vector<BadBody>& cases) {
  for (const auto& c : cases) {
    const Bytes body = hex(c.body);
    EXPECT_FALSE(decode<T>(body).has_value()) << c.what;

    // Through a stream the same bodies fail with the outermost context "decoding frame".
    const auto n = static_cast<std::uint32_t>(body.size());
    // Builds the length prefix by hand, most significant byte first, because frame() only takes
    // messages that can be encoded.
    Bytes framed{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    framed.insert(framed.end(), body.begin(), body.end());
    auto got = read_frame_from<T>(framed);
    ASSERT_FALSE(got.has_value()) << c.what;
    // message() gives only the outermost context, so this holds whatever detail the decoder
    // reported underneath.
    EXPECT_EQ(got.error().message(), "decoding frame") << c.what;
  }
}

TEST(ProtocolMalformed, EmptyBodyFailsForEveryType) {
  const std::vector<BadBody> empty = {{"empty", ""}};
  expect_decoding_frame_error<ControlMsg>(empty);
  expect_decoding_frame_error<ControlReply>(empty);
  expect_decoding_frame_error<FileHeader>(empty);
  expect_decoding_frame_error<FileAck>(empty);
  // Manifest gets no stream check here, as in these tests it travels inside an offer and not in a
  // frame of its own.
  EXPECT_FALSE(decode<Manifest>(Bytes{}).has_value());
}

TEST(ProtocolMalformed, UnknownVariantIndices) {
  // Valid indices are 0 for an offer and 1 for done. The second case shows that the index is read
  // as a variable-length integer: 80 01 is 128.
  expect_decoding_frame_error<ControlMsg>({{"ControlMsg 2", "02"}, {"ControlMsg 128", "80 01"}});
  // Replies use 0 to 3 and reject reasons 0 to 5. An unknown reason must fail even when a
  // well-formed text follows, and must not be taken for Other.
  expect_decoding_frame_error<ControlReply>({
      {"ControlReply 4", "04"},
      {"RejectReason 6", "01 06"},
      {"RejectReason 7 with a text", "01 07 01 78"},
      {"index too long for u32", "80 80 80 80 80 01"},
  });
}

TEST(ProtocolMalformed, BoolAndOptionalTagsOtherThanZeroOrOne) {
  // Each body is valid apart from the one flag byte set to 2, so reading any non-zero value as
  // true would make these cases decode.
  expect_decoding_frame_error<ControlReply>({
      {"ResumeEntry complete 2", "00 01 00 AC 02 02"},
      {"DoneAck ok 2", "02 02 00"},
  });
  expect_decoding_frame_error<FileAck>({{"FileAck ok 2", "03 02"}, {"FileAck ok FF", "03 FF"}});
  // The first case breaks the tag after the file size, the second the very last byte of the offer.
  expect_decoding_frame_error<ControlMsg>({
      {"FileEntry mtime tag 2", "00 02" + id11 + "01 61 01 03 61 2F 62 05 02 00 05 00"},
      {"Offer text tag 2", "00 02" + id11 + "01 61 01 03 61 2F 62 05 00 00 05 02"},
  });
}

TEST(ProtocolMalformed, BodyEndingInsideAValue) {
  // Each body stops at a different field, and all bytes before that point are valid. The last case
  // replaces the closing 00 of the tail with 01, which announces a text that never comes.
  expect_decoding_frame_error<ControlMsg>({
      {"offer without version", "00"},
      {"offer with half an id", "00 02 11 11 11 11 11 11 11 11"},
      {"offer ending before text tag", "00 02" + id11 + "01 61 01 03 61 2F 62 05 00 00 05"},
      {"offer ending inside mtime", "00 02" + id11 + "01 61 01 03 61 2F 62 05 01 80"},
      {"offer text tag without text", "00 02" + id11 + offer_tail.substr(0, offer_tail.size() - 2) + "01"},
  });
  // Lists and texts are cut short as well: 02 00 02 02 announces two indices and holds one, and 01
  // 05 05 78 announces five bytes of text and holds one.
  expect_decoding_frame_error<ControlReply>({
      {"accept without count", "00"},
      {"accept entry without complete", "00 01 00 AC 02"},
      {"reject without reason", "01"},
      {"done ack without list", "02 01"},
      {"done ack list short", "02 00 02 02"},
      {"other text longer than body", "01 05 05 78"},
  });
  expect_decoding_frame_error<FileHeader>({{"id only", id11}, {"short id", "11 11"}});
  expect_decoding_frame_error<FileAck>({{"index only", "03"}});
}

TEST(ProtocolMalformed, ListCountsAreNotTrustedForAllocation) {
  // 2^60 elements announced, a handful of bytes present.
  const std::string huge = "80 80 80 80 80 80 80 80 10";
  // 50 million elements: small enough that sizing a vector by it would succeed.
  const std::string large = "80 E1 EB 17";
  // In `huge`, eight bytes of 80 add nothing and the final 10 contributes 16 shifted left by 56
  // bits, which is 2^60. In `large`, the groups 00, 61, 6B and 17 (hex) add up to exactly
  // 50000000.
  struct Case {
    const char* what;
    std::function<bool(const Bytes&)> decodes;
    std::string body;
  };
  auto reply = [](const Bytes& b) { return decode<ControlReply>(b).has_value(); };
  auto manifest = [](const Bytes& b) { return decode<Manifest>(b).has_value(); };
  const std::vector<Case> cases = {
      {"resume entries", reply, "00 " + huge + " 00 00 00 01 00 00"},
      {"incomplete indices", reply, "02 00 " + huge + " 01 02 03"},
      {"manifest files", manifest, "01 61 " + huge + " 01 61 05 00"},
      {"manifest dirs", manifest, "01 61 00 " + huge + " 01 61"},
      {"resume entries, large", reply, "00 " + large + " 00 00 00"},
      {"incomplete indices, large", reply, "02 00 " + large + " 01 02 03"},
      {"manifest files, large", manifest, "01 61 " + large + " 01 61 05 00"},
      {"manifest dirs, large", manifest, "01 61 00 " + large + " 01 61"},
      {"text length", manifest, "FF FF FF FF 0F 61 61"},
  };
  for (const auto& c : cases) {
    // Built before the watch starts, so that only allocations made while decoding are measured.
    const Bytes body = hex(c.body);
    LargestAllocation watch;
    EXPECT_FALSE(c.decodes(body)) << c.what;
    // Leaves room for small allocations such as error texts, while 50 million elements would need
    // at least 50 million bytes. The failed decode alone proves nothing, because a decoder that
    // reserved the memory first would fail here too.
    EXPECT_LT(watch.bytes(), 4096u) << c.what;
  }
}

// --- Text -------------------------------------------------------------------------------------

TEST(ProtocolText, OnlyWellFormedUtf8IsAccepted) {
  struct Case {
    const char* what;
    std::string bytes;  // hex of the text's bytes
    bool valid;
  };
  // The cases sit on both sides of each boundary: ED 9F BF is U+D7FF and valid, ED A0 80 is U+D800
  // and a surrogate. F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80 lies just above
  // it.
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ascii", "68 69", true},
      {"two bytes", "C3 A9", true},
      {"three bytes", "E2 82 AC", true},
      {"four bytes", "F0 9F 98 80", true},
      {"last before surrogates", "ED 9F BF", true},
      {"first after surrogates", "EE 80 80", true},
      {"largest code point", "F4 8F BF BF", true},
      {"nul", "00", true},
      {"overlong nul", "C0 80", false},
      {"overlong two bytes", "C1 BF", false},
      {"overlong three bytes", "E0 80 80", false},
      {"overlong three bytes, highest", "E0 9F BF", false},
      {"overlong four bytes", "F0 80 80 80", false},
      {"overlong four bytes, highest", "F0 8F BF BF", false},
      {"first surrogate", "ED A0 80", false},
      {"last surrogate", "ED BF BF", false},
      {"above largest code point", "F4 90 80 80", false},
      {"lead F5", "F5 80 80 80", false},
      {"byte FF", "FF", false},
      {"lone continuation", "80", false},
      {"truncated two bytes", "C3", false},
      {"truncated three bytes", "E2 82", false},
      {"truncated four bytes", "F0 9F 98", false},
      {"truncated, then ascii", "C3 41", false},
      {"continuation replaced by lead", "E2 C3 A9", false},
  };
  for (const auto& c : cases) {
    const Bytes text = hex(c.bytes);
    // Reject reason text, and each text of a manifest.
    const Bytes len{static_cast<std::uint8_t>(text.size())};
    // 01 05 selects a reject with the reason Other, which is followed by its text.
    const Bytes other = concat(concat(hex("01 05"), len), text);
    // After the root name come no files, no folders and a total of 0.
    const Bytes root = concat(concat(len, text), hex("00 00 00"));
    // An empty root name and one file whose path is the text. The four zeros are its size, no
    // mtime, no folders and the total.
    const Bytes path = concat(concat(concat(hex("00 01"), len), text), hex("00 00 00 00"));
    // An empty root name, no files and one folder named by the text, then a total of 0.
    const Bytes dir = concat(concat(concat(hex("00 00 01"), len), text), hex("00"));
    EXPECT_EQ(decode<ControlReply>(other).has_value(), c.valid) << c.what << " (reject text)";
    EXPECT_EQ(decode<Manifest>(root).has_value(), c.valid) << c.what << " (root name)";
    EXPECT_EQ(decode<Manifest>(path).has_value(), c.valid) << c.what << " (file path)";
    EXPECT_EQ(decode<Manifest>(dir).has_value(), c.valid) << c.what << " (folder)";
    if (c.valid) {
      auto got = decode<ControlReply>(other);
      ASSERT_TRUE(got.has_value());
      const auto& reason = std::get<ControlReply::Reject>(*got).reason;
      // The expected string is built from the byte range, not from a C string, so the case with a
      // zero byte keeps its full length.
      EXPECT_EQ(std::get<RejectReason::Other>(reason).text, std::string(text.begin(), text.end())) << c.what;
    }
  }
}

TEST(ProtocolText, WriteFrameRefusesTextThatPeersCannotDecode) {
  struct Case {
    const char* what;
    AnyMsg msg;
  };
  // Each manifest has one bad text among otherwise good ones, and in the folder list it comes
  // second, so checking just the first entry would not be enough.
  Manifest bad_path = one_file_manifest();
  bad_path.files[0].path = "a/\xFF";
  Manifest bad_dir = one_file_manifest();
  bad_dir.dirs = {"ok", "\xC0\x80"};
  const std::vector<Case> cases = {
      {"reject text", ControlReply{ControlReply::Reject{RejectReason::Other{"\xED\xA0\x80"}}}},
      {"offer text", ControlMsg{ControlMsg::Offer{2, {}, one_file_manifest(), std::string("\xC3")}}},
      {"file path", ControlMsg{ControlMsg::Offer{2, {}, bad_path, std::nullopt}}},
      {"folder", ControlMsg{ControlMsg::Offer{2, {}, bad_dir, std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto [w, r] = make_memory_pipe(1024);
    auto wrote = std::visit([&, &w = w](const auto& m) { return run(write_frame(w, m)); }, c.msg);
    ASSERT_FALSE(wrote.has_value()) << c.what;
    EXPECT_EQ(wrote.error().message(), "encoding frame") << c.what;
    // The text has to be checked before the length goes out. Otherwise the peer would be left
    // waiting for a body that never follows.
    EXPECT_EQ(r.unread(), 0u) << c.what << ": nothing may reach the stream";
  }
}

// --- Round trips ------------------------------------------------------------------------------

TEST(ProtocolRoundTrip, MessagesSurviveEncodeAndDecode) {
  // Mixes names outside ASCII, an mtime of 0 beside a missing one, and the largest size. The file
  // sizes do not add up to the total, and the codec must carry both unchanged without comparing
  // them.
  Manifest rich{"Fotos 2024 ✓",
                {FileEntry{"Fotos 2024 ✓/a.jpg", 0, 0}, FileEntry{"Fotos 2024 ✓/sub/b", 18446744073709551615u, 1700000000},
                 FileEntry{"Fotos 2024 ✓/c", 128, std::nullopt}},
                {"Fotos 2024 ✓", "Fotos 2024 ✓/sub", "Fotos 2024 ✓/empty"},
                18446744073709551615u};
  std::vector<ResumeEntry> resume;
  // 300 entries push the count and the later indices into two bytes, and the shift gives offsets
  // that need many bytes. Every third entry is marked complete.
  for (std::uint32_t i = 0; i < 300; ++i) resume.push_back({i, std::uint64_t{i} << 40, i % 3 == 0});
  // The second offer has a text that is present but empty, which must not come back as a missing
  // one.
  const std::vector<AnyMsg> cases = {
      ControlMsg{ControlMsg::Offer{1, filled_id(0xA5), rich, std::string("für dich")}},
      ControlMsg{ControlMsg::Offer{0, filled_id(0), Manifest{}, std::string()}},
      ControlReply{ControlReply::Accept{}},
      ControlReply{ControlReply::Accept{resume}},
      ControlReply{ControlReply::DoneAck{true, {}}},
      ControlReply{ControlReply::DoneAck{false, {0, 4294967295u}}},
      ControlReply{ControlReply::Reject{RejectReason::NotAuthorized{}}},
      ControlReply{ControlReply::Reject{RejectReason::QuotaExceeded{}}},
      ControlReply{ControlReply::Reject{RejectReason::TooLarge{}}},
      ControlReply{ControlReply::Reject{RejectReason::Declined{}}},
      ControlReply{ControlReply::Reject{RejectReason::Other{""}}},
      ControlReply{ControlReply::Reject{RejectReason::Other{"unsupported protocol version 7"}}},
      FileHeader{filled_id(0xFF), 4294967295u, 18446744073709551615u},
      FileAck{0, false},
  };
  for (const auto& c : cases) {
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          auto got = decode<T>(encode(m));
          ASSERT_TRUE(got.has_value()) << got.error().chain();
          EXPECT_EQ(*got, m);
          auto streamed = read_frame_from<T>(frame(m));
          ASSERT_TRUE(streamed.has_value()) << streamed.error().chain();
          EXPECT_EQ(*streamed, m);
        },
        c);
  }
  // Manifest is not one of the AnyMsg alternatives, so it gets its own round trip.
  auto manifest = decode<Manifest>(encode(rich));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(*manifest, rich);
}

// --- Frames over streams ----------------------------------------------------------------------

TEST(ProtocolStreams, FrameAtTheLimitIsRead) {
  // Done followed by padding: 67108864 bytes of body in all.
  auto [w, r] = make_memory_pipe(256 * 1024);
  // The 64 MiB body is far larger than the pipe's buffer, so writer and reader have to run side by
  // side on one context. Calling run() for one after the other would not work here.
  std::optional<Result<ControlMsg>> got;
  std::optional<Result<void>> wrote;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&, &w = w]() -> asio::awaitable<void> {
        // Only the first byte means anything, as 01 alone is a complete Done message. The rest is
        // filler the decoder ignores but read_frame still has to consume.
        Bytes body(max_frame_len, 0xEE);
        body[0] = 0x01;
        const Bytes len{0x04, 0x00, 0x00, 0x00};
        auto a = co_await w.write(len);
        // The body is written only if the length went through, so `wrote` keeps the first error.
        if (a) a = co_await w.write(body);
        wrote = std::move(a);
      },
      asio::detached);
  asio::co_spawn(
      ctx, [&, &r = r]() -> asio::awaitable<void> { got = co_await read_frame<ControlMsg>(r); }, asio::detached);
  ctx.run();
  ASSERT_TRUE(wrote && wrote->has_value());
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value()) << got->error().chain();
  EXPECT_EQ(**got, ControlMsg{ControlMsg::Done{}});
  EXPECT_EQ(r.total_read(), 4u + max_frame_len);
}

TEST(ProtocolStreams, FrameAboveTheLimitFailsBeforeAnyBodyByteIsRead) {
  // The length is one above the limit: 04 00 00 01 is 67108865. Eight bytes follow, so the counts
  // below can show that the reader left them alone.
  const Bytes framed = concat(hex("04 00 00 01"), hex("01 00 00 00 00 00 00 00"));
  auto [w, r] = pipe_holding(framed, true);
  auto got = run(read_frame<ControlMsg>(r));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "frame of 67108865 bytes exceeds limit");
  EXPECT_EQ(r.total_read(), 4u);
  EXPECT_EQ(r.unread(), 8u);
}

TEST(ProtocolStreams, StreamEndingOrFailingInsideAFrame) {
  struct Case {
    const char* what;
    std::string bytes;
    bool reset;  // reset instead of a clean end
    const char* context;
  };
  // The last case announces 1048576 bytes (00 10 00 00) and delivers 70000, so the stream ends
  // after a good part of the body has been read.
  const std::vector<Case> cases = {
      {"nothing", "", false, "reading frame length"},
      {"two length bytes", "00 00", false, "reading frame length"},
      {"three length bytes, reset", "00 00 00", true, "reading frame length"},
      {"length only", "00 00 00 05", false, "reading frame body"},
      {"inside the body", "00 00 00 05 00 01", false, "reading frame body"},
      {"inside the body, reset", "00 00 00 05 00 01", true, "reading frame body"},
      {"inside a large body", "00 10 00 00" + repeat("00 ", 70000), false, "reading frame body"},
  };
  for (const auto& c : cases) {
    // In the reset cases the writing end stays open, so the reader really waits for more and does
    // not see a clean end.
    auto [w, r] = pipe_holding(hex(c.bytes), !c.reset);
    asio::io_context ctx;
    std::optional<Result<ControlReply>> got;
    asio::co_spawn(
        ctx, [&, &r = r]() -> asio::awaitable<void> { got = co_await read_frame<ControlReply>(r); },
        asio::detached);
    if (c.reset) {
      // Let the reader consume what there is and wait for more, then abort the stream under it.
      ctx.poll();
      EXPECT_FALSE(got.has_value()) << c.what << ": read must still be waiting";
      w.reset();
    }
    ctx.run();
    ASSERT_TRUE(got.has_value()) << c.what;
    ASSERT_FALSE(got->has_value()) << c.what;
    // A clean end and a reset report the same outer context, which names the part of the frame
    // being read and not the cause.
    EXPECT_EQ(got->error().message(), c.context) << c.what;
  }
}

TEST(ProtocolStreams, LargeAnnouncedBodyIsNotAllocatedBeforeItArrives) {
  // A peer announces the largest body and sends ten bytes of it.
  const Bytes framed = concat(hex("04 00 00 00"), Bytes(10, 0x01));
  auto [w, r] = pipe_holding(framed, true);
  // Started after the pipe has been filled, so the pipe's own buffer is not measured.
  LargestAllocation watch;
  auto got = run(read_frame<ControlMsg>(r));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "reading frame body");
  // The announced body would take 64 MiB. A limit of 1 MiB lets the reader grow its buffer in
  // steps but not reserve the announced size.
  EXPECT_LE(watch.bytes(), 1024u * 1024u);
}

// Records each write; fails the write numbered `fail_at` (0-based).
class ScriptedWriter : public zolva::base::ByteWriter {
 public:
  explicit ScriptedWriter(int fail_at) : fail_at_(fail_at) {}
  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> data) override {
    // The number of writes recorded so far is also the number of the current one. A failing write
    // is not recorded, and a `fail_at` of -1 never matches.
    if (static_cast<int>(writes.size()) == fail_at_) co_return zolva::base::fail("stream stopped by peer");
    writes.emplace_back(data.begin(), data.end());
    co_return zolva::base::ok();
  }
  std::vector<Bytes> writes;

 private:
  int fail_at_;
};

TEST(ProtocolStreams, WriteFrameWritesLengthThenBodyAndNamesTheFailedStep) {
  const ControlReply msg = ControlReply::Reject{RejectReason::Busy{}};
  {
    ScriptedWriter out(-1);
    auto wrote = run(write_frame(out, msg));
    ASSERT_TRUE(wrote.has_value());
    // Length and body go out as exactly two writes, which is what lets the cases below make either
    // step fail on its own.
    ASSERT_EQ(out.writes.size(), 2u);
    EXPECT_EQ(out.writes[0], hex("00 00 00 02"));
    EXPECT_EQ(out.writes[1], hex("01 04"));
  }
  struct Case {
    int fail_at;
    const char* context;
  };
  for (const Case& c : {Case{0, "writing frame length"}, Case{1, "writing frame"}}) {
    ScriptedWriter out(c.fail_at);
    auto wrote = run(write_frame(out, msg));
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error().message(), c.context);
    // chain() puts the outer context first and joins it to the cause with ": ".
    EXPECT_EQ(wrote.error().chain(), std::string(c.context) + ": stream stopped by peer");
  }
}

TEST(ProtocolStreams, FramesFollowOneAnotherOnOneStream) {
  // Small buffer: writer and reader take turns; each read takes exactly one frame.
  auto [w, r] = make_memory_pipe(3);
  const std::vector<ControlReply> sent = {
      ControlReply::Pending{}, ControlReply::Accept{{ResumeEntry{1, 2, true}, ResumeEntry{2, 0, false}}},
      ControlReply::DoneAck{true, {}}};
  std::vector<ControlReply> received;
  std::optional<Result<void>> write_result;
  std::optional<zolva::base::Error> read_error;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&, &w = w]() -> asio::awaitable<void> {
        for (const auto& m : sent) {
          auto res = co_await write_frame(w, m);
          if (!res) {
            write_result = std::move(res);
            co_return;
          }
        }
        // Finishing comes only after the last message. The reader's loop has no other way to end
        // than an error, and this provides it.
        w.finish();
        write_result = zolva::base::ok();
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&, &r = r]() -> asio::awaitable<void> {
        while (true) {
          auto m = co_await read_frame<ControlReply>(r);
          if (!m) {
            read_error = m.error();
            co_return;
          }
          received.push_back(std::move(*m));
        }
      },
      asio::detached);
  ctx.run();
  ASSERT_TRUE(write_result && write_result->has_value());
  EXPECT_EQ(received, sent);
  ASSERT_TRUE(read_error.has_value());
  // read_frame has no separate result for a clean end between frames, so callers see it as a
  // failure to read the next length.
  EXPECT_EQ(read_error->message(), "reading frame length");
}

// --- RejectReason -----------------------------------------------------------------------------

TEST(ProtocolRejectReason, DisplayAndJsonForms) {
  struct Case {
    RejectReason reason;
    std::string display;
    std::string json;
  };
  // Reasons without data become plain JSON strings and Other becomes an object holding its text.
  // JSON escapes the quotes in that text, while the display form leaves them alone.
  const std::vector<Case> cases = {
      {RejectReason::NotAuthorized{}, "not authorized", R"("not_authorized")"},
      {RejectReason::QuotaExceeded{}, "quota exceeded", R"("quota_exceeded")"},
      {RejectReason::TooLarge{}, "transfer too large", R"("too_large")"},
      {RejectReason::Declined{}, "declined", R"("declined")"},
      {RejectReason::Busy{}, "peer busy", R"("busy")"},
      {RejectReason::Other{"x"}, "x", R"({"other":"x"})"},
      {RejectReason::Other{"say \"hi\""}, "say \"hi\"", R"({"other":"say \"hi\""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.display(), c.display);
    EXPECT_EQ(fmt::format("rejected: {}", c.reason), "rejected: " + c.display);
    EXPECT_EQ(nlohmann::json(c.reason).dump(), c.json) << c.display;
    // Checked for both JSON types, so the conversion must not be tied to the default one.
    EXPECT_EQ(nlohmann::ordered_json(c.reason).dump(), c.json) << c.display;
  }
}

// --- The in-memory pipe the stream tests (and other suites) stand on --------------------------

TEST(MemoryPipe, WriterWaitsForRoomAndBytesArriveInOrderAcrossThreads) {
  // Writer and reader on separate threads, a buffer far smaller than the data.
  auto [w, r] = make_memory_pipe(1000);
  Bytes data(3 * 1024 * 1024 + 17);
  // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern along the data, so
  // lost or swapped pieces are likely to show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Bytes received;
  std::optional<Result<void>> wrote;
  std::optional<zolva::base::Error> read_failed;
  std::thread writer([&, &w = w] {
    // The closure is a temporary, but it lives until run() returns, so its captures stay valid for
    // the whole coroutine. Each thread gets its own context from run().
    wrote = run([&]() -> asio::awaitable<Result<void>> {
      // Uneven pieces, some larger than the buffer.
      std::size_t at = 0, step = 1;
      while (at < data.size()) {
        std::size_t n = std::min(step, data.size() - at);
        auto res = co_await w.write(std::span(data).subspan(at, n));
        if (!res) co_return res;
        at += n;
        // Gives steps of 1, 4, 13, 40, 121, 364, 1093, 3280, 1655 and so on, never zero and never
        // above 4093, so some writes fit the 1000-byte buffer and others do not.
        step = step * 3 % 4093 + 1;
      }
      w.finish();
      co_return zolva::base::ok();
    }());
  });
  std::thread reader([&, &r = r] {
    run([&]() -> asio::awaitable<bool> {
      std::array<std::uint8_t, 777> buf;
      while (true) {
        auto n = co_await r.read_some(buf);
        if (!n) {
          read_failed = n.error();
          co_return false;
        }
        // A successful read of zero bytes is the clean end, which arrives once the writer has
        // finished and the buffer is empty.
        if (*n == 0) co_return true;
        received.insert(received.end(), buf.begin(), buf.begin() + *n);
      }
    }());
  });
  // Both joins must come before the checks, as the results are plain variables written by the
  // threads.
  writer.join();
  reader.join();
  ASSERT_TRUE(wrote && wrote->has_value());
  ASSERT_FALSE(read_failed.has_value()) << read_failed->chain();
  // Compared inside EXPECT_TRUE so that a mismatch does not print two vectors of 3 MiB.
  EXPECT_TRUE(received == data);
  EXPECT_EQ(r.total_read(), data.size());
}

TEST(MemoryPipe, ResetAndDroppedEndsWakeAndFailTheOtherSide) {
  struct Case {
    const char* what;
    std::function<void(std::optional<PipeEnd>& a, std::optional<PipeEnd>& b)> act;  // after b waits
    bool b_writes;  // b is blocked writing (its buffer is full) instead of reading
    const char* error;
  };
  // `a->reset()` resets the stream, while `a.reset()` empties the optional and so destroys the
  // end. A blocked writer can tell the two apart by the error, but a reader sees "stream reset"
  // for both.
  const std::vector<Case> cases = {
      {"reset by the other end, reader", [](auto& a, auto&) { a->reset(); }, false, "stream reset"},
      {"reset by the other end, writer", [](auto& a, auto&) { a->reset(); }, true, "stream reset"},
      {"reset by itself, reader", [](auto&, auto& b) { b->reset(); }, false, "stream reset"},
      {"other end dropped, reader", [](auto& a, auto&) { a.reset(); }, false, "stream reset"},
      {"other end dropped, writer", [](auto& a, auto&) { a.reset(); }, true, "stream stopped by peer"},
  };
  for (const auto& c : cases) {
    // With four bytes of room, the ten-byte write below fills the buffer and then has to wait.
    auto pipe = make_memory_pipe(4);
    std::optional<PipeEnd> a(std::move(pipe.first));
    std::optional<PipeEnd> b(std::move(pipe.second));
    asio::io_context ctx;
    std::optional<zolva::base::Error> failed;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          if (c.b_writes) {
            const Bytes more(10, 0x55);
            auto res = co_await b->write(more);
            if (!res) failed = res.error();
          } else {
            std::array<std::uint8_t, 8> buf;
            auto res = co_await b->read_some(buf);
            if (!res) failed = res.error();
          }
        },
        asio::detached);
    // Runs `b` up to the point where it blocks, without waiting. The check after it makes sure
    // that the action hits a waiting end and not one that has yet to start.
    ctx.poll();
    ASSERT_FALSE(failed.has_value()) << c.what << ": must be waiting";
    c.act(a, b);
    ctx.run();
    ASSERT_TRUE(failed.has_value()) << c.what;
    EXPECT_EQ(failed->message(), c.error) << c.what;
  }
}

TEST(MemoryPipe, FinishedEndDeliversWhatItWroteThenTheEnd) {
  auto [a, b] = make_memory_pipe(16);
  ASSERT_TRUE(run(a.write(hex("01 02 03"))).has_value());
  a.finish();
  auto again = run(a.write(hex("04")));
  EXPECT_FALSE(again.has_value()) << "write after finish";
  std::array<std::uint8_t, 8> buf{};
  auto n = run(b.read_some(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + *n), hex("01 02 03"));
  // The end is a successful read of zero bytes, not an error, and comes only after the bytes
  // written before it.
  auto end = run(b.read_some(buf));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
  // The other direction is still open.
  ASSERT_TRUE(run(b.write(hex("09"))).has_value());
  // finish() closes one direction only, so `a` can still receive.
  EXPECT_EQ(a.unread(), 1u);
}

}  // namespace
