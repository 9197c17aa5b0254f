#pragma once
// SessionKeyCache: session keys derived for senders the caller keeps no record of, so that one
// sender's repeated messages cost one key exchange (about 70 µs) and not one each. A fixed table
// of `Slots` slots in sets of `Ways`, the set chosen by a keyed hash of the key (nobody can aim at
// another key's set); a key new to a full set takes the place of the set's oldest entry, so keys
// that cycle through the cache stay in it as long as no set gets more than `Ways` of them. Under
// `Locks` striped locks. A key without a session key (not a valid point) can be remembered as such.
// The look-up and the derivation can be one step, so that a key seen by several threads at once
// is derived once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "crypto/crypto.h"
#include "identity/identity.h"
#include "util/keyed_hash.h"

namespace velarix::p2p {

template <std::size_t Slots, std::size_t Locks, std::size_t Ways = 1>
class SessionKeyCache {
  static_assert(Ways >= 1 && Ways <= 255 && Slots % Ways == 0, "whole sets of slots");
  static constexpr std::size_t kSets = Slots / Ways;
  static_assert(kSets % Locks == 0, "each lock guards the same number of sets");

 public:
  enum class Found { No, Key, NoKey };

  SessionKeyCache() : slots_(Slots), oldest_(kSets, 0) {}
  SessionKeyCache(const SessionKeyCache&) = delete;
  SessionKeyCache& operator=(const SessionKeyCache&) = delete;

  // What the cache holds for `pk`; with Found::Key the session key is in `out`.
  Found find(const PubKey& pk, crypto::SessionKey& out) {
    const std::size_t set = set_of(pk);
    std::lock_guard lock(locks_[set % Locks]);
    return found(slot_of(set, pk), out);
  }
  // What the cache holds for `pk`, else what `derive()` finds, kept: one step under the set's
  // lock, so that callers who see a new key at the same time derive it once (the others wait
  // for it). `derive` returns none to decline (nothing is kept: Found::No), else the session key,
  // or none when `pk` has none.
  template <class Derive>
  Found find_or_derive(const PubKey& pk, crypto::SessionKey& out, Derive&& derive) {
    const std::size_t set = set_of(pk);
    std::lock_guard lock(locks_[set % Locks]);
    if (const Slot* slot = slot_of(set, pk)) return found(slot, out);
    const std::optional<std::optional<crypto::SessionKey>> derived = derive();
    if (!derived) return Found::No;
    return found(&keep(set, pk, *derived), out);
  }
  // Keeps `key` (none: `pk` has no session key) for `pk`: in its slot, else in a free one of its
  // set, else in place of the set's oldest entry.
  void put(const PubKey& pk, const std::optional<crypto::SessionKey>& key) {
    const std::size_t set = set_of(pk);
    std::lock_guard lock(locks_[set % Locks]);
    keep(set, pk, key);
  }
  // Frees the slot of `pk`, whose key the caller now keeps elsewhere: the keys of senders that
  // got a record do not push out those of senders that did not.
  void forget(const PubKey& pk) {
    const std::size_t set = set_of(pk);
    std::lock_guard lock(locks_[set % Locks]);
    if (Slot* slot = slot_of(set, pk)) *slot = Slot{};
  }

 private:
  struct Slot {
    bool used = false;
    PubKey pk;
    std::optional<crypto::SessionKey> key;
  };
  static Found found(const Slot* slot, crypto::SessionKey& out) noexcept {
    if (slot == nullptr) return Found::No;
    if (!slot->key) return Found::NoKey;
    out = *slot->key;
    return Found::Key;
  }
  // Under the set's lock.
  Slot* slot_of(std::size_t set, const PubKey& pk) noexcept {
    for (std::size_t w = 0; w < Ways; ++w) {
      Slot& slot = slots_[set * Ways + w];
      if (slot.used && slot.pk == pk) return &slot;
    }
    return nullptr;
  }
  Slot& keep(std::size_t set, const PubKey& pk, const std::optional<crypto::SessionKey>& key) {
    Slot* const first = &slots_[set * Ways];
    Slot* target = slot_of(set, pk);
    for (std::size_t w = 0; w < Ways && target == nullptr; ++w) {
      if (!first[w].used) target = &first[w];
    }
    if (target == nullptr) {
      std::uint8_t& oldest = oldest_[set];
      target = &first[oldest];
      oldest = static_cast<std::uint8_t>((oldest + 1) % Ways);
    }
    *target = Slot{true, pk, key};
    return *target;
  }
  static std::size_t set_of(const PubKey& pk) noexcept {
    return static_cast<std::size_t>(util::keyed_hash(pk.data(), PubKey::kSize) % kSets);
  }
  std::array<std::mutex, Locks> locks_;
  std::vector<Slot> slots_;
  // Per set, the way that a key new to the full set replaces next: the set's slots are filled in
  // order, so that way holds its oldest entry (about, once a slot freed by forget was filled
  // again).
  std::vector<std::uint8_t> oldest_;
};

}  // namespace velarix::p2p
