/*
 * Moves QUIC datagrams through a non-blocking UDP socket, using as few system calls as the kernel
 * allows. Opening sets up a raw descriptor in full and then hands it to Asio; sending and
 * receiving go on using the native handle directly. A send passes a whole run of packets to the
 * kernel for splitting, and drops to one call per packet once that is refused. A receive fills
 * fixed slots of one reused buffer and returns views into it, which the next receive overwrites.
 */
#include "udp.hpp"

#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// Used when the system headers are too old to define the name; the number is the one the Linux
// kernel uses.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zolva::net::detail {

void to_sockaddr(const IpAddr& ep, sockaddr_storage& ss, socklen_t& len) {
  // Clears the fields not set below, such as the IPv6 flow label, which would otherwise hold stack
  // garbage.
  std::memset(&ss, 0, sizeof ss);
  auto a = ep.address();
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ep.port());
    auto b = a.to_v4().to_bytes();
    std::memcpy(&s->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(ep.port());
    auto b = a.to_v6().to_bytes();
    std::memcpy(&s->sin6_addr, b.data(), 16);
    // A link-local address such as fe80::1 is ambiguous without its interface, so the scope must
    // survive the conversion in both directions.
    s->sin6_scope_id = a.to_v6().scope_id();
    len = sizeof(sockaddr_in6);
  }
}

IpAddr from_sockaddr(const sockaddr_storage& ss) {
  // Any family other than AF_INET is read as IPv6.
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    return IpAddr(asio::ip::address_v4(b), ntohs(s->sin_port));
  }
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &s->sin6_addr, 16);
  asio::ip::address_v6 a6(b, s->sin6_scope_id);
  // A v6 socket never sees mapped v4 addresses (it is v6-only), so no unmapping is needed.
  return IpAddr(a6, ntohs(s->sin6_port));
}

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::open(const asio::any_io_executor& ex, bool v6,
                                                          std::uint16_t port) {
  std::unique_ptr<UdpSocket> s(new UdpSocket(ex));
  s->v6_ = v6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail_errno(errno);
  int one = 1;
  // Must be set before bind. It keeps the IPv6 socket off the IPv4 side, so an IPv4 socket can
  // hold the same port number.
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6)
    to_sockaddr(IpAddr(asio::ip::address_v6::any(), port), ss, len);
  else
    to_sockaddr(IpAddr(asio::ip::address_v4::any(), port), ss, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::fail_errno(err);
  }
  // Large buffers absorb bursts at high rates; the forcing variant works for root only, the plain
  // one is capped by the system limit.
  int bufsize = 8 * 1024 * 1024;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufsize, sizeof bufsize) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bufsize, sizeof bufsize) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof one);
  if (v6) {
    // Sets don't-fragment and ignores the kernel's own path-MTU estimate, so a probe larger than
    // that estimate still goes out.
    int probe = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
  } else {
    int probe = IP_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  // Asked of the kernel because with port 0 the real number is known only after bind.
  s->port_ = from_sockaddr(bound).port();
  boost::system::error_code ec;
  // Once this succeeds the Asio socket owns the descriptor and closes it; if it fails, the
  // descriptor is still ours to close.
  s->sock_.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail(base::Error::from_error_code(ec));
  }
  s->sock_.non_blocking(true, ec);
  // 16 slots of 65536 bytes make 1 MiB, allocated once and never resized, so pointers into it stay
  // stable.
  s->rxbuf_.resize(kBatch * kBufSize);
  s->out_.reserve(kBatch);
  return s;
}

int UdpSocket::send_one(const IpAddr& to, const std::uint8_t* data, std::size_t len,
                        std::size_t seg) {
  sockaddr_storage ss;
  socklen_t slen;
  to_sockaddr(to, ss, slen);
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = slen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> ctrl{};
  // Asks the kernel to cut the buffer into seg-sized datagrams. When seg equals len no control
  // message is attached and one plain datagram goes out.
  if (seg < len) {
    msg.msg_control = ctrl.data();
    msg.msg_controllen = ctrl.size();
    auto* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto s16 = static_cast<std::uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
  }
  for (;;) {
    if (::sendmsg(sock_.native_handle(), &msg, 0) >= 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

int UdpSocket::send(const IpAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  if (len == 0) return 0;
  // Everything fits in one datagram, for example 900 bytes with a seg of 1200, so segmentation is
  // not needed.
  if (seg >= len) return send_one(to, data, len, len);
  if (gso_) {
    int err = send_one(to, data, len, seg);
    // EIO: the device cannot segment (no checksum offload); fall back for good.
    if (err != EIO && err != EINVAL) return err;
    // The flag belongs to the socket, so later sends to every destination skip the attempt. The
    // current buffer is then sent again from its start by the loop below.
    gso_ = false;
  }
  // With len 3000 and seg 1200 the offsets are 0, 1200 and 2400, and the sizes 1200, 1200 and 600.
  for (std::size_t off = 0; off < len; off += seg) {
    std::size_t n = std::min(seg, len - off);
    int err = send_one(to, data + off, n, n);
    if (err == EAGAIN && off > 0) return 0;  // the rest counts as lost; QUIC recovers it
    if (err) return err;
  }
  return 0;
}

const std::vector<UdpSocket::Datagram>& UdpSocket::receive() {
  out_.clear();
  // Rebuilt on every call because recvmmsg overwrites the address and control lengths with what it
  // received.
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> names{};
  constexpr std::size_t kCtrl = CMSG_SPACE(sizeof(int)) + 64;
  alignas(cmsghdr) std::array<std::array<char, kCtrl>, kBatch> ctrls{};
  for (std::size_t i = 0; i < kBatch; ++i) {
    // A slot is larger than the biggest UDP payload, so even a fully coalesced read is not cut
    // off.
    iovs[i] = {rxbuf_.data() + i * kBufSize, kBufSize};
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = ctrls[i].data();
    msgs[i].msg_hdr.msg_controllen = kCtrl;
  }
  int n;
  do {
    n = ::recvmmsg(sock_.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // An empty queue and a real error look the same to the caller: no datagrams.
  if (n <= 0) return out_;
  for (int i = 0; i < n; ++i) {
    auto& h = msgs[i].msg_hdr;
    std::size_t len = msgs[i].msg_len;
    // Without a UDP_GRO message the data is a single packet. With one, len 3000 and seg 1200 mean
    // packets of 1200, 1200 and 600 bytes, which the caller has to split.
    std::size_t seg = len;
    for (auto* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int g = 0;
        std::memcpy(&g, CMSG_DATA(cm), sizeof g);
        if (g > 0) seg = static_cast<std::size_t>(g);
      }
    }
    out_.push_back({from_sockaddr(names[i]), rxbuf_.data() + i * kBufSize, len, seg});
  }
  return out_;
}

}  // namespace zolva::net::detail
