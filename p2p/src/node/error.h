/*
 * Declares two error types built on std::variant. PeerError holds resolution and crypto failures
 * for a single peer. Error holds every failure of the node, and can wrap a PeerError, a
 * MessageError or a CryptoError as one of its alternatives. Both classes pair the variant with a
 * Kind enum whose values must match the variant's order, since kind() casts the variant index
 * directly. Both offer typed access through get<T>() and text through message().
 */
#pragma once
// Errors of the peer-to-peer node: the node `Error` and the peer error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "crypto/crypto.h"
#include "identity/identity.h"
#include "message/message_error.h"

namespace velarix::p2p {

// Each alternative is a small struct that carries only the data its message needs. The alternative
// held is read back through kind() or get<T>().
class PeerError {
 public:
  struct Crypto {
    CryptoError inner;
  };
  struct SuperPeerLookupFailed {
    std::string address;
    // Kept as text, not as an error code, so the message shows it unchanged.
    std::string reason;  // the resolver's error text
  };
  struct SuperPeerResolveTimeout {
    std::string address;
    // The time allowed for resolving the address, in milliseconds.
    std::uint64_t timeout_ms;
  };
  struct SuperPeerResolveEmpty {};

  using Variant = std::variant<Crypto, SuperPeerLookupFailed, SuperPeerResolveTimeout, SuperPeerResolveEmpty>;
  // Must list the alternatives in the same order as Variant, because kind() turns the variant
  // index straight into this enum.
  enum class Kind : std::uint8_t { Crypto, SuperPeerLookupFailed, SuperPeerResolveTimeout, SuperPeerResolveEmpty };

  // Accepts any value that the variant itself can be built from, such as any alternative struct. A
  // constructor without the constraint would also take the bare CryptoError below.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  PeerError(T&& alternative) : v_(std::forward<T>(alternative)) {}
  // A bare CryptoError cannot build the variant, because Crypto is an aggregate with no converting
  // constructor. This overload wraps it, so a crypto failure turns into a PeerError implicitly.
  PeerError(CryptoError e) : v_(Crypto{e}) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  template <class T>
  const T* get() const noexcept {
    // Returns nullptr when the error holds a different alternative, so callers test the pointer
    // instead of catching an exception.
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const noexcept { return v_; }
  std::string message() const;

 private:
  Variant v_;
};

// Since the nested structs MessageError, PeerError and CryptoError hide the namespace types of the
// same names inside this class, the wrapped types must be written as p2p::MessageError and so on.
class Error {
 public:
  using NetworkIdBytes = std::array<std::uint8_t, 4>;
  using UdpEndpoint = boost::asio::ip::udp::endpoint;

  struct SendFailed {
    std::error_code io;
  };
  struct MessageError {
    // Wraps a failure reported by the message layer, whose own message() supplies the text after
    // the "Message error: " prefix.
    p2p::MessageError inner;
  };
  struct PeerError {
    p2p::PeerError inner;
  };
  struct CryptoError {
    p2p::CryptoError inner;
  };
  struct BindParseError {
    std::string text;  // what could not be read as a bind address
  };
  struct BindError {
    std::error_code io;
    // The endpoint that could not be bound, kept next to the system error so the message can name
    // both.
    UdpEndpoint addr;
  };
  struct NetworkIdInvalid {
    // The id as it arrived on the wire, not the node's own.
    NetworkIdBytes received;
  };
  struct SuperPeerNetworkIdMismatch {
    NetworkIdBytes first;
    // first and other come from two configured super peers whose ids disagree.
    NetworkIdBytes other;
  };
  struct PowInvalid {
    PubKey sender;
    unsigned difficulty = 0;     // of the sender's proof of work
    std::uint8_t minimum = 0;    // the node's min_pow_difficulty
  };
  struct MessageUnarmed {};
  struct MessageArmed {};
  struct MessageTypeUnexpected {
    // A known type that arrived where it is not allowed, printed by name when it is within the
    // known range.
    std::uint8_t type;
  };
  struct NoSuperPeers {};
  struct MessageInvalidRecipient {};
  struct HelloTooOld {
    std::uint64_t time;  // the HELLO's time, µs since the Unix epoch
    std::uint64_t now;
  };
  struct AckTimeIsInFuture {
    std::uint64_t time;  // the echoed time, µs since the Unix epoch
    std::uint64_t now;
  };
  struct AckTooOld {
    std::uint64_t time;
    // Same units as HelloTooOld: microseconds, with time being the HELLO's send time.
    std::uint64_t now;
  };
  struct RecvBufDisconnected {};
  struct MessageTypeInvalid {
    // A type byte that matches no known message type.
    std::uint8_t type;
  };
  struct GetAddrsFailed {
    std::error_code io;
  };
  struct SendingDirectError {
    std::error_code io;
    UdpEndpoint addr;
  };
  struct SendingRelayedError {
    PubKey super_peer;
    // Names both ends of the relay: the super peer the message went through and the peer it was
    // meant for.
    PubKey recipient;
  };
  struct UdpLocalAddrError {
    std::error_code io;
  };
  struct PeerNotPresent {
    PubKey key;
  };
  struct TcpShutdownError {
    std::error_code io;
  };
  struct HousekeepingFailed {
    // Free text, printed after the "Housekeeping failed: " prefix.
    std::string reason;
  };
  struct HelloEndpointInvalid {
    UdpEndpoint endpoint;
  };
  struct HelloAddressInvalid {
    boost::asio::ip::address address;
  };
  struct AppLenInvalid {
    std::size_t len;
    // len and mtu are both byte counts; the error means len was larger than mtu.
    std::size_t mtu;
  };
  struct PeersListCapacityExceeded {
    // The largest number of peers the list may hold.
    std::uint64_t max_peers;
  };
  struct SuperPeerResolveWrongFamily {
    // The resolved endpoint whose address family could not be used.
    UdpEndpoint addr;
  };
  struct SendHandleAlreadyCreated {
    PubKey key;
  };
  struct ShortIdOutdated {};
  struct SendHandleClosed {};
  struct RecipientIsSuperPeer {
    PubKey key;
  };
  struct SendToSelf {};
  struct HelloTimeIsInFuture {
    std::uint64_t time;
    std::uint64_t now;
  };
  struct MessageReplayed {};
  struct AckUnmatched {
    // The HELLO time, in microseconds, that the ACK echoed without any path having sent it.
    std::uint64_t time;
  };
  struct NewcomersThrottled {
    std::uint32_t per_second;  // key exchanges allowed for unknown senders
  };

  using Variant =
      std::variant<SendFailed, MessageError, PeerError, CryptoError, BindParseError, BindError, NetworkIdInvalid,
                   SuperPeerNetworkIdMismatch, PowInvalid, MessageUnarmed, MessageArmed, MessageTypeUnexpected,
                   NoSuperPeers, MessageInvalidRecipient, HelloTooOld, AckTimeIsInFuture, AckTooOld,
                   RecvBufDisconnected, MessageTypeInvalid, GetAddrsFailed, SendingDirectError, SendingRelayedError,
                   UdpLocalAddrError, PeerNotPresent, TcpShutdownError, HousekeepingFailed, HelloEndpointInvalid,
                   HelloAddressInvalid, AppLenInvalid, PeersListCapacityExceeded, SuperPeerResolveWrongFamily,
                   SendHandleAlreadyCreated, ShortIdOutdated, SendHandleClosed, RecipientIsSuperPeer, SendToSelf,
                   HelloTimeIsInFuture, MessageReplayed, AckUnmatched, NewcomersThrottled>;

  // Same order as the alternatives of Variant.
  enum class Kind : std::uint8_t {
    // kind() casts the variant index, and kind_name indexes its table by the same number. Moving a
    // value here without moving its alternative in Variant therefore mislabels every later error.
    SendFailed,
    MessageError,
    PeerError,
    CryptoError,
    BindParseError,
    BindError,
    NetworkIdInvalid,
    SuperPeerNetworkIdMismatch,
    PowInvalid,
    MessageUnarmed,
    MessageArmed,
    MessageTypeUnexpected,
    NoSuperPeers,
    MessageInvalidRecipient,
    HelloTooOld,
    AckTimeIsInFuture,
    AckTooOld,
    RecvBufDisconnected,
    MessageTypeInvalid,
    GetAddrsFailed,
    SendingDirectError,
    SendingRelayedError,
    UdpLocalAddrError,
    PeerNotPresent,
    TcpShutdownError,
    HousekeepingFailed,
    HelloEndpointInvalid,
    HelloAddressInvalid,
    AppLenInvalid,
    PeersListCapacityExceeded,
    SuperPeerResolveWrongFamily,
    SendHandleAlreadyCreated,
    ShortIdOutdated,
    SendHandleClosed,
    RecipientIsSuperPeer,
    SendToSelf,
    HelloTimeIsInFuture,
    MessageReplayed,
    AckUnmatched,
    NewcomersThrottled,
  };
  // kind_name checks its table's length against this count at compile time.
  static constexpr std::size_t kAlternatives = std::variant_size_v<Variant>;

  // Takes any alternative struct directly. The wrapped inner error types fail this constraint,
  // because the aggregate wrapper structs have no converting constructors, so they go to the
  // overloads below.
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Error(T&& alternative) : v_(std::forward<T>(alternative)) {}
  // The inner errors convert to the alternative that carries them.
  Error(p2p::MessageError e) : v_(MessageError{e}) {}
  // Moved rather than copied, because a PeerError may carry strings.
  Error(p2p::PeerError e) : v_(PeerError{std::move(e)}) {}
  Error(p2p::CryptoError e) : v_(CryptoError{e}) {}

  // Valid because the enumerators follow Variant's order one for one.
  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const noexcept { return v_; }
  std::string message() const;

 private:
  Variant v_;
};

// The name of an alternative ("SendFailed", ...).
std::string_view kind_name(Error::Kind kind) noexcept;

}  // namespace velarix::p2p
