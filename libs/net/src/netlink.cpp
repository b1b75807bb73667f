/*
 * Lists interface addresses by asking the kernel over one netlink socket, and signals changes
 * through a second one. The query socket blocks, with a timeout, while the event socket is
 * non-blocking and joined to multicast groups. Event messages are discarded unread: they only say
 * that something changed, and addresses() then fetches the whole list again. Draining before that
 * fetch matters, because a change arriving during it then leaves the event socket readable.
 */
#include "netlink.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zolva::net::detail {

base::Result<std::unique_ptr<AddrMonitor>> AddrMonitor::open(const asio::any_io_executor& ex) {
  std::unique_ptr<AddrMonitor> m(new AddrMonitor(ex));
  m->query_fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (m->query_fd_ < 0) return base::fail_errno(errno);
  // A reply that never comes makes recv in addresses() fail after two seconds instead of blocking
  // forever.
  timeval tv{2, 0};
  ::setsockopt(m->query_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  int ev = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (ev < 0) return base::fail_errno(errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  // The link group also wakes the event socket when an interface itself changes, not just its
  // addresses.
  sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
  if (::bind(ev, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close() may overwrite errno, so it is saved first. The query socket needs no cleanup here,
    // as the destructor of m closes it.
    int err = errno;
    ::close(ev);
    return base::fail_errno(err);
  }
  boost::system::error_code ec;
  // From a successful assign on, events_ owns the descriptor and closes it; until then each error
  // path must do so.
  m->events_.assign(ev, ec);
  if (ec) {
    ::close(ev);
    return base::fail(base::Error::from_error_code(ec));
  }
  return m;
}

AddrMonitor::~AddrMonitor() {
  if (query_fd_ >= 0) ::close(query_fd_);
}

void AddrMonitor::drain() {
  std::array<char, 8192> buf;
  // Messages longer than the buffer are cut, which loses nothing as their content is not used. The
  // loop ends when the queue is empty or recv fails.
  while (::recv(events_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
  }
}

base::Result<std::vector<asio::ip::address>> AddrMonitor::addresses() {
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  req.nh.nlmsg_type = RTM_GETADDR;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // A fresh number for each request lets the reply loop tell its own answer from leftovers.
  req.nh.nlmsg_seq = ++seq_;
  req.ifa.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(query_fd_, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return base::fail_errno(errno);

  std::vector<asio::ip::address> out;
  std::vector<char> buf(32768);
  // A dump can span several datagrams, so reading goes on until NLMSG_DONE, the only successful
  // way out. An error drops the partial list.
  for (;;) {
    ssize_t n = ::recv(query_fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail_errno(errno);
    }
    auto len = static_cast<unsigned>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len);
         nh = NLMSG_NEXT(nh, len)) {
      // Replies to an earlier request that was abandoned, for example after a timeout, may still
      // be queued on this socket.
      if (nh->nlmsg_seq != seq_) continue;
      if (nh->nlmsg_type == NLMSG_DONE) return out;
      if (nh->nlmsg_type == NLMSG_ERROR) return base::fail("reading interface addresses failed");
      if (nh->nlmsg_type != RTM_NEWADDR) continue;
      auto* ifa = reinterpret_cast<ifaddrmsg*>(reinterpret_cast<char*>(nh) + NLMSG_HDRLEN);
      // The header field holds just 8 flag bits; the IFA_FLAGS attribute, when present, replaces
      // them with the full 32-bit set.
      std::uint32_t flags = ifa->ifa_flags;
      const void* address = nullptr;
      const void* local = nullptr;
      int rlen = static_cast<int>(IFA_PAYLOAD(nh));
      for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, rlen); rta = RTA_NEXT(rta, rlen)) {
        if (rta->rta_type == IFA_ADDRESS) address = RTA_DATA(rta);
        if (rta->rta_type == IFA_LOCAL) local = RTA_DATA(rta);
        if (rta->rta_type == IFA_FLAGS) std::memcpy(&flags, RTA_DATA(rta), sizeof flags);
      }
      if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) continue;
      if (ifa->ifa_family == AF_INET) {
        // On point-to-point links IFA_ADDRESS is the far end; IFA_LOCAL is ours.
        const void* p = local ? local : address;
        if (!p) continue;
        asio::ip::address_v4::bytes_type b;
        // Attribute data is copied out with memcpy, as it need not be aligned for the address
        // type.
        std::memcpy(b.data(), p, 4);
        out.emplace_back(asio::ip::address_v4(b));
      } else if (ifa->ifa_family == AF_INET6) {
        if (!address) continue;
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), address, 16);
        asio::ip::address_v6 a6(b);
        // The same link-local address can exist on several interfaces, so it is usable only
        // together with its interface index.
        if (a6.is_link_local()) a6.scope_id(ifa->ifa_index);
        out.emplace_back(a6);
      }
    }
  }
}

}  // namespace zolva::net::detail
