// The claim an agent holds on its node identity, and what others holding its
// name can and cannot do to it.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "agent/identity_claim.h"
#include "common/log_capture.h"

using velarix::agent::IdentityClaim;
using velarix::agent::IdentityHolder;
using velarix::test::LogCapture;

namespace {

velarix::p2p::PubKey fresh_key() {
  auto id = velarix::p2p::Identity::generate(0);
  return id->pk();
}

// The identity's name in the abstract namespace.
struct Name {
  sockaddr_un address{};
  socklen_t length = 0;
};
Name name_of(const velarix::p2p::PubKey& pk) {
  const std::string text = "velarix-agent/" + pk.to_string();
  Name n;
  n.address.sun_family = AF_UNIX;
  std::memcpy(n.address.sun_path + 1, text.data(), text.size());
  n.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  return n;
}

// A socket bound to `name`, listening or not; system calls only (safe after a fork).
int bind_name(const Name& name, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&name.address), name.length) != 0 ||
      (listening && ::listen(fd, 1) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// One claim per identity in a process; it is free again once released, and a
// claim moved on still holds it.
TEST(IdentityClaim, OnePerIdentityUntilReleased) {
  const auto pk = fresh_key();
  auto first = IdentityClaim::acquire(pk);
  ASSERT_TRUE(first);
  auto second = IdentityClaim::acquire(pk);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IdentityHolder::Kind::ThisProcess);
  EXPECT_TRUE(IdentityClaim::acquire(fresh_key())) << "another identity is free";

  IdentityClaim moved(std::move(*first));
  first->release();  // the moved-from claim holds nothing
  EXPECT_FALSE(IdentityClaim::acquire(pk));
  moved.release();
  moved.release();
  EXPECT_TRUE(IdentityClaim::acquire(pk));
}

// The name is not a lock anyone can take from an agent: a socket bound to it
// that nobody listens on (a claimant at that instant, or a squatter) counts
// only until the agent's last try, and one of another user (the kernel keeps
// their ports apart anyway) not at all; each is said in a WARN.
TEST(IdentityClaim, NamesHeldByStrangersDoNotStopAnAgent) {
  LogCapture::get().clear();
  {
    const auto pk = fresh_key();
    const int squatter = bind_name(name_of(pk), false);
    ASSERT_GE(squatter, 0);
    auto first_try = IdentityClaim::acquire(pk);
    ASSERT_FALSE(first_try);
    EXPECT_EQ(first_try.error().kind, IdentityHolder::Kind::Settling);
    EXPECT_TRUE(IdentityClaim::acquire(pk, true)) << "the last try goes on";
    ::close(squatter);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root to start";
  const auto pk = fresh_key();
  const Name name = name_of(pk);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char byte = 1;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    if (bind_name(name, true) < 0) ::_exit(2);
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    (void)::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's process did not bind the name";
  EXPECT_TRUE(IdentityClaim::acquire(pk));
  EXPECT_EQ(::write(done[1], &byte, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  if (LogCapture::get().installed()) {
    EXPECT_EQ(LogCapture::get().count("warning A process holds the name of this node's identity without answering"),
              1u);
    EXPECT_EQ(LogCapture::get().count("warning A process this agent cannot ask (another user's) holds the name"), 1u);
  }
}
