// Independent tasks each run on a strand of their own: Asio's per-operation cancellation is only
// race-free when a task's operations and the cancellation reaching it are serialized, and a strand
// per task keeps the pool's parallelism across tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace zolva::base {

// A new strand over the thread pool (or I/O context) behind `ex`; when `ex` is itself a strand,
// the new one sits beside it on the same pool rather than inside it.
boost::asio::any_io_executor fresh_strand(const boost::asio::any_io_executor& ex);

// `ex` itself when it is a strand, otherwise a new strand over it: an executor on which handlers
// never run at the same time.
boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex);

}  // namespace zolva::base
