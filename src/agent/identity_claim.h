#pragma once
// One agent per node identity on a machine.
//
// Two agents with one key bind the same UDP port (the node's own sockets share
// it with port reuse), so the kernel splits the key's datagrams between them,
// and the super peer takes each one's HELLOs for the other's: both lose
// packets and neither can tell why. The usual cause is a configuration file
// copied to make a second node.
//
// A claim is a name in the registry of this process and, on Linux (Android
// included), a unix socket bound in the abstract namespace under a name made
// from the public key and listening, so that a second claimant learns who
// holds it (SO_PEERCRED). The kernel frees the name with the process, however
// it ends. The abstract namespace belongs to the network namespace, which is
// also what UDP ports belong to. A platform without it (one tunnel process
// per configuration) has the registry alone.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "identity/identity.h"

namespace velarix::agent {

// Who holds an identity that cannot be claimed.
struct IdentityHolder {
  enum class Kind {
    ThisProcess,  // another agent of this process
    Process,      // another process of this user (`pid` when the kernel said)
    Settling,     // the name is bound but nobody listens yet: a claimant at this instant, or a stranger
  };
  Kind kind;
  std::optional<pid_t> pid = {};

  // "Identity in use" text: who holds the identity, and the likely cause.
  std::string describe(const p2p::PubKey& pk) const;
};

class IdentityClaim {
 public:
  // Claims `pk` for one agent, or says who holds it. With `settled`, a name
  // nobody listens on (IdentityHolder::Settling) no longer counts: the agent
  // goes on with the registry of this process alone, and says so.
  static std::expected<IdentityClaim, IdentityHolder> acquire(const p2p::PubKey& pk, bool settled = false);

  IdentityClaim() = default;  // holds nothing
  IdentityClaim(IdentityClaim&& other) noexcept;
  IdentityClaim& operator=(IdentityClaim&&) = delete;
  ~IdentityClaim() { release(); }

  // Frees the identity for another agent; idempotent and safe from any thread.
  void release() noexcept;

 private:
  explicit IdentityClaim(const p2p::PubKey& pk) : pk_(pk) {}
  std::optional<p2p::PubKey> pk_;
  int fd_ = -1;  // the listening socket that holds the name machine-wide
};

}  // namespace velarix::agent
