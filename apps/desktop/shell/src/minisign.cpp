/*
 * Parses minisign public keys and checks minisign signatures over data in memory. Text is trimmed,
 * unwrapped from an outer base64 layer if it has one, split into lines and decoded into fixed
 * binary layouts. A signature passes when both the data and the trusted comment check out against
 * the key, and the comment is returned after that. The line views point into the text they were
 * cut from, so the decoded copy must stay alive while they are used.
 */
#include "zolva/shell/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace zolva::shell::minisign {
namespace {

using base::fail;

// Accepts LF and CRLF endings and drops empty lines at the end but keeps those in between:
// "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

base::Result<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Room for the decoded bytes with some to spare: 56 characters give 45, enough for the 42 bytes
  // of a key.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without failing.
  // Comparing that pointer with the end of the text rejects trailing junk and embedded line
  // breaks.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("not valid base64");
  out.resize(len);
  return out;
}

bool init_sodium() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. The static makes the call happen once.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

// Takes a bare key line, a two-line key file, or the base64 of such a file. A bare line starts
// with "RW" because that is how base64 renders the leading bytes 'E' and 'd'.
base::Result<PublicKey> PublicKey::parse(std::string_view text) {
  if (!init_sodium()) return fail("cannot initialise the signature library");
  text = trim(text);
  std::string decoded_file;
  // The base64 of a whole key file: decode once to its two lines.
  if (text.substr(0, 2) != "RW" && text.find("untrusted comment:") == std::string_view::npos) {
    auto bytes = from_base64(text);
    if (!bytes) return fail("the update public key is not valid base64");
    decoded_file.assign(bytes->begin(), bytes->end());
    text = decoded_file;
  }
  std::string_view key_line = text;
  if (text.find("untrusted comment:") != std::string_view::npos) {
    auto ls = lines(text);
    if (ls.size() != 2 || ls[0].substr(0, 18) != "untrusted comment:")
      return fail("the update public key is not a minisign public key");
    key_line = ls[1];
  }
  auto raw = from_base64(trim(key_line));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  if (!raw || raw->size() != 42) return fail("the update public key is not a minisign public key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the update public key is not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

base::Result<Verified> verify(const PublicKey& key, std::string_view signature,
                              std::span<const std::uint8_t> data) {
  if (!init_sodium()) return fail("cannot initialise the signature library");
  signature = trim(signature);
  std::string decoded;
  if (signature.find("untrusted comment:") == std::string_view::npos) {
    auto bytes = from_base64(signature);
    if (!bytes) return fail("the signature is not valid base64");
    decoded.assign(bytes->begin(), bytes->end());
    signature = decoded;
  }
  auto ls = lines(signature);
  // The prefixes are 18 and 17 characters long; the second includes the space, so the comment cut
  // out later starts right at its text.
  if (ls.size() != 4 || ls[0].substr(0, 18) != "untrusted comment:" ||
      ls[2].substr(0, 17) != "trusted comment: ")
    return fail("the signature is not a minisign signature");
  auto sig = from_base64(trim(ls[1]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which is why ed
  // starts at offset 10.
  if (!sig || sig->size() != 74) return fail("the signature is not a minisign signature");
  auto global = from_base64(trim(ls[3]));
  if (!global || global->size() != 64) return fail("the signature's trusted comment is not signed");

  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself.
  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') prehashed = true;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') prehashed = false;
  else return fail("the signature uses an unsupported algorithm");
  // The id is only a label that allows a clearer message; the proof is the signature check below.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return fail("the package was signed with another key");
  const std::uint8_t* ed = sig->data() + 10;

  int bad;
  if (prehashed) {
    std::uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(ed, hash, sizeof hash, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(ed, data.data(), data.size(), key.key.data());
  }
  if (bad) return fail("the package's signature does not match");

  std::string_view comment = ls[2].substr(17);
  // The second signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this signature and keeps one from another package from being put in its place.
  std::vector<std::uint8_t> signed_comment(ed, ed + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()))
    return fail("the signature's trusted comment has been altered");
  return Verified{std::string(comment)};
}

}  // namespace zolva::shell::minisign
