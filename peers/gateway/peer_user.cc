#include "peers/gateway/peer_user.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace standin {
namespace {

using boost::asio::ip::address;

// A v4 address that a dual-stack socket shows in its v4-mapped v6 form, as the v4 address it is.
address plain(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}

// `a` in the form inet_diag_sockid keeps it: four 32-bit words in network order, a v4 address in the first.
void put(const address& a, __be32 (&out)[4]) {
  std::memset(out, 0, sizeof out);
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    auto bytes = a.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// An address as the diagnostics name it, in the form put() gives a v4 address: an IPv6 socket connected to the v4
// loopback through its mapped form (::ffff:127.0.0.1) is named with that form, and is the same connection.
void unmap(__be32 (&words)[4]) {
  if (words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff)) {
    words[0] = words[3];
    words[1] = words[2] = words[3] = 0;
  }
}

}  // namespace

std::optional<uid_t> peer_user(const boost::asio::ip::tcp::endpoint& local,
                               const boost::asio::ip::tcp::endpoint& peer) {
  const address here = plain(local.address()), there = plain(peer.address());
  if (here.is_v4() != there.is_v4()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request = {};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = there.is_v4() ? AF_INET : AF_INET6;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The peer's socket, named from its own side: its address is the source, this end the destination.
  inet_diag_sockid& id = request.body.id;
  id.idiag_sport = htons(peer.port());
  id.idiag_dport = htons(local.port());
  put(there, id.idiag_src);
  put(here, id.idiag_dst);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  timeval limit = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char reply[8192];
  ssize_t got = -1;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request))
    got = ::recv(fd, reply, sizeof reply, 0);
  ::close(fd);
  if (got <= 0) return std::nullopt;

  const auto size = static_cast<std::size_t>(got);
  for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
    nlmsghdr header;
    std::memcpy(&header, reply + at, sizeof header);
    if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > size) break;
    // An error message (no such socket) is neither of these.
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg found;
      std::memcpy(&found, reply + at + NLMSG_HDRLEN, sizeof found);
      if (there.is_v4() && found.idiag_family == AF_INET6) {
        unmap(found.id.idiag_src);
        unmap(found.id.idiag_dst);
      }
      const bool same = found.id.idiag_sport == id.idiag_sport && found.id.idiag_dport == id.idiag_dport &&
                        std::memcmp(found.id.idiag_src, id.idiag_src, sizeof id.idiag_src) == 0 &&
                        std::memcmp(found.id.idiag_dst, id.idiag_dst, sizeof id.idiag_dst) == 0;
      // A socket no process holds (closed, or what is left of it while it times out) has no inode and names
      // no user: the kernel reports 0 for it, which must not pass for root.
      if (same) return found.idiag_inode != 0 ? std::optional<uid_t>(found.idiag_uid) : std::nullopt;
    }
    at += NLMSG_ALIGN(header.nlmsg_len);
  }
  return std::nullopt;
}

}  // namespace standin
