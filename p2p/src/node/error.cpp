/*
 * Turns node and peer errors into readable text. Each message() visits its variant with one lambda
 * per alternative. An error that wraps another (a peer, message or crypto error inside a node
 * error) calls the inner error's own message(), so the prefixes stack, as in "Peer error: Crypto
 * error: …". Endpoints and message types are printed through two local helpers. kind_name maps an
 * Error::Kind to its alternative's name through a table indexed by the kind's number.
 */
#include "node/error.h"

#include <fmt/format.h>

#include "util/text.h"

#include "message/long_header.h"
#include "util/hex.h"

namespace velarix::p2p {

namespace {

using velarix::util::Overloaded;

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Types up to and including Unite are printed by their name from message_type_name; any higher
// byte is printed as its decimal number, so an unknown type never reaches the name lookup.
std::string type_text(std::uint8_t type) {
  if (type <= static_cast<std::uint8_t>(MessageType::Unite)) return std::string(message_type_name(type));
  return std::to_string(type);
}

}  // namespace

// std::visit needs a lambda for every alternative and one return type for all of them, so each
// lambda yields a std::string. The literal-only cases wrap their text in std::string for this,
// since a bare literal would make that lambda return a pointer instead.
std::string PeerError::message() const {
  return std::visit(
      Overloaded{
          [](const Crypto& e) { return "Crypto error: " + e.inner.message(); },
          [](const SuperPeerLookupFailed& e) {
            // reason is the resolver's text as stored in the alternative, so the line reads
            // "Failed to resolve super peer address <address>: <reason>".
            return fmt::format("Failed to resolve super peer address {}: {}", e.address, e.reason);
          },
          [](const SuperPeerResolveTimeout& e) {
            return fmt::format("Timeout of {} ms exceeded while resolving super peer address {}", e.timeout_ms,
                               e.address);
          },
          [](const SuperPeerResolveEmpty&) { return std::string("Super peer address resolved to no addresses"); },
      },
      v_);
}

// The wrapping alternatives add their own prefix in front of the inner error's message. A
// PeerError that holds a Crypto error therefore prints "Peer error: Crypto error: " followed by
// the crypto error's text.
std::string Error::message() const {
  using util::hex::bytes_to_hex;
  return std::visit(
      Overloaded{
          [](const SendFailed& e) { return "Send failed: " + e.io.message(); },
          [](const MessageError& e) { return "Message error: " + e.inner.message(); },
          [](const PeerError& e) { return "Peer error: " + e.inner.message(); },
          [](const CryptoError& e) { return "Crypto error: " + e.inner.message(); },
          [](const BindParseError& e) { return "Invalid bind address: " + e.text; },
          [](const BindError& e) { return fmt::format("Failed to bind to {}: {}", endpoint_text(e.addr), e.io.message()); },
          [](const NetworkIdInvalid& e) { return "Invalid network id: " + bytes_to_hex(e.received); },
          [](const SuperPeerNetworkIdMismatch& e) {
            // Both network ids are 4-byte arrays shown as hex, so the two clashing ids can be
            // compared side by side.
            return fmt::format("Super peers have different network ids: {} and {}", bytes_to_hex(e.first),
                               bytes_to_hex(e.other));
          },
          [](const PowInvalid& e) {
            // Example: a sender with difficulty 12 against a minimum of 16 yields "Invalid proof
            // of work: <key> has difficulty 12, below the minimum 16".
            return fmt::format("Invalid proof of work: {} has difficulty {}, below the minimum {}", e.sender.to_string(),
                               e.difficulty, e.minimum);
          },
          [](const MessageUnarmed&) { return std::string("Message is unarmed but messages must be armed"); },
          [](const MessageArmed&) { return std::string("Message is armed but messages must be unarmed"); },
          [](const MessageTypeUnexpected& e) { return "Unexpected message type " + type_text(e.type); },
          [](const NoSuperPeers&) { return std::string("No super peers configured"); },
          [](const MessageInvalidRecipient&) { return std::string("Message is addressed to another node"); },
          [](const HelloTooOld& e) { return fmt::format("HELLO too old: sent at {} µs, now {} µs", e.time, e.now); },
          [](const AckTimeIsInFuture& e) {
            // time and now are both microseconds, so the gap between them is the amount by which
            // the echoed time runs ahead of this node's clock.
            return fmt::format("ACK time is in the future: {} µs, now {} µs", e.time, e.now);
          },
          [](const AckTooOld& e) { return fmt::format("ACK too old: HELLO sent at {} µs, now {} µs", e.time, e.now); },
          [](const RecvBufDisconnected&) { return std::string("Receive buffer disconnected"); },
          [](const MessageTypeInvalid& e) { return fmt::format("Invalid message type {}", e.type); },
          [](const GetAddrsFailed& e) { return "Failed to get interface addresses: " + e.io.message(); },
          [](const SendingDirectError& e) {
            return fmt::format("Failed to send directly to {}: {}", endpoint_text(e.addr), e.io.message());
          },
          [](const SendingRelayedError& e) {
            return fmt::format("Failed to relay message to {} via super peer {}", e.recipient.to_string(),
                               e.super_peer.to_string());
          },
          [](const UdpLocalAddrError& e) { return "Failed to get local UDP address: " + e.io.message(); },
          [](const PeerNotPresent& e) { return fmt::format("Peer {} not present", e.key.to_string()); },
          [](const TcpShutdownError& e) { return "Failed to shut down TCP connection: " + e.io.message(); },
          [](const HousekeepingFailed& e) { return "Housekeeping failed: " + e.reason; },
          [](const HelloEndpointInvalid& e) { return "Invalid endpoint in HELLO: " + endpoint_text(e.endpoint); },
          [](const HelloAddressInvalid& e) { return "Invalid address in HELLO: " + e.address.to_string(); },
          [](const AppLenInvalid& e) {
            // Example: len 1500 and mtu 1400 read "Message of 1500 bytes exceeds the network MTU
            // of 1400 bytes".
            return fmt::format("Message of {} bytes exceeds the network MTU of {} bytes", e.len, e.mtu);
          },
          [](const PeersListCapacityExceeded& e) {
            return fmt::format("Peers list capacity exceeded: at most {} peers", e.max_peers);
          },
          [](const SuperPeerResolveWrongFamily& e) {
            return "Super peer address has the wrong address family: " + endpoint_text(e.addr);
          },
          [](const SendHandleAlreadyCreated& e) {
            return fmt::format("Send handle for {} already created", e.key.to_string());
          },
          [](const ShortIdOutdated&) { return std::string("Short id no longer matches a peer"); },
          [](const SendHandleClosed&) { return std::string("Send handle closed"); },
          [](const RecipientIsSuperPeer& e) { return fmt::format("Recipient {} is a super peer", e.key.to_string()); },
          [](const SendToSelf&) { return std::string("Cannot send to self"); },
          [](const HelloTimeIsInFuture& e) {
            // Same form as the ACK case: both values are microseconds, and time is the HELLO's own
            // send time.
            return fmt::format("HELLO time is in the future: sent at {} µs, now {} µs", e.time, e.now);
          },
          [](const MessageReplayed&) { return std::string("Message was received before (replayed) or is too old"); },
          [](const AckUnmatched& e) {
            // Only the HELLO time is kept, because an ACK that matches no sent HELLO has no path
            // to name.
            return fmt::format("ACK for a HELLO at {} µs that was not sent on its path", e.time);
          },
          [](const NewcomersThrottled& e) {
            return fmt::format("Too many messages from unknown senders: at most {} key exchanges per second",
                               e.per_second);
          },
      },
      v_);
}

// The table is indexed by the kind's underlying number, which follows the order of Error::Variant.
// Entry i must therefore name the alternative at index i.
std::string_view kind_name(Error::Kind kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "SendFailed",         "MessageError",
      "PeerError",          "CryptoError",
      "BindParseError",     "BindError",
      "NetworkIdInvalid",   "SuperPeerNetworkIdMismatch",
      "PowInvalid",         "MessageUnarmed",
      "MessageArmed",       "MessageTypeUnexpected",
      "NoSuperPeers",       "MessageInvalidRecipient",
      "HelloTooOld",        "AckTimeIsInFuture",
      "AckTooOld",          "RecvBufDisconnected",
      "MessageTypeInvalid", "GetAddrsFailed",
      "SendingDirectError", "SendingRelayedError",
      "UdpLocalAddrError",  "PeerNotPresent",
      "TcpShutdownError",   "HousekeepingFailed",
      "HelloEndpointInvalid", "HelloAddressInvalid",
      "AppLenInvalid",      "PeersListCapacityExceeded",
      "SuperPeerResolveWrongFamily", "SendHandleAlreadyCreated",
      "ShortIdOutdated",    "SendHandleClosed",
      "RecipientIsSuperPeer", "SendToSelf",
      "HelloTimeIsInFuture", "MessageReplayed",
      "AckUnmatched",       "NewcomersThrottled",
  };
  // Ties the table's length to the number of alternatives, so adding an alternative without a name
  // fails to compile. The order of the names is not checked and has to be kept by hand.
  static_assert(std::size(kNames) == Error::kAlternatives);
  const auto i = static_cast<std::size_t>(kind);
  // A Kind built from an out-of-range byte (for example 200) yields "Unknown" instead of reading
  // past the table.
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

}  // namespace velarix::p2p
