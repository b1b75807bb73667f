// Transfers between two node processes that are killed mid-file and started again: the
// transfer resumes under the same id, only the missing bytes travel, and every byte arrives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "node_process.hpp"

namespace zolva::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory of its own for each instance, told apart by process id and counter. Tests declare it
// first, so it is destroyed last, after the nodes that use it have been killed.
class Scratch {
 public:
  Scratch() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() / ("zolva-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Scratch() {
    // The overload with an error code is used because an exception must not leave a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// The seed fixes the content, and random data makes a missing, zeroed or misplaced block show up
// in same_bytes().
void write_random(const fs::path& p, std::size_t size, std::uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 17);
  std::size_t left = size;
  while (left > 0) {
    for (auto& w : block) w = rng();
    // A block is 131072 words of 8 bytes, or 1 MiB; the last write is cut to what is left, so a
    // size of 1000 writes only the first 1000 bytes.
    const auto n = std::min(left, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  // A short read fails the stream and ends the loop, but its bytes are compared first. For a 512
  // MiB file, 512 full reads are followed by one of zero bytes.
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount()) return false;
    if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return true;
}

constexpr std::size_t kBig = 512u * 1024 * 1024;
// Under a tenth of kBig, so some 464 MiB are still to come when the kill is sent and it lands in
// the middle of the file.
constexpr std::uint64_t kKillAfter = 48u * 1024 * 1024;

// The scale of 0.05 turns a session wait of 20 s into 1 s, and the idle time-out of 3000 ms lets
// the surviving node notice a dead peer quickly.
std::vector<std::string> node_args(const fs::path& data, const std::string& policy, std::optional<int> port = {}) {
  std::vector<std::string> a = {"--data", data.string(), "--policy", policy, "--scale", "0.05", "--idle-ms", "3000"};
  if (port) {
    a.push_back("--port");
    a.push_back(std::to_string(*port));
  }
  return a;
}

// The id and the extra condition are captured by copy, because the returned predicate outlives the
// call. The condition runs last, so it may index fields that only progress lines carry; an empty
// one accepts them all.
auto progress_of(const std::string& id, std::function<bool(const Json&)> also = {}) {
  return [id, also](const Json& j) {
    return j.value("type", "") == "transfer_progress" && j.value("id", "") == id && (!also || also(j));
  };
}

auto end_of(const std::string& type, const std::string& id) {
  return [type, id](const Json& j) { return j.value("type", "") == type && j.value("id", "") == id; };
}

bool is_active(const Json& j) { return j["status"]["state"] == "active"; }

TEST(Resume, AfterTheReceiverIsKilledMidFile) {
  Scratch dir;
  write_random(dir / "src/big.bin", kBig, 1);

  // Held by pointer so that the same variable can later hold the restarted process.
  auto receiver = std::make_unique<NodeProcess>(node_args(dir / "rdata", "accept:" + (dir / "dest").string()));
  auto rready = receiver->wait_type("ready");
  ASSERT_TRUE(rready);
  const std::string rid = (*rready)["id"];
  const int port = (*rready)["port"];

  NodeProcess sender(node_args(dir / "sdata", "reject:declined"));
  ASSERT_TRUE(sender.wait_type("ready"));
  sender.command({"send", rid, std::to_string(port), (dir / "src/big.bin").string()});
  auto sent = sender.wait_type("sent");
  ASSERT_TRUE(sent);
  const std::string id = (*sent)["id"];

  // Judged by the receiver's own count, as it is the receiver's file that must be partly written.
  ASSERT_TRUE(receiver->wait_for(progress_of(id, [](const Json& j) { return j["bytes_done"] > kKillAfter; })));
  receiver->kill();
  // kill() returns only after the process has been reaped, so the size can no longer change. The
  // partial data already sits under the final name.
  const auto kept = fs::file_size(dir / "dest/big.bin");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kBig);

  // Started again with the same identity and port: the sender's next attempt finds it.
  receiver = std::make_unique<NodeProcess>(node_args(dir / "rdata", "accept:" + (dir / "dest").string(), port));
  ASSERT_TRUE(receiver->wait_type("ready"));
  // The new process starts with an empty queue, so this is its first progress line and cannot be
  // one from before the kill.
  auto first = receiver->wait_for(progress_of(id));
  ASSERT_TRUE(first);
  EXPECT_GE((*first)["bytes_done"].get<std::uint64_t>(), kept);  // the kept prefix is counted, not sent again
  ASSERT_TRUE(receiver->wait_for(end_of("transfer_completed", id), 120s));
  ASSERT_TRUE(sender.wait_for(end_of("transfer_completed", id), 120s));
  EXPECT_TRUE(same_bytes(dir / "src/big.bin", dir / "dest/big.bin"));
  // Once the transfer is complete, the .zolva-partial entry must be gone from the destination.
  EXPECT_FALSE(fs::exists(dir / "dest/.zolva-partial"));
  EXPECT_FALSE(fs::exists(dir / "dest/big (2).bin"));  // the record kept the name
}

TEST(Resume, AfterTheSenderIsKilledMidFileAndStartedAgain) {
  Scratch dir;
  write_random(dir / "src/big.bin", kBig, 2);
  // A second, tiny file makes this a transfer of several files, of which the big one is
  // interrupted.
  write_random(dir / "src/small.bin", 1000, 3);

  NodeProcess receiver(node_args(dir / "rdata", "accept:" + (dir / "dest").string()));
  auto rready = receiver.wait_type("ready");
  ASSERT_TRUE(rready);
  const std::string rid = (*rready)["id"];
  const std::string port = std::to_string((*rready)["port"].get<int>());

  std::string id;
  {
    // The block ends the first sender before another opens the same data directory.
    NodeProcess sender(node_args(dir / "sdata", "reject:declined"));
    ASSERT_TRUE(sender.wait_type("ready"));
    sender.command({"send", rid, port, (dir / "src/big.bin").string(), (dir / "src/small.bin").string()});
    auto sent = sender.wait_type("sent");
    ASSERT_TRUE(sent);
    id = (*sent)["id"];
    ASSERT_TRUE(receiver.wait_for(progress_of(id, [](const Json& j) { return j["bytes_done"] > kKillAfter; })));
    sender.kill();
  }

  // The same data directory gives the sender its old identity and whatever it stored about the
  // transfer.
  NodeProcess again(node_args(dir / "sdata", "reject:declined"));
  ASSERT_TRUE(again.wait_type("ready"));
  // The peer and the paths are repeated exactly, as the check on the id below depends on it.
  again.command({"send", rid, port, (dir / "src/big.bin").string(), (dir / "src/small.bin").string()});
  auto sent = again.wait_type("sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["id"], id);  // same files, same peer: the same transfer
  // Waits for the active state, so a progress line from an earlier stage is not taken for proof of
  // resuming.
  auto active = again.wait_for(progress_of(id, is_active));
  ASSERT_TRUE(active);
  EXPECT_GT((*active)["bytes_done"].get<std::uint64_t>(), 0u);  // resumed, not started over
  ASSERT_TRUE(again.wait_for(end_of("transfer_completed", id), 120s));
  // The receiver ran throughout, and its queue may still hold progress from before the kill;
  // matching on type and id passes over it.
  ASSERT_TRUE(receiver.wait_for(end_of("transfer_completed", id), 120s));
  EXPECT_TRUE(same_bytes(dir / "src/big.bin", dir / "dest/big.bin"));
  EXPECT_TRUE(same_bytes(dir / "src/small.bin", dir / "dest/small.bin"));
}

}  // namespace
}  // namespace zolva::e2e
