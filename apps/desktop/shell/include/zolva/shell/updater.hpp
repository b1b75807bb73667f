// The updater: reads the update feed over HTTPS (libcurl, TLS always verified), finds whether a
// newer version exists, downloads this build's package, checks its minisign signature against the
// build-time key, and installs it. The package of this Linux build is the program file itself:
// installing writes it beside the running program, syncs, makes it executable and renames it over
// the old file, so a failure leaves the old program whole. No downloaded byte is run unverified.
//
// Feed: {"version" (or "name"): semver, "notes"?, "pub_date"?, "platforms"?: {TARGET: {"url",
// "signature"}}, "url"?, "signature"?}; the entry of this build's target wins over the top-level
// pair. "signature" is the base64 of the package's minisign signature file.
//
// Every operation blocks (network, disk): call from a worker thread, never the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zolva/base/error.hpp"
#include "zolva/shell/minisign.hpp"
#include "zolva/shell/semver.hpp"

namespace zolva::shell {

using base::Result;

// This build's key in the feed's "platforms": "linux-" followed by the machine ("x86_64",
// "aarch64", ...).
std::string updater_target();

// The program file this process runs, resolved once at first use (call it early: after the file
// is replaced the kernel reports it as deleted).
std::filesystem::path current_program();

struct UpdaterConfig {
  std::string endpoint;        // https:// address of the feed
  std::string public_key;      // minisign public key (see minisign::PublicKey::parse)
  std::string current_version;
  std::string target = updater_target();
  // Extra trust for the feed and package hosts: a PEM file of CA certificates used instead of the
  // system's (tests, private servers). Verification is never turned off.
  std::string ca_file;
  // Where install() puts the package; empty: current_program().
  std::filesystem::path install_path;
  std::chrono::seconds timeout{120};
  std::size_t max_feed_bytes = 1 << 20;
  std::size_t max_package_bytes = std::size_t{512} << 20;
};

// A found update: what the feed says of the newer version.
struct UpdateHandle {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

class Updater {
 public:
  // Fails for a missing or non-https endpoint, an unreadable key or a bad current version.
  static Result<Updater> create(UpdaterConfig config);

  // Fetches the feed: an update when its version is newer than current_version, else nullopt.
  // Fails for an unreachable or invalid feed, or one without a package for this target.
  Result<std::optional<UpdateHandle>> check() const;
  // Downloads the package and verifies its signature; answers the verified bytes.
  Result<std::vector<std::uint8_t>> download(const UpdateHandle& update) const;
  // Replaces the program file with verified package bytes (see the top of this file).
  Result<void> install(const UpdateHandle& update, const std::vector<std::uint8_t>& bytes) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, minisign::PublicKey key, Version current)
      : config_(std::move(config)), key_(key), current_(std::move(current)) {}
  UpdaterConfig config_;
  minisign::PublicKey key_;
  Version current_;
};

// Writes `bytes` as `target` atomically: a temporary file in the same folder, synced, given
// `mode`, renamed over `target`, the folder synced. Nothing is left behind on failure.
Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     const std::vector<std::uint8_t>& bytes, unsigned mode);

}  // namespace zolva::shell
