/*
 * Wraps type-erased executors in Asio strands, either always a new one or only when the executor
 * is not already a recognised strand.
 */
#include "zolva/base/async/strand.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zolva::base {

namespace asio = boost::asio;

// The result shares the underlying executor with `ex` but not its ordering: a strand built on top
// of another strand would still be serialised with it, so known strands are unwrapped first.
asio::any_io_executor fresh_strand(const asio::any_io_executor& ex) {
  using PoolEx = asio::thread_pool::executor_type;
  using IoEx = asio::io_context::executor_type;
  if (const auto* s = ex.target<asio::strand<PoolEx>>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<IoEx>>()) return asio::make_strand(s->get_inner_executor());
  // The inner executor is type-erased here and may itself hold a strand, hence the recursion.
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return fresh_strand(s->get_inner_executor());
  }
  if (const auto* p = ex.target<PoolEx>()) return asio::make_strand(*p);
  if (const auto* p = ex.target<IoEx>()) return asio::make_strand(*p);
  return asio::make_strand(ex);
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  using PoolEx = asio::thread_pool::executor_type;
  using IoEx = asio::io_context::executor_type;
  if (ex.target<asio::strand<PoolEx>>() || ex.target<asio::strand<IoEx>>() ||
      ex.target<asio::strand<asio::any_io_executor>>())
    return ex;
  // This yields a strand over any_io_executor, which the test above recognises, so a second call
  // returns it unchanged.
  return asio::make_strand(ex);
}

}  // namespace zolva::base
