#include "agent/tun_device.h"

#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velarix::agent {

namespace asio = boost::asio;

namespace {

class NoDeviceCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tun"; }
  std::string message(int) const override { return "TUN device is None"; }
};

}  // namespace

const boost::system::error_category& tun_device_none_category() {
  static const NoDeviceCategory category;
  return category;
}

namespace {

class RefusalCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tun device"; }
  std::string message(int value) const override {
    switch (static_cast<TunRefusal>(value)) {
      case TunRefusal::NotOpen:
        return "not an open descriptor";
      case TunRefusal::NotAttached:
        return "not a TUN device attached to an interface";
      case TunRefusal::Tap:
        return "a TAP device, whose frames carry an Ethernet header: open a TUN device with IFF_TUN | IFF_NO_PI";
      case TunRefusal::PacketInfo:
        return "a TUN device opened without IFF_NO_PI, whose packets carry a 4-byte header: open it with IFF_TUN | "
               "IFF_NO_PI";
      case TunRefusal::NotPackets:
        return "neither a TUN device nor a datagram or sequenced-packet socket";
      case TunRefusal::Owned:
        return "already owned by another TUN device";
    }
    return "refused";
  }
};

}  // namespace

const boost::system::error_category& tun_refusal_category() {
  static const RefusalCategory category;
  return category;
}

boost::system::error_code make_error_code(TunRefusal refusal) {
  return {static_cast<int>(refusal), tun_refusal_category()};
}

namespace {

boost::system::error_code sys_error(int err) { return {err, boost::system::system_category()}; }

// Descriptors owned by live devices. Two devices on one descriptor would both
// close it, the second time under whoever got the number next.
std::mutex g_owned_mutex;
std::unordered_set<int> g_owned;

// Closes a descriptor of this file's own when it goes.
struct OwnFd {
  int fd;
  ~OwnFd() { ::close(fd); }
};

// The attribute of `type` among the `len` bytes of attributes from `rta`, or null.
const rtattr* find_attr(const rtattr* rta, int len, unsigned short type) {
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    if (rta->rta_type == type) return rta;
  }
  return nullptr;
}
// The same among the attributes nested in `outer`.
const rtattr* find_nested(const rtattr* outer, unsigned short type) {
  if (outer == nullptr) return nullptr;
  return find_attr(static_cast<const rtattr*>(RTA_DATA(outer)), static_cast<int>(RTA_PAYLOAD(outer)), type);
}

// Whether the TUN interface `name` of the calling thread's network namespace
// puts a packet information header before each packet, as rtnetlink tells it;
// nothing when it does not tell (no such interface, an old kernel, no access).
std::optional<bool> packet_info_by_name(const char* name) {
  const int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl < 0) return std::nullopt;
  const OwnFd own_nl{nl};
  // A kernel that never answers must not hang the host's call.
  const timeval timeout{.tv_sec = 2, .tv_usec = 0};
  if (::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return std::nullopt;

  struct {
    nlmsghdr header;
    ifinfomsg link;
    std::array<char, RTA_SPACE(IFNAMSIZ)> name_attr;
  } request{};
  const std::size_t name_len = ::strnlen(name, IFNAMSIZ - 1);
  auto* attr = reinterpret_cast<rtattr*>(request.name_attr.data());
  attr->rta_type = IFLA_IFNAME;
  attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(name_len + 1));
  std::memcpy(RTA_DATA(attr), name, name_len);
  request.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_SPACE(name_len + 1));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.link.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }

  alignas(nlmsghdr) std::array<char, 32 * 1024> answer;
  const ssize_t n = ::recv(nl, answer.data(), answer.size(), 0);
  if (n <= 0) return std::nullopt;
  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(answer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_seq != request.header.nlmsg_seq || h->nlmsg_type != RTM_NEWLINK ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
      continue;
    }
    const auto* link = reinterpret_cast<const ifinfomsg*>(NLMSG_DATA(h));
    const auto* kind_data = find_nested(find_attr(IFLA_RTA(link), static_cast<int>(IFLA_PAYLOAD(h)), IFLA_LINKINFO),
                                        IFLA_INFO_DATA);
    const auto* pi = find_nested(kind_data, IFLA_TUN_PI);
    if (pi != nullptr && RTA_PAYLOAD(pi) >= 1) return *static_cast<const std::uint8_t*>(RTA_DATA(pi)) != 0;
  }
  return std::nullopt;
}

bool same_namespace(int ns_fd) {
  struct stat theirs {}, ours {};
  return ::fstat(ns_fd, &theirs) == 0 && ::stat("/proc/thread-self/ns/net", &ours) == 0 &&
         theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

// Whether the attached TUN descriptor `fd` (interface `name`) puts a packet
// information header before each packet. The flags TUNGETIFF reports cannot
// tell: it reports IFF_NOFILTER, which has IFF_NO_PI's bit, on every TUN queue.
// So the interface is asked for in its network namespace (where that is not the
// caller's, from a short-lived thread that joins it). Nothing when the system
// does not tell.
std::optional<bool> packet_info(int fd, const char* name) {
  const int ns = ::ioctl(fd, TUNGETDEVNETNS);
  // Without the right to ask, the device is the caller's own, in its namespace.
  if (ns < 0) return packet_info_by_name(name);
  const OwnFd own_ns{ns};
  if (same_namespace(ns)) return packet_info_by_name(name);
  std::optional<bool> info;
  std::thread([&] {
    if (::setns(ns, CLONE_NEWNET) == 0) info = packet_info_by_name(name);
  }).join();
  return info;
}

// Whether the attached TUN descriptor `fd` (TUNGETIFF flags `flags`) puts a packet
// information header before each packet, asked of the descriptor itself, which answers in
// every network namespace and without privileges. The flags cannot tell (above), so it is
// written the 4 bytes of an information header with no packet behind them: a device without
// that header reads them as a packet of IP version 0 and refuses them (EINVAL, counted once in
// its rx_dropped); a device with it takes them as an empty IPv4 packet, which the stack drops,
// or refuses them with EIO while its interface is down. Nothing for any other answer, and for
// a device with a virtio header of its own, which the write would be checked against first.
std::optional<bool> packet_info_asked(int fd, short flags) {
  if ((flags & IFF_VNET_HDR) != 0) return std::nullopt;
  static constexpr std::array<std::uint8_t, 4> kEmptyIpv4Info{0, 0, 0x08, 0x00};
  ssize_t n;
  do {
    n = ::write(fd, kEmptyIpv4Info.data(), kEmptyIpv4Info.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(kEmptyIpv4Info.size())) return true;
  if (n < 0 && errno == EIO) return true;
  if (n < 0 && errno == EINVAL) return false;
  return std::nullopt;
}

// One read gives one packet and one write sends one, starting with its IPv4
// header: an attached TUN device without packet information (not TAP, whose
// frames carry an Ethernet header), or a socket that keeps message boundaries.
std::expected<void, boost::system::error_code> check_packet_descriptor(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::unexpected(make_error_code(TunRefusal::NotOpen));
  if (S_ISCHR(st.st_mode)) {
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0) return std::unexpected(make_error_code(TunRefusal::NotAttached));
    if ((ifr.ifr_flags & IFF_TAP) != 0) return std::unexpected(make_error_code(TunRefusal::Tap));
    if ((ifr.ifr_flags & IFF_TUN) == 0) return std::unexpected(make_error_code(TunRefusal::NotAttached));
    // The descriptor first: the interface may be in a namespace the caller cannot ask. Where
    // neither tells, the device is taken.
    auto info = packet_info_asked(fd, ifr.ifr_flags);
    if (!info) info = packet_info(fd, ifr.ifr_name);
    if (info.value_or(false)) {
      return std::unexpected(make_error_code(TunRefusal::PacketInfo));
    }
    return {};
  }
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && (type == SOCK_DGRAM || type == SOCK_SEQPACKET)) {
      return {};
    }
  }
  return std::unexpected(make_error_code(TunRefusal::NotPackets));
}

}  // namespace

std::expected<std::shared_ptr<TunDevice>, boost::system::error_code> TunDevice::from_fd(
    const asio::any_io_executor& executor, int fd) {
  if (auto ok = check_packet_descriptor(fd); !ok) return std::unexpected(ok.error());
  std::lock_guard lock(g_owned_mutex);
  if (g_owned.contains(fd)) return std::unexpected(make_error_code(TunRefusal::Owned));
  const int flags = ::fcntl(fd, F_GETFL);
  // On failure the descriptor goes back to the caller untouched.
  if (flags < 0) return std::unexpected(sys_error(errno));
  if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(sys_error(errno));
  struct stat st {};
  const bool is_socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  g_owned.insert(fd);
  return std::shared_ptr<TunDevice>(new TunDevice(fd, is_socket, executor));
}

TunDevice::~TunDevice() {
  // The reactor lets go of its duplicate first.
  write_waiter_.reset();
  // Closed and forgotten in one step, so that a descriptor that reuses the
  // number is never mistaken for this one.
  std::lock_guard lock(g_owned_mutex);
  ::close(fd_);
  g_owned.erase(fd_);
}

// Reads and writes try the descriptor at once and wait for it only when it would block: a busy
// device is read and written without a round trip through the scheduler per packet. The
// device's own descriptor is never registered with a reactor (which would wake a thread at
// every packet that arrives or leaves, whether anyone waits or not): each reader waits on a
// duplicate registered where it runs, and writers on one duplicate made at their first wait.

namespace {

// A duplicate of `fd` registered with `executor`'s reactor.
std::expected<std::unique_ptr<asio::posix::stream_descriptor>, boost::system::error_code> duplicate_on(
    int fd, const asio::any_io_executor& executor) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(sys_error(errno));
  auto descriptor = std::make_unique<asio::posix::stream_descriptor>(executor);
  boost::system::error_code ec;
  descriptor->assign(dup, ec);
  if (ec) {
    ::close(dup);
    return std::unexpected(ec);
  }
  return descriptor;
}

}  // namespace

std::expected<TunDevice::Reader, boost::system::error_code> TunDevice::reader(const asio::any_io_executor& executor) {
  auto descriptor = duplicate_on(fd_, executor);
  if (!descriptor) return std::unexpected(descriptor.error());
  return Reader(shared_from_this(), std::move(*descriptor));
}

namespace {

// Whether a read of 0 bytes from `fd` was its end: the other side of a socket has closed (or
// this side will read no more). Otherwise it was an empty packet, which a datagram or
// sequenced-packet socket can carry.
bool hung_up(int fd) {
  pollfd pfd{fd, POLLRDHUP, 0};
  return ::poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLRDHUP)) != 0;
}

}  // namespace

asio::awaitable<std::expected<std::size_t, boost::system::error_code>> TunDevice::Reader::recv(
    std::span<std::uint8_t> buf) {
  const int fd = descriptor_->native_handle();
  for (;;) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n > 0 || (n == 0 && (buf.empty() || !hung_up(fd)))) co_return static_cast<std::size_t>(n);
    if (n == 0) co_return std::unexpected(boost::system::error_code(asio::error::eof));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    }
    // Nothing there: wait until there is, then read it here (the reactor's own read would
    // take an empty packet for the end).
    auto [ec] = co_await descriptor_->async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec);
  }
}

asio::awaitable<std::expected<void, boost::system::error_code>> TunDevice::wait_writable() {
  asio::posix::stream_descriptor* waiter = nullptr;
  {
    std::lock_guard lock(write_waiter_mutex_);
    if (!write_waiter_) {
      auto descriptor = duplicate_on(fd_, executor_);
      if (!descriptor) co_return std::unexpected(descriptor.error());
      write_waiter_ = std::move(*descriptor);
    }
    waiter = write_waiter_.get();
  }
  auto [ec] = co_await waiter->async_wait(asio::posix::descriptor_base::wait_write, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec);
  co_return std::expected<void, boost::system::error_code>{};
}

asio::awaitable<std::expected<std::size_t, boost::system::error_code>> TunDevice::send(
    std::span<const std::uint8_t> packet) {
  return send(packet, {});
}

asio::awaitable<std::expected<std::size_t, boost::system::error_code>> TunDevice::send(
    std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  std::array<iovec, 2> parts{iovec{const_cast<std::uint8_t*>(head.data()), head.size()},
                             iovec{const_cast<std::uint8_t*>(body.data()), body.size()}};
  for (;;) {
    msghdr msg{};
    msg.msg_iov = parts.data();
    msg.msg_iovlen = parts.size();
    // A socket handed over as the device (as in tests) must not raise SIGPIPE once its peer is gone.
    const auto n = is_socket_ ? ::sendmsg(fd_, &msg, MSG_NOSIGNAL) : ::writev(fd_, parts.data(), static_cast<int>(parts.size()));
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    }
    if (auto room = co_await wait_writable(); !room) co_return std::unexpected(room.error());
  }
}

}  // namespace velarix::agent
