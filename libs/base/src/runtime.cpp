/*
 * Runs two thread pools, one for asynchronous tasks and one for blocking work, and shuts both down
 * together.
 */
#include "zolva/base/async/runtime.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/strand.hpp>

namespace zolva::base {

namespace {
std::size_t default_threads() {
  // hardware_concurrency may report 0, so four is the floor.
  return std::max<std::size_t>(std::thread::hardware_concurrency(), 4);
}
}  // namespace

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : threads_(threads > 0 ? threads : default_threads()),
      tasks_(threads_),
      blocking_(blocking_threads > 0 ? blocking_threads : default_threads()) {}

Runtime::~Runtime() {
  // Stopping first keeps join from waiting for all outstanding work.
  stop();
  join();
}

boost::asio::any_io_executor Runtime::executor() {
  // Each call makes a new strand: work on one runs serially, different ones in parallel.
  return boost::asio::make_strand(tasks_.get_executor());
}

void Runtime::stop() {
  tasks_.stop();
  blocking_.stop();
}

void Runtime::join() {
  tasks_.join();
  blocking_.join();
}

}  // namespace zolva::base
