// Racing and joining tasks.
//
//   using namespace zolva::base::awaitable_operators;
//   auto r = co_await (rx.receive() || token.cancelled());   // std::variant of the two results
//   co_await (a() && b());                                   // both, std::tuple of results
//
// `a || b` starts both operands as child tasks on the current executor; the first to complete
// wins, the other is cancelled through its cancellation slot, and the expression completes once
// the loser has ended. Both operands run from the start and wait at the same time, so one never
// waits behind the other. When several are ready at the very start, the leftmost wins: put the
// operand that must take precedence (a cancellation, a shutdown) first. A loser never swallows
// an item of this library's primitives: every wait completes through a posted completion, and a
// value handed to a wait that then lost goes back where it came from. `a && b` waits for both
// and cancels the other when one throws.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace zolva::base::awaitable_operators {
using namespace boost::asio::experimental::awaitable_operators;  // NOLINT
}  // namespace zolva::base::awaitable_operators
