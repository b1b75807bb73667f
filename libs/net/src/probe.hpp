// A look inside an endpoint for the library's own tests: what its tables hold and what its
// packet path refused, read on the endpoint's thread.
#pragma once

#include <future>

#include "core.hpp"
#include "paths.hpp"

namespace zolva::net::detail {

struct EndpointProbe {
  struct Snapshot {
    std::size_t handshaking = 0;
    std::size_t handshake_sources = 0;
    std::size_t conns = 0;
    PathManager::Counters disco;
    std::uint64_t initials_refused = 0;
  };

  static Snapshot read(const Endpoint& e) {
    auto core = e.h_->core;
    std::promise<Snapshot> p;
    auto f = p.get_future();
    boost::asio::post(core->strand, [core, &p] {
      Snapshot s;
      s.handshaking = core->handshaking;
      s.handshake_sources = core->handshaking_by_source.size();
      s.conns = core->conns.size();
      s.disco = core->pm->counters();
      s.initials_refused = core->initials_refused;
      p.set_value(s);
    });
    return f.get();
  }
};

}  // namespace zolva::net::detail
