// Waiting for state that lives on the endpoint's strand.
//
// Every connection and stream of an endpoint is driven from one strand, so their state needs no
// locks. An operation of a user task (a read, a write, an accept) posts an attempt to the strand;
// the attempt either finishes the operation or names the WaitList to park in, and is run again
// when that list is woken. The operation completes on the task's own executor and honours Asio's
// cancellation like the waits of libs/base: a cancelled wait throws
// boost::system::system_error with operation_aborted, so it can lose a race (`||`) or be aborted
// with its task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zolva/base/error.hpp"

namespace zolva::net::detail {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;

// Parked attempts; strand-only.
class WaitList {
 public:
  std::uint64_t park(std::function<void()> retry) {
    auto id = next_++;
    entries_.emplace_back(id, std::move(retry));
    return id;
  }
  void unpark(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == id) {
        entries_.erase(it);
        return;
      }
  }
  // Runs every parked attempt once; an attempt that still cannot finish parks again.
  void wake_all() {
    if (entries_.empty()) return;
    auto taken = std::move(entries_);
    entries_.clear();
    for (auto& e : taken) e.second();
  }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::uint64_t, std::function<void()>>> entries_;
  std::uint64_t next_ = 1;
};

template <class T>
using Attempt = std::function<std::variant<base::Result<T>, WaitList*>()>;

template <class T, class Handler>
class StrandOp : public std::enable_shared_from_this<StrandOp<T, Handler>> {
 public:
  StrandOp(Strand strand, Attempt<T> attempt, Handler h)
      : strand_(std::move(strand)),
        attempt_(std::move(attempt)),
        handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_, strand_),
                           asio::execution::outstanding_work.tracked)) {}

  void start() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      std::weak_ptr<StrandOp> weak = this->shared_from_this();
      slot.assign([weak, strand = strand_](asio::cancellation_type) {
        if (auto self = weak.lock())
          asio::post(strand, [self] { self->cancel(); });
      });
    }
    asio::post(strand_, [self = this->shared_from_this()] { self->run(); });
  }

 private:
  void run() {
    if (done_) return;
    auto r = attempt_();
    if (auto* wl = std::get_if<WaitList*>(&r)) {
      parked_ = *wl;
      park_id_ = parked_->park([self = this->shared_from_this()] {
        self->parked_ = nullptr;
        self->run();
      });
      return;
    }
    complete({}, std::move(std::get<0>(r)));
  }

  void cancel() {
    if (done_) return;
    if (parked_) {
      parked_->unpark(park_id_);
      parked_ = nullptr;
    }
    complete(asio::error::operation_aborted, base::fail("operation cancelled"));
  }

  void complete(boost::system::error_code ec, base::Result<T> r) {
    done_ = true;
    attempt_ = nullptr;  // releases what the attempt holds
    auto done = [h = std::move(handler_), ec, r = std::move(r)]() mutable { std::move(h)(ec, std::move(r)); };
    // The caller's executor travels inside the completion: no copy of it is left on this thread,
    // where it would be released after the caller may already have let its run time go.
    asio::post(asio::bind_executor(std::move(work_), std::move(done)));
  }

  Strand strand_;
  Attempt<T> attempt_;
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler, Strand>>(),
                        asio::execution::outstanding_work.tracked)) work_;
  WaitList* parked_ = nullptr;
  std::uint64_t park_id_ = 0;
  bool done_ = false;
};

// Runs `attempt` on `strand` until it produces a result. Deliberately not a coroutine: the
// arguments travel into the operation as plain values.
template <class T>
asio::awaitable<base::Result<T>> on_strand(Strand strand, Attempt<T> attempt) {
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(boost::system::error_code, base::Result<T>)>(
      [](auto handler, Strand st, Attempt<T> at) {
        using H = decltype(handler);
        auto op = std::make_shared<StrandOp<T, H>>(std::move(st), std::move(at), std::move(handler));
        op->start();
      },
      asio::use_awaitable, std::move(strand), std::move(attempt));
}

}  // namespace zolva::net::detail
