/*
 * Sends one HTTP/1.1 request on a fresh connection and reads the response, over plain TCP or over
 * TLS that verifies the chain and host name, all within one deadline and within fixed bounds on
 * head, interim responses and body. The call path runs send, which may race the work against a
 * cancellation token, then exchange_on_new_connection, which checks the request, resolves,
 * connects and, for https, sets up verification and handshakes, then exchange, which writes the
 * request, skips 1xx heads and reads the body into a MappedBuffer through MappedBody. A
 * process-wide TLS context is shared between clients, rebuilt only when the certificate
 * environment variables change, and takes its compiled-in anchors from a one-time parse. The file
 * also holds helpers for URL splitting, header checks, field lookup, reason phrases and UTF-8
 * validation.
 */
#include "agent/http_client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "agent/mapped_buffer.h"
#include "agent/url.h"
#include "util/resolver.h"
#include "util/text.h"

namespace velarix::agent {

namespace detail {
// PEM text of the compiled-in bundle and its length in bytes; BIO_new_mem_buf reads exactly that
// many, so the text needs no terminator.
extern const unsigned char kTrustAnchorsPem[];
extern const std::size_t kTrustAnchorsPemSize;
}  // namespace detail

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Makes each awaited operation yield its error code in a tuple instead of throwing, so every
// failure can be turned into an HttpError.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Interim (1xx) responses skipped before the final one; a server sends one or two.
constexpr std::size_t kMaxInterimResponses = 8;

// The compiled-in anchors, parsed once; every client's store takes references.
class EmbeddedAnchors {
 public:
  // Reads certificates one after another until PEM_read_bio_X509 returns null, which happens at
  // the end of the bundle or at the first entry it cannot parse. If the BIO cannot be created, the
  // list stays empty and verification rests on the system store alone.
  EmbeddedAnchors() {
    BIO* bio = BIO_new_mem_buf(detail::kTrustAnchorsPem, static_cast<int>(detail::kTrustAnchorsPemSize));
    if (bio != nullptr) {
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs_.push_back(cert);
      BIO_free(bio);
    }
    // Left in this thread's OpenSSL error queue, the stale entry could be reported by a later,
    // unrelated OpenSSL call.
    ERR_clear_error();  // the end of the bundle reads as an error
  }
  // X509_STORE_add_cert takes its own reference, so freeing these does not invalidate the stores
  // built from them.
  ~EmbeddedAnchors() {
    for (X509* cert : certs_) X509_free(cert);
  }
  EmbeddedAnchors(const EmbeddedAnchors&) = delete;
  EmbeddedAnchors& operator=(const EmbeddedAnchors&) = delete;

  // Borrowed pointers: callers add them to stores but must not free them.
  const std::vector<X509*>& certs() const noexcept { return certs_; }

 private:
  std::vector<X509*> certs_;
};

// The function-local static is parsed on first use, initialised once even under concurrent calls,
// and kept until program exit.
const std::vector<X509*>& embedded_anchors() {
  static const EmbeddedAnchors anchors;
  return anchors.certs();
}

// Accepts the HTTP token characters. (c | 0x20) folds upper case onto lower case, e.g. 'G' (0x47)
// becomes 'g' (0x67), and maps no non-letter into 'a'..'z'.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

HttpError error(HttpError::Kind kind, std::string message, bool body_phase = false) {
  return HttpError{kind, std::move(message), body_phase};
}

// Any failure at or after the deadline counts as a timeout, whatever its code, as well as beast's
// own timeout error.
bool timed_out(const boost::system::error_code& ec, Clock::time_point deadline) {
  return ec == beast::error::timeout || Clock::now() >= deadline;
}

HttpError timeout_error(bool body_phase = false) {
  return error(HttpError::Kind::Timeout, "request timed out", body_phase);
}

// Resolution within the deadline; a name that is not answered by then costs only this request.
asio::awaitable<std::expected<tcp::resolver::results_type, HttpError>> resolve(const std::string& host,
                                                                               const std::string& port,
                                                                               Clock::time_point deadline) {
  // The port is expected as decimal text, as from_url produces it; std::stoul throws on anything
  // else.
  const auto port_number = static_cast<std::uint16_t>(std::stoul(port));
  // resolve_host enforces the deadline itself and reports running out of time as timed_out.
  auto found = co_await p2p::util::resolve_host(host, deadline);
  if (!found && found.error() == asio::error::timed_out) co_return std::unexpected(timeout_error());
  if (!found) {
    co_return std::unexpected(
        error(HttpError::Kind::Connect, fmt::format("failed to resolve {}: {}", host, found.error().message())));
  }
  // An empty answer is turned into a Connect error here, so async_connect never gets an empty
  // range.
  if (found->empty()) {
    co_return std::unexpected(error(HttpError::Kind::Connect, fmt::format("no address found for {}", host)));
  }
  std::vector<tcp::endpoint> endpoints;
  endpoints.reserve(found->size());
  // Each address is paired with the port in the order the resolver gave, which is the order
  // async_connect tries them.
  for (const auto& ip : *found) endpoints.emplace_back(ip, port_number);
  co_return tcp::resolver::results_type::create(endpoints.begin(), endpoints.end(), host, port);
}

// A response body read into a mapping of its own, of exactly the announced
// length or else the bound: it never grows, never passes the bound, and its
// memory goes back to the system with it (see MappedBuffer).
struct MappedBody {
  using value_type = MappedBuffer;

  // The BodyReader beast drives while parsing: init once with the announced length, put for each
  // decoded chunk of body bytes, finish at the end.
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // With a length, the mapping is exactly that size, e.g. Content-Length 1000 maps 1000 bytes.
    // Without one (chunked or read until close), it maps the full kMaxResponseBody of 2 MiB. A
    // length above the bound fails before anything is mapped, and a failed mapping is reported as
    // not_enough_memory.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length && *length > kMaxResponseBody) {
        ec = http::error::body_limit;
        return;
      }
      body_ = MappedBuffer(length ? static_cast<std::size_t>(*length) : kMaxResponseBody);
      ec = body_.mapped() ? beast::error_code()
                          : boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }

    // n counts only buffers that were appended; the first append the mapping refuses stops the
    // read with body_limit, which exchange reports as BodyTooLarge.
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        if (!body_.append(std::string_view(static_cast<const char*>(b.data()), b.size()))) {
          ec = http::error::body_limit;
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }

    // Nothing is held back in put, so there is nothing to flush.
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    // The body of the message the parser owns; the reader writes straight into it.
    value_type& body_;
  };
};

// Works over a plain tcp_stream or an ssl_stream; the deadline is used only to classify errors,
// because the stream's own expiry, set by the caller, bounds every read and write.
template <class Stream>
asio::awaitable<std::expected<HttpResponse, HttpError>> exchange(Stream& stream, const HttpRequest& request,
                                                                 BodyPolicy policy, Clock::time_point deadline) {
  http::request<http::string_body> req;
  req.version(11);
  req.method_string(request.method);
  req.target(request.target.target);
  req.set(http::field::host, request.target.host_header);
  // insert keeps repeated names, so every field goes out in the caller's order after Host.
  for (const auto& f : request.fields) req.insert(f.name, f.value);
  // An empty body sends no Content-Length field at all.
  if (!request.body.empty()) {
    req.body() = request.body;
    req.content_length(request.body.size());
  }

  auto [write_ec, written] = co_await http::async_write(stream, req, kTuple);
  (void)written;
  if (write_ec) {
    if (timed_out(write_ec, deadline)) co_return std::unexpected(timeout_error());
    co_return std::unexpected(
        error(HttpError::Kind::Protocol, "failed to send the request: " + write_ec.message()));
  }

  // The buffer may grow to kMaxReadBuffer (64 KiB); a head line or chunk framing that needs more
  // fails with buffer_overflow.
  beast::flat_buffer buffer(kMaxReadBuffer);
  // Interim (1xx) heads come before the final one and are skipped; together
  // with it they stay within the head limit, and only so many may come.
  std::optional<http::response_parser<MappedBody>> head;
  // The bytes used by heads so far. Each new parser gets what remains, e.g. after a 1,000-byte 100
  // Continue head the final head may have 32,768 − 1,000 = 31,768 bytes.
  std::size_t head_bytes = 0;
  for (std::size_t interim = 0;; ++interim) {
    // A parser handles a single message, so each head, interim or final, gets a fresh one.
    head.emplace();
    head->header_limit(static_cast<std::uint32_t>(kMaxResponseHead - head_bytes));
    // No body limit yet: a response whose body is not read may announce any size.
    head->body_limit(boost::none);
    auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, *head, kTuple);
    if (head_ec) {
      if (timed_out(head_ec, deadline)) co_return std::unexpected(timeout_error());
      // Both codes mean the head did not fit, either within the remaining head allowance or within
      // the read buffer.
      if (head_ec == http::error::header_limit || head_ec == http::error::buffer_overflow) {
        co_return std::unexpected(error(HttpError::Kind::Protocol,
                                        fmt::format("response head larger than {} bytes", kMaxResponseHead)));
      }
      co_return std::unexpected(
          error(HttpError::Kind::Protocol, "failed to read the response head: " + head_ec.message()));
    }
    head_bytes += head_n;
    const unsigned status = head->get().result_int();
    // Any non-1xx status ends the loop and leaves its parser in head, ready for the body.
    if (status < 100 || status > 199) break;
    // Nothing asked to switch protocols: what follows would not be HTTP.
    if (status == 101) {
      co_return std::unexpected(error(HttpError::Kind::Protocol, "unexpected 101 Switching Protocols"));
    }
    // interim counts from 0, so eight interim heads are skipped and the ninth fails here.
    if (interim == kMaxInterimResponses) {
      co_return std::unexpected(
          error(HttpError::Kind::Protocol, fmt::format("more than {} interim (1xx) responses", kMaxInterimResponses)));
    }
  }
  auto& parser = *head;

  HttpResponse response;
  response.status = parser.get().result_int();
  // Fields are copied in the order received, with duplicates kept.
  for (const auto& f : parser.get()) {
    response.fields.push_back(HttpField{std::string(f.name_string()), std::string(f.value())});
  }
  const bool success = response.status >= 200 && response.status <= 299;
  // Under OnSuccess a non-2xx body is never read and body stays empty; its bytes are left on a
  // connection that is closed afterwards.
  if (policy == BodyPolicy::Always || success) {
    const auto too_large = [] {
      return error(HttpError::Kind::BodyTooLarge, fmt::format("response body larger than {} bytes", kMaxResponseBody),
                   true);
    };
    // Rejects an oversized announced length before any body byte is read.
    if (const auto announced = parser.content_length(); announced && *announced > kMaxResponseBody) {
      co_return std::unexpected(too_large());
    }
    // The limit now also bounds chunked and close-delimited bodies, which announce no length.
    parser.body_limit(kMaxResponseBody);
    // The head alone can end the message, for example with Content-Length: 0, and then no read is
    // needed.
    if (!parser.is_done()) {
      auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, kTuple);
      (void)body_n;
      if (body_ec) {
        if (body_ec == http::error::body_limit) co_return std::unexpected(too_large());
        // body_limit is checked first, so an oversized body near the deadline is still reported as
        // BodyTooLarge.
        if (timed_out(body_ec, deadline)) co_return std::unexpected(timeout_error(true));
        co_return std::unexpected(error(HttpError::Kind::Body, body_ec.message(), true));
      }
    }
    response.body = std::move(parser.get().body());
  }
  co_return response;
}

// Prefers OpenSSL's verification result, which names the certificate problem, over the handshake's
// generic error message.
std::string verify_failure(SSL* ssl, const boost::system::error_code& ec) {
  const long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
  return ec.message();
}

// Looked up linearly by status_text; codes not listed get a generic text.
constexpr std::pair<unsigned, std::string_view> kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

// For example 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_text(unsigned status) {
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

// Accepts only well-formed UTF-8 and reports the index where the first bad sequence starts. It
// rejects stray continuation bytes, overlong forms (C0, C1, E0 followed by a byte below A0, F0
// followed by a byte below 90), surrogates (ED followed by a byte above 9F), values beyond F4 8F
// BF BF, and sequences cut off at the end; e.g. E0 80 80 fails at index 0.
std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // len stays 0 for lead bytes 0x80–0xC1 and 0xF5–0xFF, and a sequence running past the end also
    // fails.
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned char c = at(i + k);
      ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    }
    if (!ok) return fmt::format("invalid utf-8 sequence from index {}", i);
    i += len;
  }
  return std::nullopt;
}

std::expected<HttpTarget, HttpError> HttpTarget::from_url(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) return std::unexpected(error(HttpError::Kind::InvalidUrl, "invalid URL: " + parsed.error()));
  const auto& u = *parsed;
  const std::string scheme(u.scheme());
  HttpTarget t;
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return std::unexpected(error(HttpError::Kind::InvalidUrl, fmt::format("unsupported URL scheme '{}'", scheme)));
  }
  const std::string_view host = u.host();
  if (host.empty()) return std::unexpected(error(HttpError::Kind::InvalidUrl, "URL without a host"));
  // An IPv6 host is written in brackets; the resolver wants the bare address.
  t.host = host.starts_with('[') && host.ends_with(']') ? std::string(host.substr(1, host.size() - 2))
                                                         : std::string(host);
  // Falls back to 443 or 80 when the URL carries neither a port nor a known default.
  t.port = std::to_string(u.port_or_known_default().value_or(t.tls ? 443 : 80));
  // The URL's serialisation leaves a scheme's default port out, and so does the Host field.
  t.host_header = std::string(host);
  if (u.port()) t.host_header += ":" + std::to_string(*u.port());
  // An empty path becomes "/"; the query is kept, and a fragment is never part of the target.
  t.target = u.path().empty() ? "/" : std::string(u.path());
  if (auto query = u.query()) {
    t.target += '?';
    t.target += *query;
  }
  return t;
}

// Only the fields are checked. Bytes of 0x80 and above are allowed in values, while CR, LF, NUL
// and the other controls except tab, as well as DEL, are rejected.
std::expected<void, std::string> HttpRequest::check() const {
  for (const auto& f : fields) {
    if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), [](char c) {
          return is_token_char(static_cast<unsigned char>(c));
        })) {
      return std::unexpected(fmt::format("invalid HTTP header name '{}'", f.name));
    }
    for (char c : f.value) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7F) {
        return std::unexpected(fmt::format("invalid HTTP header value for '{}'", f.name));
      }
    }
  }
  return {};
}

// Lowercases each name on every call; the returned view points into this response and is valid
// only while its fields are unchanged.
std::optional<std::string_view> HttpResponse::field(std::string_view name) const {
  const std::string lower = util::ascii_lower(name);
  for (const auto& f : fields) {
    if (util::ascii_lower(f.name) == lower) return std::string_view(f.value);
  }
  return std::nullopt;
}

namespace {

// Clients using this context accept TLS 1.2 or later and always verify the peer against the
// embedded anchors plus the default paths.
std::shared_ptr<ssl::context> make_tls_context() {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* cert : embedded_anchors()) X509_STORE_add_cert(store, cert);
  // The system store, or what SSL_CERT_FILE / SSL_CERT_DIR name; missing ones are fine.
  boost::system::error_code ec;
  // The error is ignored: with no system store, the embedded anchors still apply, and
  // ERR_clear_error drops whatever the failed loads queued.
  tls->set_default_verify_paths(ec);
  ERR_clear_error();
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

// An unset variable and an empty one give the same result.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// The key joins both variables with a newline, e.g. SSL_CERT_FILE=/a with SSL_CERT_DIR unset gives
// "/a\n". A changed key builds a new context, and clients created earlier keep the old one alive
// through their shared_ptr. The mutex guards the cached pair, while the environment is read before
// the lock is taken.
HttpClient HttpClient::create() {
  // Loading the stores costs a parse of every anchor: share one context while
  // the environment still names the same extra anchors.
  static std::mutex mutex;
  static std::shared_ptr<ssl::context> cached;
  static std::string cached_key;
  const std::string key = env_or_empty("SSL_CERT_FILE") + '\n' + env_or_empty("SSL_CERT_DIR");
  HttpClient client;
  std::lock_guard lock(mutex);
  if (!cached || cached_key != key) {
    cached = make_tls_context();
    cached_key = key;
  }
  client.tls_ = cached;
  return client;
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(
    const HttpRequest& request, BodyPolicy policy, Clock::time_point deadline,
    const p2p::util::CancellationToken* stop) const {
  // With no token there is nothing to race against.
  if (stop == nullptr) co_return co_await exchange_on_new_connection(request, policy, deadline);
  const auto cancelled = [] { return error(HttpError::Kind::Cancelled, "request cancelled: the agent is stopping"); };
  // A token that is already cancelled fails before any lookup or connect starts.
  if (stop->is_cancelled()) co_return std::unexpected(cancelled());
  // Once a request: the race costs nothing worth avoiding. The losing request
  // is cancelled where it waits, and its connection closes with its frame.
  using namespace asio::experimental::awaitable_operators;
  // Both run, and the first to finish cancels the other; variant index 0 holds the exchange's
  // result, index 1 means cancellation won.
  auto result = co_await (exchange_on_new_connection(request, policy, deadline) || stop->cancelled());
  if (result.index() == 1) co_return std::unexpected(cancelled());
  co_return std::move(std::get<0>(result));
}

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::exchange_on_new_connection(
    const HttpRequest& request, BodyPolicy policy, Clock::time_point deadline) const {
  // Invalid fields fail before any network work.
  if (auto ok = request.check(); !ok) co_return std::unexpected(error(HttpError::Kind::InvalidRequest, ok.error()));
  const HttpTarget& target = request.target;
  // A default-constructed client has no context; it can still send plain http requests.
  if (target.tls && !tls_) co_return std::unexpected(error(HttpError::Kind::Tls, "TLS is not configured"));

  auto endpoints = co_await resolve(target.host, target.port, deadline);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(executor);
  // One expiry bounds the connect, handshake, write and reads, because tcp_stream applies it to
  // every operation until it is changed; the ssl_stream below wraps this same stream and inherits
  // it.
  tcp.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await tcp.async_connect(*endpoints, kTuple);
  (void)endpoint;
  if (connect_ec) {
    if (timed_out(connect_ec, deadline)) co_return std::unexpected(timeout_error());
    co_return std::unexpected(error(HttpError::Kind::Connect, fmt::format("failed to connect to {}:{}: {}", target.host,
                                                                          target.port, connect_ec.message())));
  }

  if (!target.tls) {
    auto response = co_await exchange(tcp, request, policy, deadline);
    boost::system::error_code ignored;
    // Shutdown errors do not matter for a one-request connection; the socket closes when tcp is
    // destroyed.
    tcp.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return response;
  }

  beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), *tls_);
  SSL* ssl_handle = stream.native_handle();
  boost::system::error_code ip_ec;
  // The comma expression tries to parse the host as an address and yields true when that succeeds.
  const bool is_ip = (asio::ip::make_address(target.host, ip_ec), !ip_ec);
  // SNI carries only DNS names, so it is sent only when the host is not an IP literal.
  if (!is_ip) SSL_set_tlsext_host_name(ssl_handle, target.host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  // Forbids wildcards in part of a label, such as "w*.example.com".
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP literal must match an IP address in the certificate, while a name is matched as a DNS
  // host name.
  const int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str())
                        : X509_VERIFY_PARAM_set1_host(param, target.host.data(), target.host.size());
  if (set != 1) {
    ERR_clear_error();
    co_return std::unexpected(
        error(HttpError::Kind::Tls, fmt::format("cannot verify the host name '{}'", target.host)));
  }
  stream.set_verify_mode(ssl::verify_peer);

  auto [hs_ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hs_ec) {
    if (timed_out(hs_ec, deadline)) co_return std::unexpected(timeout_error());
    // The reason is read before ERR_clear_error, which would otherwise discard it.
    const std::string reason = verify_failure(ssl_handle, hs_ec);
    ERR_clear_error();
    co_return std::unexpected(
        error(HttpError::Kind::Tls, fmt::format("TLS handshake with {} failed: {}", target.host, reason)));
  }
  auto response = co_await exchange(stream, request, policy, deadline);
  // Clears errors queued during this exchange so they do not appear in later OpenSSL calls on the
  // same thread.
  ERR_clear_error();
  co_return response;
}

}  // namespace velarix::agent
