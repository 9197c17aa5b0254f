#include "agent/identity_claim.h"

#include <mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "util/log.h"

#ifdef __linux__
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#endif

namespace velarix::agent {
namespace {

// The identities the agents of this process hold; guards every claim's fields too.
std::mutex g_mutex;
std::unordered_set<p2p::PubKey>& claimed() {
  static std::unordered_set<p2p::PubKey> keys;
  return keys;
}

#ifdef __linux__

// Probes a holder leaves unaccepted in its queue; once it is full a probe is
// told to wait (EAGAIN), which says as much.
constexpr int kProbeBacklog = 8;

// A leading NUL puts the name in the abstract namespace: no file, nothing left behind.
struct AbstractName {
  sockaddr_un address{};
  socklen_t length = 0;

  explicit AbstractName(const p2p::PubKey& pk) {
    const std::string name = "velarix-agent/" + pk.to_string();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

enum class Probe { Ours, Stranger, Settling };

// Who listens on `name`: a process of this user (`pid` set when the kernel
// says), someone the kernel keeps apart from us (another user, another
// security domain), or nobody yet.
Probe probe(const AbstractName& name, std::optional<pid_t>& pid) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Probe::Stranger;
  Probe result = Probe::Stranger;
  if (::connect(fd, name.get(), name.length) == 0) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid()) {
      result = Probe::Ours;
      if (cred.pid > 0) pid = cred.pid;
    }
  } else if (errno == EAGAIN) {
    result = Probe::Ours;  // its queue is full of earlier probes: an agent that refused them
  } else if (errno == ECONNREFUSED) {
    result = Probe::Settling;
  }
  ::close(fd);
  return result;
}

#endif

}  // namespace

std::string IdentityHolder::describe(const p2p::PubKey& pk) const {
  std::string who;
  switch (kind) {
    case Kind::ThisProcess: who = "another agent in this process"; break;
    case Kind::Process:
      who = pid ? fmt::format("another agent on this machine (process {})", *pid) : "another agent on this machine";
      break;
    case Kind::Settling: who = "another agent starting on this machine"; break;
  }
  return fmt::format(
      "{} runs with this node's identity (public key {}): two agents with one identity take each other's packets. "
      "Was this configuration file copied from that agent's? A new node needs an identity of its own, in a "
      "configuration file of its own (velarix_agent_config_load_or_generate makes one where no file is)",
      who, pk.to_string());
}

IdentityClaim::IdentityClaim(IdentityClaim&& other) noexcept {
  std::lock_guard lock(g_mutex);
  pk_ = std::exchange(other.pk_, std::nullopt);
  fd_ = std::exchange(other.fd_, -1);
}

void IdentityClaim::release() noexcept {
  std::lock_guard lock(g_mutex);
  if (pk_) claimed().erase(*pk_);
  pk_.reset();
#ifdef __linux__
  if (fd_ >= 0) ::close(fd_);
#endif
  fd_ = -1;
}

std::expected<IdentityClaim, IdentityHolder> IdentityClaim::acquire(const p2p::PubKey& pk, bool settled) {
  {
    std::lock_guard lock(g_mutex);
    if (!claimed().insert(pk).second) return std::unexpected(IdentityHolder{IdentityHolder::Kind::ThisProcess});
  }
  IdentityClaim claim(pk);  // from here its end frees the name again
#ifdef __linux__
  const AbstractName name(pk);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && ::bind(fd, name.get(), name.length) == 0 && ::listen(fd, kProbeBacklog) == 0) {
    claim.fd_ = fd;  // no other thread sees this claim yet
    return claim;
  }
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (err != EADDRINUSE) {
    log::warn("Cannot hold this node's identity machine-wide ({}): a second agent started with a copy of this "
              "configuration file by another process would not be refused",
              std::strerror(err));
    return claim;
  }
  std::optional<pid_t> pid;
  switch (probe(name, pid)) {
    case Probe::Ours: return std::unexpected(IdentityHolder{IdentityHolder::Kind::Process, pid});
    case Probe::Stranger:
      // The kernel shares no port across users: the node's binding, not this, keeps them apart.
      log::warn("A process this agent cannot ask (another user's) holds the name of this node's identity; going on");
      return claim;
    case Probe::Settling:
      if (!settled) return std::unexpected(IdentityHolder{IdentityHolder::Kind::Settling});
      log::warn("A process holds the name of this node's identity without answering; going on");
      return claim;
  }
#endif
  return claim;
}

}  // namespace velarix::agent
