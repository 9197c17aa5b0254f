// Which descriptors the C interface wraps as a TUN device, and that it never
// closes one it does not own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agent/tun_device.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "util/runtime.h"
#include "velarix_agent.h"

using velarix::test::LogCapture;
using velarix::test::TempDir;
using velarix::test::write_text;

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class CTunDevice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(velarix_agent_runtime(&runtime_), 0); }
  void TearDown() override { velarix_agent_runtime_free(runtime_); }

  int32_t create(int fd, TunDevicePtr** out) { return velarix_agent_tun_device_create(runtime_, fd, out); }

  RuntimePtr* runtime_ = nullptr;
};

// A TUN (or TAP) descriptor attached to an interface in a network namespace of
// its own, so that nothing of the host's network changes; `flags` as given to
// TUNSETIFF. `then` runs with it on the thread in that namespace. -1 without the
// privilege to make one.
int attached_tun(short flags, const std::function<void(int)>& then = {}) {
  int fd = -1;
  std::thread([&] {
    // A new network namespace for this thread only; it goes with the descriptor.
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int t = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (t < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::strncpy(ifr.ifr_name, "vxtest%d", IFNAMSIZ - 1);
    if (::ioctl(t, TUNSETIFF, &ifr) != 0) {
      ::close(t);
      return;
    }
    fd = t;
    if (then) then(fd);
  }).join();
  return fd;
}

}  // namespace

TEST_F(CTunDevice, RefusesWhatIsNotAPacketDescriptorAndLeavesItOpen) {
  TempDir dir;
  const auto file_path = dir.file("plain");
  write_text(file_path, "not a device");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  int stream[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  const std::string neither = "neither a TUN device nor a datagram or sequenced-packet socket";
  const std::string not_attached = "not a TUN device attached to an interface";
  struct Case {
    const char* name;
    int fd;
    std::string reason;  // in the warning
  } cases[] = {
      {"regular file", ::open(file_path.c_str(), O_RDWR), neither},
      {"/dev/null", ::open("/dev/null", O_RDWR), not_attached},
      {"pipe", pipe_fds[0], neither},
      {"stream socket", stream[0], neither},
      {"directory", ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY), neither},
      // Not attached to an interface: no packets will ever come.
      {"unattached /dev/net/tun", ::open("/dev/net/tun", O_RDWR), not_attached},
  };
  const bool logs = LogCapture::get().installed();
  for (const auto& c : cases) {
    if (c.fd < 0) continue;  // no such device here
    if (logs) LogCapture::get().clear();
    TunDevicePtr* const sentinel = reinterpret_cast<TunDevicePtr*>(0x1);
    TunDevicePtr* out = sentinel;
    EXPECT_EQ(create(c.fd, &out), -2) << c.name;
    EXPECT_EQ(out, sentinel) << c.name;
    EXPECT_TRUE(is_open(c.fd)) << c.name << " was closed by a failed create";
    if (logs) {
      EXPECT_EQ(LogCapture::get().count("warning TUN device refused: file descriptor " + std::to_string(c.fd) +
                                        " is " + c.reason),
                1u)
          << c.name;
    }
    ::close(c.fd);
  }
  ::close(pipe_fds[1]);
  ::close(stream[1]);

  TunDevicePtr* out = nullptr;
  EXPECT_EQ(create(-1, &out), -2);
  EXPECT_EQ(create(1 << 20, &out), -2);
  if (logs) {
    EXPECT_EQ(LogCapture::get().count("warning TUN device refused: file descriptor -1 is not an open descriptor"), 1u);
  }
}

TEST_F(CTunDevice, WrapsPacketSocketsAndClosesThemWhenFreed) {
  for (int type : {SOCK_SEQPACKET, SOCK_DGRAM}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
    TunDevicePtr* tun = nullptr;
    ASSERT_EQ(create(fds[0], &tun), 0) << type;
    ASSERT_NE(tun, nullptr);
    EXPECT_TRUE(is_open(fds[0]));
    velarix_agent_tun_device_free(tun);
    EXPECT_FALSE(is_open(fds[0])) << "the device owns the descriptor";
    ::close(fds[1]);
  }
}

TEST_F(CTunDevice, ADescriptorAlreadyWrappedIsRefusedAndStaysWithItsOwner) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  TunDevicePtr* first = nullptr;
  ASSERT_EQ(create(fds[0], &first), 0);

  // Also through a second runtime, which has a reactor of its own.
  RuntimePtr* other = nullptr;
  ASSERT_EQ(velarix_agent_runtime(&other), 0);
  TunDevicePtr* second = nullptr;
  if (LogCapture::get().installed()) LogCapture::get().clear();
  EXPECT_EQ(create(fds[0], &second), -2);
  EXPECT_EQ(velarix_agent_tun_device_create(other, fds[0], &second), -2);
  if (LogCapture::get().installed()) {
    EXPECT_EQ(LogCapture::get().count("warning TUN device refused: file descriptor " + std::to_string(fds[0]) +
                                      " is already owned by another TUN device"),
              2u);
  }
  EXPECT_EQ(second, nullptr);
  velarix_agent_runtime_free(other);

  // The first device's descriptor is still open and carries packets.
  ASSERT_TRUE(is_open(fds[0]));
  ASSERT_EQ(::send(fds[1], "ping", 4, 0), 4);
  char buf[8];
  EXPECT_EQ(::recv(fds[0], buf, sizeof buf, 0), 4);

  velarix_agent_tun_device_free(first);
  EXPECT_FALSE(is_open(fds[0]));
  // Once freed, a new descriptor that reuses the number is wrapped again.
  int again[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, again), 0);
  TunDevicePtr* third = nullptr;
  EXPECT_EQ(create(again[0], &third), 0);
  velarix_agent_tun_device_free(third);
  ::close(again[1]);
  ::close(fds[1]);
}

TEST_F(CTunDevice, AttachedTunIsWrappedAndTapIsNot) {
  const int tun = attached_tun(IFF_TUN | IFF_NO_PI);
  if (tun < 0) GTEST_SKIP() << "needs root and /dev/net/tun to make a TUN device in a network namespace";
  TunDevicePtr* out = nullptr;
  EXPECT_EQ(create(tun, &out), 0);
  velarix_agent_tun_device_free(out);
  EXPECT_FALSE(is_open(tun));

  const int tap = attached_tun(IFF_TAP | IFF_NO_PI);
  ASSERT_GE(tap, 0);
  out = nullptr;
  EXPECT_EQ(create(tap, &out), -2);
  EXPECT_TRUE(is_open(tap));
  ::close(tap);
}

// Without IFF_NO_PI every packet read starts with a 4-byte header of its own, which the roads
// would take for the IPv4 header: nothing would work, and nothing would say why.
TEST_F(CTunDevice, ATunDeviceWithoutNoPiIsRefusedWithAWarningNamingTheFlag) {
  if (!LogCapture::get().installed()) GTEST_SKIP() << "another logger is installed";
  const std::string no_pi =
      "a TUN device opened without IFF_NO_PI, whose packets carry a 4-byte header: open it with IFF_TUN | IFF_NO_PI";
  struct Case {
    const char* what;
    short flags;
    bool from_its_namespace;  // created by a host in the device's network namespace, or in another
    std::string reason;       // empty: taken
    bool may_not_ask = false;  // by a host without CAP_NET_ADMIN, which may not ask that namespace
  } cases[] = {
      {"TUN without IFF_NO_PI", IFF_TUN, true, no_pi},
      {"TUN without IFF_NO_PI, from another namespace", IFF_TUN, false, no_pi},
      {"TUN without IFF_NO_PI, from a namespace the host may not ask", IFF_TUN, false, no_pi, true},
      {"TUN with IFF_NO_PI", IFF_TUN | IFF_NO_PI, true, ""},
      {"TUN with IFF_NO_PI, from a namespace the host may not ask", IFF_TUN | IFF_NO_PI, false, "", true},
      {"TAP", IFF_TAP | IFF_NO_PI, false,
       "a TAP device, whose frames carry an Ethernet header: open a TUN device with IFF_TUN | IFF_NO_PI"},
  };
  for (const auto& c : cases) {
    int32_t rc = 1;
    TunDevicePtr* out = nullptr;
    LogCapture::get().clear();
    const int fd = attached_tun(c.flags, [&](int fd) {
      if (c.from_its_namespace) rc = create(fd, &out);
    });
    if (fd < 0) GTEST_SKIP() << "needs root and /dev/net/tun to make a TUN device in a network namespace";
    if (c.may_not_ask) {
      // Capabilities are a thread's own: this one gives up CAP_NET_ADMIN.
      std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        rc = create(fd, &out);
      }).join();
    } else if (!c.from_its_namespace) {
      rc = create(fd, &out);
    }
    if (c.reason.empty()) {
      EXPECT_EQ(rc, 0) << c.what;
      velarix_agent_tun_device_free(out);
      EXPECT_EQ(LogCapture::get().count("TUN device refused"), 0u) << c.what;
      continue;
    }
    EXPECT_EQ(rc, -2) << c.what;
    EXPECT_EQ(out, nullptr) << c.what;
    EXPECT_TRUE(is_open(fd)) << c.what;
    EXPECT_EQ(LogCapture::get().count("warning TUN device refused: file descriptor " + std::to_string(fd) + " is " +
                                      c.reason),
              1u)
        << c.what;
    ::close(fd);
  }
}

// An empty datagram or message is a packet (one too short for any road), not the end of the
// device; the end is there only once the other side has closed.
TEST(TunDeviceReader, AnEmptyPacketIsAPacketAndOnlyAClosedPeerIsTheEnd) {
  velarix::p2p::util::Runtime rt(1);
  for (int type : {SOCK_SEQPACKET, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram socket" : "sequenced-packet socket");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, type, 0, fds), 0);
    auto device = velarix::agent::TunDevice::from_fd(rt.executor(), fds[0]);
    ASSERT_TRUE(device);
    const char packet[20] = {0x45};
    ASSERT_EQ(::send(fds[1], "", 0, 0), 0);
    ASSERT_EQ(::send(fds[1], packet, sizeof packet, 0), 20);
    ASSERT_EQ(::send(fds[1], "", 0, 0), 0);
    // A datagram socket's peer leaves no trace when it closes: there is no end to read.
    const int peer_to_close = type == SOCK_SEQPACKET ? fds[1] : -1;
    auto reads = velarix::p2p::util::block_on(
        rt, [](std::shared_ptr<velarix::agent::TunDevice> device,
               int peer_to_close) -> boost::asio::awaitable<std::vector<std::string>> {
          auto reader = device->reader(co_await boost::asio::this_coro::executor);
          std::vector<std::string> out;
          if (!reader) co_return out;
          std::vector<std::uint8_t> buf(1500);
          const auto read = [&]() -> boost::asio::awaitable<void> {
            auto n = co_await reader->recv(buf);
            out.push_back(n ? std::to_string(*n) + " bytes" : n.error().message());
          };
          for (int i = 0; i < 3; ++i) co_await read();
          if (peer_to_close >= 0) {
            ::close(peer_to_close);
            co_await read();
          }
          co_return out;
        }(*device, peer_to_close));
    std::vector<std::string> expected = {"0 bytes", "20 bytes", "0 bytes"};
    if (peer_to_close >= 0) {
      expected.push_back("End of file");
    } else {
      ::close(fds[1]);
    }
    EXPECT_EQ(reads, expected);
  }
}
