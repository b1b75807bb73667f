// Where time comes from, so code that measures intervals or stamps records can be driven by a
// hand-set clock in tests.
//
//   auto clock = std::make_shared<ManualClock>();
//   auto state = TransferState::create(..., clock);
//   clock->advance(std::chrono::seconds(1));
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace zolva::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // For intervals: never goes backwards.
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  // Wall-clock time, for timestamps shown to people or sent to the directory.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
};

// The machine's own clocks.
class RealClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
};

// One shared instance of the real clock.
inline std::shared_ptr<const Clock> real_clock() {
  static const auto clock = std::make_shared<const RealClock>();
  return clock;
}

// A clock that moves only when told to. Both readings advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point system_start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)))
      : monotonic_(std::chrono::hours(1)), system_(system_start) {}

  std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    std::lock_guard lock(mutex_);
    return system_;
  }

  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    monotonic_ += by;
    system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  // Sets the wall clock alone (for readings before 1970, or jumps); the monotonic reading stays.
  void set_system_now(std::chrono::system_clock::time_point at) {
    std::lock_guard lock(mutex_);
    system_ = at;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point monotonic_;
  std::chrono::system_clock::time_point system_;
};

}  // namespace zolva::core
