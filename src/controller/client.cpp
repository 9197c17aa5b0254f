/*
 * ControllerClient talks to the controller's HTTP API. Each call goes through request, which joins
 * base_url and path, signs the call with an HMAC header or a bearer token, sends it under a
 * deadline with an optional stop, and returns the body only when it is UTF-8 and the status is
 * 2xx. put serialises JSON and discards the answer. get_networks_config_toml and upload_metrics
 * check their preconditions (a node key, HMAC auth) before delegating. The ResponseDecoder
 * specialisations read a TOML text, a JSON text or a parsed JSON value as a network configuration,
 * a configuration with its reading notes, or a plain string.
 */
#include "controller/client.h"

#include <sodium.h>

#include <chrono>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "agent/status_format.h"
#include "crypto/crypto.h"
#include "util/hex.h"
#include "util/log.h"

namespace velarix::controller {

namespace asio = boost::asio;
using agent::BodyPolicy;
using agent::HttpError;
using agent::HttpField;
using agent::HttpRequest;
using agent::HttpTarget;

namespace {

// Tags the text as a RequestBuild error, the kind used for failures while building the header or
// body before anything is sent.
Error request_build(std::string text) { return Error::with_text(Error::Kind::RequestBuild, std::move(text)); }

// Turns nlohmann's parse exception into an error string, so callers stay on std::expected.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The networks answer as `read` gives it, with what reading noticed.
template <class Read>
std::expected<NetworksAnswer, std::string> read_answer(Read&& read) {
  // read fills answer.notes through the pointer while it parses; on failure the notes are dropped
  // with the answer.
  NetworksAnswer answer;
  auto config = read(&answer.notes);
  if (!config) return std::unexpected(config.error().message());
  answer.config = std::move(*config);
  return answer;
}

}  // namespace

std::expected<network::MultiNetworkConfig, std::string> ResponseDecoder<network::MultiNetworkConfig>::toml(
    std::string_view text) {
  auto v = network::MultiNetworkConfig::from_toml(text);
  if (!v) return std::unexpected(v.error().message());
  return std::move(*v);
}

std::expected<network::MultiNetworkConfig, std::string> ResponseDecoder<network::MultiNetworkConfig>::json(
    std::string_view text) {
  auto v = network::MultiNetworkConfig::from_json(text);
  if (!v) return std::unexpected(v.error().message());
  return std::move(*v);
}

std::expected<network::MultiNetworkConfig, std::string> ResponseDecoder<network::MultiNetworkConfig>::json_value(
    const nlohmann::json& value) {
  auto v = network::MultiNetworkConfig::from_json_value(value);
  if (!v) return std::unexpected(v.error().message());
  return std::move(*v);
}

// The lambda is called at once inside read_answer, so capturing the view `text` by value cannot
// outlive the caller's buffer.
std::expected<NetworksAnswer, std::string> ResponseDecoder<NetworksAnswer>::toml(std::string_view text) {
  return read_answer([text](network::DocumentNotes* notes) { return network::MultiNetworkConfig::from_toml(text, notes); });
}

std::expected<NetworksAnswer, std::string> ResponseDecoder<NetworksAnswer>::json(std::string_view text) {
  return read_answer([text](network::DocumentNotes* notes) { return network::MultiNetworkConfig::from_json(text, notes); });
}

// value is captured by reference, which is sound only because read_answer calls the lambda before
// returning.
std::expected<NetworksAnswer, std::string> ResponseDecoder<NetworksAnswer>::json_value(const nlohmann::json& value) {
  return read_answer(
      [&value](network::DocumentNotes* notes) { return network::MultiNetworkConfig::from_json_value(value, notes); });
}

// A TOML document is a table, never a bare string, so this reading is always refused.
std::expected<std::string, std::string> ResponseDecoder<std::string>::toml(std::string_view) {
  return std::unexpected(std::string("invalid type: map, expected a string"));
}

std::expected<std::string, std::string> ResponseDecoder<std::string>::json(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::unexpected(v.error());
  return json_value(*v);
}

std::expected<std::string, std::string> ResponseDecoder<std::string>::json_value(const nlohmann::json& value) {
  // For example, the body 42 gives "invalid type: number, expected a string", and the body "abc"
  // (quoted) yields abc.
  if (!value.is_string()) return std::unexpected("invalid type: " + std::string(value.type_name()) + ", expected a string");
  return value.get<std::string>();
}

std::expected<std::string, Error> ControllerClient::build_hmac_auth_header(std::string_view shared_secret,
                                                                           std::int64_t timestamp,
                                                                           std::span<const std::uint8_t> body) {
  if (auto init = p2p::crypto::init(); !init) return std::unexpected(request_build(init.error().message()));
  // Base64 decodes to at most 3 bytes per 4 characters, so this bounds the key. A 43-character
  // secret gets a 33-byte buffer for its 32 decoded bytes.
  std::vector<std::uint8_t> key(shared_secret.size() * 3 / 4 + 1);
  std::size_t key_len = 0;
  const char* end = nullptr;
  // The end check requires the whole secret to be consumed, so text with trailing characters where
  // decoding stopped is refused as well as text that fails to decode.
  if (sodium_base642bin(key.data(), key.size(), shared_secret.data(), shared_secret.size(), nullptr, &key_len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != shared_secret.data() + shared_secret.size()) {
    return std::unexpected(request_build(
        "Failed to build authorization header: the shared secret is not URL-safe Base64 without padding"));
  }
  // Shrinks to the decoded length so the HMAC key has no spare trailing byte.
  key.resize(key_len);
  auto digest = p2p::crypto::sha256(body);
  if (!digest) return std::unexpected(request_build("Failed to build authorization header: " + digest.error().message()));
  // The signed message is the decimal timestamp followed by the raw SHA-256 of the body; timestamp
  // 12345 gives five ASCII digits, then 32 digest bytes.
  const std::string ts = std::to_string(timestamp);
  std::vector<std::uint8_t> message(ts.begin(), ts.end());
  message.insert(message.end(), digest->begin(), digest->end());
  const auto mac = p2p::crypto::hmac_sha256(key, message);
  // Wipes the decoded secret; the header carries only the timestamp and the hex MAC.
  sodium_memzero(key.data(), key.size());
  return "HMAC-Auth " + ts + ":" + p2p::util::hex::bytes_to_hex(mac);
}

agent::HttpClient ControllerClient::create_client() { return agent::HttpClient::create(); }

asio::awaitable<std::expected<agent::MappedBuffer, Error>> ControllerClient::request(std::string method,
                                                                                      std::string path,
                                                                                      std::optional<std::string> accept,
                                                                                      std::string body) const {
  // Joined as text, not resolved: a base ending in "/api" and the path "/nodes/me/metrics" give
  // ".../api/nodes/me/metrics".
  const std::string uri = base_url + path;
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) co_return std::unexpected(Error::with_text(Error::Kind::UriParse, parsed.error().message()));
  // The URI goes through masked_url so credentials written in base_url do not reach the trace log.
  log::trace("Controller API request: {} {}", method, agent::masked_url(uri));

  std::string authorization;
  if (auth.kind == ControllerAuth::Kind::Hmac) {
    // Unix seconds, taken per request, become the timestamp part of the HMAC header.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto header = build_hmac_auth_header(
        auth.value, now, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!header) co_return std::unexpected(std::move(header.error()));
    authorization = std::move(*header);
  } else {
    authorization = "Bearer " + auth.value;
  }

  const auto client = create_client();
  auto target = HttpTarget::from_url(uri);
  if (!target) co_return std::unexpected(Error::with_text(Error::Kind::RequestFailed, target.error().message));
  HttpRequest req{.method = std::move(method), .target = std::move(*target), .fields = {}, .body = std::move(body)};
  req.fields.push_back(HttpField{"Connection", "close"});
  req.fields.push_back(HttpField{"Authorization", std::move(authorization)});
  // Accept is sent only for a GET with an accept type. Every other request, including a GET
  // without one, is labelled as JSON even when its body is empty.
  if (req.method == "GET" && accept) {
    req.fields.push_back(HttpField{"Accept", *accept});
  } else {
    req.fields.push_back(HttpField{"Content-Type", "application/json"});
  }
  // The node key header goes out whenever it is set; get_networks_config_toml refuses to run
  // without it.
  if (node_pk) req.fields.push_back(HttpField{"velarix-pk", node_pk->to_string()});
  if (auto ok = req.check(); !ok) co_return std::unexpected(request_build("Failed to build request: " + ok.error()));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto response = co_await client.send(req, BodyPolicy::Always, deadline, stop ? &*stop : nullptr);
  if (!response) {
    const HttpError& e = response.error();
    std::string text = e.kind == HttpError::Kind::Timeout
                           ? fmt::format("request timed out after {} ms", timeout.count())
                           : e.message;
    // body_phase marks a failure after the response had begun, reported as ResponseBody rather
    // than RequestFailed.
    if (e.body_phase) {
      co_return std::unexpected(
          Error::with_text(Error::Kind::ResponseBody, "Failed to collect response body: " + text));
    }
    co_return std::unexpected(Error::with_text(Error::Kind::RequestFailed, std::move(text)));
  }
  agent::MappedBuffer answer = std::move(*response->body);
  const std::string_view text = answer.view();
  // UTF-8 is checked before the status, so a non-UTF-8 error page is reported as ResponseUtf8, not
  // as a status error.
  if (auto bad = agent::utf8_error(text)) co_return std::unexpected(Error::with_text(Error::Kind::ResponseUtf8, *bad));
  log::trace("Controller API response status: {}", agent::status_text(response->status));
  log::trace("Controller API response body: {}", agent::masked(text));
  // Only 2xx succeeds: 204 returns an empty buffer, while 301 or 404 becomes an error that carries
  // the body text.
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected(Error::from_status(static_cast<std::uint16_t>(response->status), text));
  }
  co_return answer;
}

asio::awaitable<std::expected<void, Error>> ControllerClient::put(std::string path,
                                                                  const nlohmann::ordered_json& body) const {
  std::string json;
  try {
    // dump can throw, for example on a string holding invalid UTF-8; that becomes a RequestBuild
    // error instead of an exception.
    json = body.dump();
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(request_build(std::string("Failed to serialize request body: ") + e.what()));
  }
  auto answer = co_await request("PUT", std::move(path), std::nullopt, std::move(json));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The response body is discarded; only success or the error matters to put's callers.
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<NetworksAnswer, Error>> ControllerClient::get_networks_config_toml() const {
  // Checked before any network work, so a missing key never produces a request.
  if (!node_pk) co_return std::unexpected(request_build("get_networks_config_toml requires node public key to be set"));
  co_return co_await get<NetworksAnswer>("/nodes/me/networks/config.toml", "application/toml");
}

asio::awaitable<std::expected<void, Error>> ControllerClient::upload_metrics(
    const UpdateNodeMetricsRequest& request) const {
  // Metrics uploads are refused for bearer authentication before sending, so they always carry an
  // HMAC signature over the body.
  if (auth.kind != ControllerAuth::Kind::Hmac) co_return std::unexpected(request_build("upload_metrics requires HMAC authentication"));
  co_return co_await put("/nodes/me/metrics", request.to_json());
}

}  // namespace velarix::controller
