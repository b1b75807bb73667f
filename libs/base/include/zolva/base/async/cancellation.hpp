// CancellationToken: a signal that fires once and stays fired. Copies share the same signal.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "zolva/base/detail/waiter.hpp"

namespace zolva::base {

class CancellationToken {
 public:
  CancellationToken();

  // Fires the token: every current and future `cancelled()` completes. Later calls do nothing.
  void cancel() const;
  // Cheap (one atomic load); safe to poll in tight loops.
  bool is_cancelled() const;
  // Completes once the token has fired (at once if it already has). A cancelled wait throws
  // boost::system::system_error with asio::error::operation_aborted.
  boost::asio::awaitable<void> cancelled() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zolva::base
