// C functions over the agent configuration file and its network list.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "agent/config.h"
#include "agent/config_lock.h"
#include "agent/status_format.h"
#include "version_info.h"
#include "ffi/ffi.h"
#include "ffi/handles.h"
#include "util/log.h"
#include "velarix_agent.h"

using velarix::agent::AgentConfig;
using velarix::agent::ConfigFileLock;
using velarix::agent::UnknownKeys;
using velarix::agent::Url;
using velarix::ffi::fail;
using velarix::ffi::guarded;
using velarix::ffi::null_argument;
using velarix::ffi::to_string;

namespace {

// The enumerator values index kVerbs in edit_failed, so the order here and there must match.
enum class Edit { Add, Remove, Enable, Disable };

// The host sees -2, the reason in the log and as the last error.
int32_t edit_failed(Edit op, const velarix::agent::Error& e) {
  // Add is 0 and Disable 3, so a failed Edit::Disable logs "Failed to disable a network ..."; the
  // log gets the masked message while fail gets it unmasked.
  static constexpr const char* kVerbs[] = {"add", "remove", "enable", "disable"};
  velarix::log::warn("Failed to {} a network in the configuration file: {}", kVerbs[static_cast<int>(op)],
                     velarix::agent::masked(e.message()));
  return fail(VELARIX_AGENT_ERR_FAILURE, e.message());
}

// Shared body of the four network edits: converts both C strings, takes the file lock, reloads,
// applies one change to the URL-keyed map and saves. Each refusal returns before the save, so a
// refused edit writes nothing, apart from a file that load_or_generate may have created.
int32_t edit_network(Edit op, const char* path, const char* network_url) {
  if (path == nullptr || network_url == nullptr) return null_argument("path and network_url");
  // Only disabling traces its steps; the other edits run the same path without trace output.
  const bool trace = op == Edit::Disable;
  if (trace) velarix::log::trace("Extracting path string from pointer");
  auto path_str = to_string(path);
  if (!path_str) {
    if (trace) velarix::log::trace("Failed to convert path to string, returning ERR_UTF8");
    return fail(VELARIX_AGENT_ERR_UTF8, "path is not valid UTF-8");
  }
  if (trace) velarix::log::trace("Extracting network URL string from pointer");
  auto url_str = to_string(network_url);
  if (!url_str) {
    if (trace) velarix::log::trace("Failed to convert network_url to string, returning ERR_UTF8");
    return fail(VELARIX_AGENT_ERR_UTF8, "network_url is not valid UTF-8");
  }
  // Enabling or disabling in a missing file creates the file first.
  if (op == Edit::Enable || op == Edit::Disable) {
    // This runs before the lock is taken; the load under the lock then reads the file it made.
    if (auto made = AgentConfig::load_or_generate(*path_str); !made) return edit_failed(op, made.error());
  }
  // Held until the change is written: a running agent's save waits for it and
  // then merges its own changes onto this one.
  auto lock = ConfigFileLock::acquire(*path_str);
  if (!lock) return edit_failed(op, lock.error());
  // Enabling and disabling reported the unknown keys in their first load.
  const bool loaded_before = op == Edit::Enable || op == Edit::Disable;
  auto cfg = AgentConfig::load(*path_str, loaded_before ? UnknownKeys::Ignore : UnknownKeys::Warn);
  if (!cfg) return edit_failed(op, cfg.error());
  // The parsed URL keys the map, while Add stores the caller's text as given in config_url.
  auto url = Url::parse(*url_str);
  if (!url) return fail(VELARIX_AGENT_ERR_INVALID_URL, "invalid URL: " + url.error());
  auto it = cfg->network.find(*url);
  // The caller knows which network it named.
  const auto refused = [](int32_t code, std::string_view why) { return fail(code, "the network " + std::string(why)); };
  switch (op) {
    case Edit::Add: {
      // The new entry starts from a default Network with only config_url set, so it is enabled
      // unless the default says otherwise.
      if (it != cfg->network.end()) return refused(VELARIX_AGENT_ERR_NETWORK_EXISTS, "is already in the configuration file");
      velarix::network::Network net;
      net.config_url = *url_str;
      cfg->network.emplace(std::move(*url), std::move(net));
      break;
    }
    case Edit::Remove:
      if (it == cfg->network.end()) return refused(VELARIX_AGENT_ERR_NETWORK_NOT_FOUND, "is not in the configuration file");
      cfg->network.erase(it);
      break;
    case Edit::Enable:
      if (it == cfg->network.end()) return refused(VELARIX_AGENT_ERR_NETWORK_NOT_FOUND, "is not in the configuration file");
      // Enable and Disable refuse a change that would do nothing with their own codes, so the host
      // can tell "already so" from a real failure.
      if (!it->second.disabled) return refused(VELARIX_AGENT_ERR_ALREADY_ENABLED, "is not disabled");
      it->second.disabled = false;
      break;
    case Edit::Disable:
      if (it == cfg->network.end()) return refused(VELARIX_AGENT_ERR_NETWORK_NOT_FOUND, "is not in the configuration file");
      if (it->second.disabled) return refused(VELARIX_AGENT_ERR_ALREADY_DISABLED, "is already disabled");
      it->second.disabled = true;
      break;
  }
  if (auto saved = cfg->save(*path_str); !saved) return edit_failed(op, saved.error());
  return VELARIX_AGENT_OK;
}

// The array velarix_agent_config_networks hands out knows its own length: a
// header before its first element holds the count, so that an accessor given
// an index past the end refuses it instead of reading beyond the array.
constexpr std::size_t kArrayHeader = alignof(std::max_align_t);
// The header must hold the count and keep the elements behind it aligned; where max_align_t aligns
// to 16, the count takes the first 4 bytes and the array starts at byte 16.
static_assert(kArrayHeader >= sizeof(int32_t) && kArrayHeader % alignof(NetworkInfo) == 0);

// Valid only for a pointer from velarix_agent_config_networks, whose count sits kArrayHeader bytes
// before the first element.
int32_t length_of(const NetworkInfo* networks) {
  int32_t count;
  // memcpy reads the count without assuming the address's alignment or type.
  std::memcpy(&count, reinterpret_cast<const unsigned char*>(networks) - kArrayHeader, sizeof count);
  return count;
}

// Element `index` of an array from velarix_agent_config_networks, or NULL when the index is outside it.
const NetworkInfo* element(const NetworkInfo* networks, int32_t index) {
  // NULL is checked before length_of, which would otherwise read before a null pointer; with a
  // length of 3, both index 3 and index -1 give NULL.
  if (networks == nullptr || index < 0 || index >= length_of(networks)) return nullptr;
  return &networks[index];
}

// A malloc'd copy of `s`, or NULL when it holds a NUL byte or memory runs out.
char* c_string(std::string_view s) {
  // A C string cannot carry an interior NUL, so such a value is dropped rather than cut short; the
  // result is freed with free().
  if (s.find('\0') != std::string_view::npos) return nullptr;
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

}  // namespace

extern "C" {

// On success the host owns the handle and frees it with velarix_agent_config_free; on failure out
// is untouched and the error's own C code is returned.
int32_t velarix_agent_config_load_or_generate(const char* path, AgentConfigPtr** out) {
  return guarded([&]() -> int32_t {
    if (path == nullptr || out == nullptr) return null_argument("path and out");
    auto path_str = to_string(path);
    if (!path_str) return fail(VELARIX_AGENT_ERR_UTF8, "path is not valid UTF-8");
    auto cfg = AgentConfig::load_or_generate(*path_str);
    if (!cfg) {
      velarix::log::warn("Error loading config: {}", velarix::agent::masked(cfg.error().message()));
      return fail(cfg.error().c_code(), cfg.error().message());
    }
    *out = new AgentConfigPtr{std::move(*cfg)};
    return VELARIX_AGENT_OK;
  });
}

// Runs outside guarded and clears the last error itself; out must have room for every byte of the
// key, as nothing here checks its size.
int32_t velarix_agent_config_id_pk(const AgentConfigPtr* config, uint8_t* out) {
  velarix::ffi::last_error().clear();
  if (config == nullptr || out == nullptr) return null_argument("config and out");
  const auto& pk = config->config.identity.pk().bytes();
  std::memcpy(out, pk.data(), pk.size());
  return VELARIX_AGENT_OK;
}

void velarix_agent_config_free(AgentConfigPtr* config) {
  if (config == nullptr) return;
  velarix::log::trace("Freeing AgentConfigPtr");
  delete config;
}

int32_t velarix_agent_config_network_add(const char* path, const char* network_url) {
  return guarded([&] { return edit_network(Edit::Add, path, network_url); });
}

int32_t velarix_agent_config_network_remove(const char* path, const char* network_url) {
  return guarded([&] { return edit_network(Edit::Remove, path, network_url); });
}

int32_t velarix_agent_config_network_enable(const char* path, const char* network_url) {
  return guarded([&] { return edit_network(Edit::Enable, path, network_url); });
}

int32_t velarix_agent_config_network_disable(const char* path, const char* network_url) {
  return guarded([&] { return edit_network(Edit::Disable, path, network_url); });
}

// Reads the list from the file without taking the lock and returns it as one malloc'd block for
// velarix_agent_config_networks_free. Entries whose URL holds a NUL are left out, so count can be
// below the file's number of networks.
int32_t velarix_agent_config_networks(const char* path, NetworkInfo** out, int32_t* count) {
  return guarded([&]() -> int32_t {
    if (path == nullptr || out == nullptr || count == nullptr) return null_argument("path, out and count");
    auto path_str = to_string(path);
    if (!path_str) return fail(VELARIX_AGENT_ERR_UTF8, "path is not valid UTF-8");
    auto cfg = AgentConfig::load(*path_str);
    // Unlike load_or_generate above, a failed load returns the generic failure code, with the
    // loader's message.
    if (!cfg) return fail(VELARIX_AGENT_ERR_FAILURE, cfg.error().message());
    std::vector<NetworkInfo> infos;
    infos.reserve(cfg->network.size());
    for (const auto& [url, net] : cfg->network) {
      char* url_c = c_string(url.as_str());
      if (url_c == nullptr) continue;
      // A name holding a NUL becomes NULL, the same as no name, so the host cannot tell the two
      // apart.
      char* name_c = net.name ? c_string(*net.name) : nullptr;
      infos.push_back(NetworkInfo{url_c, net.disabled ? 1 : 0, name_c});
    }
    // With no usable network nothing is allocated; the free function returns at once for a NULL
    // array.
    if (infos.empty()) {
      *out = nullptr;
      *count = 0;
      return VELARIX_AGENT_OK;
    }
    const auto length = static_cast<int32_t>(infos.size());  // the file's size bounds it far below INT32_MAX
    // One block holds the header and then the elements; with a 16-byte header, three entries of S
    // bytes each take 16 + 3·S bytes.
    auto* block = static_cast<unsigned char*>(std::malloc(kArrayHeader + infos.size() * sizeof(NetworkInfo)));
    // The strings already copied are freed one by one, since infos holds only their pointers.
    if (block == nullptr) {
      for (auto& i : infos) {
        std::free(i.url);
        std::free(i.name);
      }
      return fail(VELARIX_AGENT_ERR_FAILURE, "out of memory");
    }
    std::memcpy(block, &length, sizeof length);
    // The host gets the address past the header; the free function steps back by kArrayHeader to
    // reach the malloc'd start.
    auto* array = reinterpret_cast<NetworkInfo*>(block + kArrayHeader);
    std::memcpy(array, infos.data(), infos.size() * sizeof(NetworkInfo));
    *out = array;
    *count = length;
    return VELARIX_AGENT_OK;
  });
}

const char* velarix_agent_network_url(const NetworkInfo* networks, int32_t index) {
  const NetworkInfo* info = element(networks, index);
  return info ? info->url : nullptr;
}

int32_t velarix_agent_network_disabled(const NetworkInfo* networks, int32_t index) {
  // A NULL array or negative index gives -1, a non-negative index past the end gives
  // VELARIX_AGENT_ERR_FAILURE, and a valid one gives 1 for disabled or 0 for enabled.
  if (networks == nullptr || index < 0) return -1;
  const NetworkInfo* info = element(networks, index);
  return info ? info->disabled : VELARIX_AGENT_ERR_FAILURE;
}

const char* velarix_agent_network_name(const NetworkInfo* networks, int32_t index) {
  const NetworkInfo* info = element(networks, index);
  return info ? info->name : nullptr;
}

void velarix_agent_config_networks_free(NetworkInfo* networks, int32_t count) {
  // count only has to be at least 1; the header's length decides how many entries are freed, so a
  // host count that is too small still frees every string.
  if (networks == nullptr || count < 1) return;
  // The array's own length: a larger count from the host must not free beyond it.
  const int32_t length = length_of(networks);
  for (int32_t i = 0; i < length; ++i) {
    if (networks[i].url != nullptr) {
      velarix::log::trace("Dropping NetworkInfo url and freeing CString");
      std::free(networks[i].url);
    }
    if (networks[i].name != nullptr) {
      velarix::log::trace("Dropping NetworkInfo name and freeing CString");
      std::free(networks[i].name);
    }
  }
  // The block is freed from its malloc'd start, kArrayHeader bytes before the pointer the host
  // holds.
  std::free(reinterpret_cast<unsigned char*>(networks) - kArrayHeader);
}

// The pointer from version_cstr is passed through unchanged; nothing is allocated here.
const char* velarix_agent_version(void) { return velarix::version_cstr(); }

}  // extern "C"
