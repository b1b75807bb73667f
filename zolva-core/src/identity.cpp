#include "zolva/core/identity.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "zolva/base/hex.hpp"
#include "zolva/core/util.hpp"

namespace zolva::core {

namespace {

constexpr std::string_view kKeyFileName = "identity.key";

bool sodium_ready() {
  // Function-local statics are initialised once even when several threads arrive together.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::fail_errno(errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail_errno(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The code point at `at` of well-formed UTF-8 text and the number of bytes it takes.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    cp = cp << 6 | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  }
  return {cp, len};
}

// Characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims white space at both ends of well-formed UTF-8 text.
std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = decode_at(s, 0);
    if (!is_unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(s, start);
    if (!is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

base::Result<std::array<std::uint8_t, 32>> parse_key(std::string_view text) {
  if (!util::is_valid_utf8(text)) {
    return base::fail(base::Error("stream did not contain valid UTF-8",
                                  std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  const std::string_view key = trim_unicode_space(text);
  if (key.size() != 64) return base::fail("identity.key is malformed");
  std::array<std::uint8_t, 32> out{};
  // Byte-wise, so a multi-byte character is simply a pair that is not two hex digits.
  if (!base::from_hex_into(key, out)) return base::fail("invalid digit found in string");
  return out;
}

// Writes the new key so that "identity.key" either does not exist or holds the whole key: the
// text goes to a private temporary file first, reaches the disk, and only then gets its final
// name. link(2) refuses an existing name, so a key file that appeared meanwhile is never
// overwritten.
base::Result<void> write_new_key_file(const std::filesystem::path& dir,
                                      const std::filesystem::path& key_path,
                                      std::string_view text) {
  std::string tmp = (dir / ".identity.key.XXXXXX").string();
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (f.fd < 0) return base::fail_errno(errno);
  auto failed = [&](int err) {
    ::unlink(tmp.c_str());
    return base::fail_errno(err);
  };
  if (::fchmod(f.fd, 0600) != 0) return failed(errno);
  if (!write_all(f.fd, text)) return failed(errno);
  if (::fsync(f.fd) != 0) return failed(errno);
  if (::link(tmp.c_str(), key_path.c_str()) != 0) return failed(errno);
  ::unlink(tmp.c_str());
  // Make the new name itself durable. The key is already complete under its name, so a failure
  // here changes nothing the next start would see.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
  return base::ok();
}

}  // namespace

base::Result<Identity> Identity::load_or_create(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return base::fail(base::Error::from_error_code(ec).context(
        fmt::format("creating {}", util::lossy_utf8(dir.native()))));
  }

  Identity id{dir / kKeyFileName, {}};
  struct stat st{};
  if (::stat(id.path.c_str(), &st) != 0) {
    if (!sodium_ready()) return base::fail("the system's random source could not be initialised");
    randombytes_buf(id.secret_key.data(), id.secret_key.size());
    const std::string text = base::to_hex(id.secret_key);
    auto written = write_new_key_file(dir, id.path, text);
    if (!written) return base::fail(std::move(written.error()));
    return id;
  }

  auto text = read_whole_file(id.path);
  if (!text) return base::fail(std::move(text.error()));
  auto key = parse_key(*text);
  if (!key) return base::fail(std::move(key.error()));
  id.secret_key = *key;
  return id;
}

std::array<std::uint8_t, 32> Identity::public_key() const {
  (void)sodium_ready();
  std::array<std::uint8_t, 32> pk{};
  std::array<unsigned char, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_key.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

std::string Identity::public_key_hex() const { return base::to_hex(public_key()); }

}  // namespace zolva::core
