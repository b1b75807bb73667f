// The interface addresses of the network namespace the endpoint was bound in, read over
// rtnetlink, and a socket that becomes readable when they change. Both netlink sockets are made
// when the endpoint is bound, so later reads see that namespace whatever thread runs them.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "zolva/base/error.hpp"

namespace zolva::net::detail {

namespace asio = boost::asio;

class AddrMonitor {
 public:
  static base::Result<std::unique_ptr<AddrMonitor>> open(const asio::any_io_executor& ex);
  ~AddrMonitor();

  // Every usable address on every interface (tentative and failed IPv6 addresses left out);
  // IPv6 link-local addresses carry their interface as scope id.
  base::Result<std::vector<asio::ip::address>> addresses();

  // Readable when an address was added or removed; drain() empties it.
  asio::posix::stream_descriptor& events() { return events_; }
  void drain();

 private:
  explicit AddrMonitor(const asio::any_io_executor& ex) : events_(ex) {}
  int query_fd_ = -1;
  unsigned seq_ = 1;
  asio::posix::stream_descriptor events_;
};

}  // namespace zolva::net::detail
