// C functions that run the agent: runtime, TUN device, start, shut-down,
// UDP-binding cancellation and the network-change callback.

#include <cstring>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/config.h"
#include "ffi/ffi.h"
#include "ffi/handles.h"
#include "util/log.h"
#include "util/net.h"
#include "util/runtime.h"
#include "velarix_agent.h"

using velarix::agent::Agent;
using velarix::agent::NetworkChange;
using velarix::agent::TunDevice;
using velarix::ffi::guarded;
using velarix::p2p::util::Runtime;

namespace {

// A text the host can read: "" when it would hold a NUL byte.
std::string c_safe(std::string s) { return s.find('\0') == std::string::npos ? s : std::string(); }

}  // namespace

// Wraps the host's C callback in a function the agent can call with a NetworkChange. Each change
// becomes three strings local to the lambda call, and the host receives pointers into them that
// stay valid only until its callback returns.
std::function<void(NetworkChange)> velarix::ffi::c_network_change_callback(
    void (*callback)(const CNetworkChange*)) {
  return [callback](NetworkChange change) {
    auto texts = velarix::agent::to_texts(change);
    // A C reader would stop at an embedded NUL and see a shortened value, so such a text is
    // replaced whole rather than cut.
    texts.ips = c_safe(std::move(texts.ips));
    texts.routes = c_safe(std::move(texts.routes));
    texts.dns_server = c_safe(std::move(texts.dns_server));
    velarix::log::trace("Calling network_change_callback with NetworkChange: ips='{}', routes='{}'", texts.ips,
                        texts.routes);
    CNetworkChange c{texts.ips.data(), texts.routes.data(), texts.dns_server.data()};
    // The host must copy anything it keeps before returning, because texts is destroyed when this
    // lambda call ends.
    callback(&c);
  };
}

extern "C" {

// On success the host owns the new handle and releases it with velarix_agent_runtime_free; on a
// NULL out nothing is allocated.
int32_t velarix_agent_runtime(RuntimePtr** out) {
  return guarded([&]() -> int32_t {
    if (out == nullptr) return velarix::ffi::null_argument("out");
    *out = new RuntimePtr(std::make_shared<Runtime>());
    return VELARIX_AGENT_OK;
  });
}

// Deleting a null pointer does nothing, so freeing NULL is allowed.
void velarix_agent_runtime_free(RuntimePtr* runtime) { delete runtime; }

// Wraps a file descriptor the host opened as a TUN device on the runtime's executor; on failure
// out is not written and the reason goes both to the log and to fail.
int32_t velarix_agent_tun_device_create(const RuntimePtr* runtime, int32_t fd, TunDevicePtr** out) {
  return guarded([&]() -> int32_t {
    if (runtime == nullptr || out == nullptr) return velarix::ffi::null_argument("runtime and out");
    auto& rt = const_cast<RuntimePtr*>(runtime)->runtime;
    auto device = TunDevice::from_fd(rt.executor(), fd);
    if (!device) {
      velarix::log::trace("Failed to create TUN device from file descriptor {}", fd);
      // The host's developer learns here, not from a tunnel that carries nothing, what is wrong.
      const auto& e = device.error();
      // Errors of the TUN refusal category already read as a reason and are used as they stand;
      // any other gets the prefix, giving for descriptor 7 "file descriptor 7 is unusable: "
      // followed by the error's message.
      const std::string why = fmt::format("file descriptor {} is {}", fd,
                                          e.category() == velarix::agent::tun_refusal_category()
                                              ? e.message()
                                              : "unusable: " + e.message());
      velarix::log::warn("TUN device refused: {}", why);
      return velarix::ffi::fail(VELARIX_AGENT_ERR_FAILURE, why);
    }
    *out = new TunDevicePtr{runtime->shared, std::move(*device)};
    return VELARIX_AGENT_OK;
  });
}

void velarix_agent_tun_device_free(TunDevicePtr* tun) { delete tun; }

// Starts an agent from a loaded configuration and blocks the calling thread until Agent::start
// finishes on the runtime; the reserved pointer is ignored and tun may be NULL.
int32_t velarix_agent_start(const RuntimePtr* runtime, const AgentConfigPtr* config, const char* config_path,
                            const TunDevicePtr* tun, void (*network_change_callback)(const CNetworkChange*),
                            const void* /*reserved*/, AgentPtr** out) {
  return guarded([&]() -> int32_t {
    if (runtime == nullptr || config == nullptr || config_path == nullptr || network_change_callback == nullptr ||
        out == nullptr) {
      return velarix::ffi::null_argument("runtime, config, config_path, network_change_callback and out");
    }
    auto path = velarix::ffi::to_string(config_path);
    if (!path) return velarix::ffi::fail(VELARIX_AGENT_ERR_UTF8, "config_path is not valid UTF-8");
    auto& rt = const_cast<RuntimePtr*>(runtime)->runtime;
    // On one of the runtime's own threads (the network-change callback) the
    // wait could never end: refuse instead of blocking the pool.
    if (rt.running_in_this_thread()) {
      velarix::log::error("FFI: Agent start requested from a runtime thread; call it from a thread of the host");
      return velarix::ffi::fail(VELARIX_AGENT_ERR_FAILURE,
                                "called on a thread of the runtime; call it from a thread of the host");
    }
    velarix::agent::PlatformDependent platform;
    // A NULL tun leaves the platform without a device instead of failing.
    platform.tun_device = tun ? tun->device : nullptr;
    platform.network_change_callback = velarix::ffi::c_network_change_callback(network_change_callback);
    // block_on waits on this thread for the coroutine to finish on the runtime, which is why the
    // runtime-thread check must come before it.
    auto started = velarix::p2p::util::block_on(
        rt, Agent::start(config->config, std::move(*path), std::move(platform)));
    // The start error's own C code reaches the host, not the generic failure code.
    if (!started) return velarix::ffi::fail(started.error().c_code(), started.error().message());
    *out = new AgentPtr{runtime->shared, std::move(*started)};
    return VELARIX_AGENT_OK;
  });
}

// Returns nothing: NULL arguments are ignored silently and a call from a runtime thread shows only
// in the log. The runtime argument is only checked for NULL; the agent's own runtime is the one
// blocked on. The handle is not freed here; velarix_agent_free does that.
void velarix_agent_shutdown(const RuntimePtr* runtime, const AgentPtr* agent) {
  if (runtime == nullptr || agent == nullptr) return;
  guarded([&]() -> int32_t {
    // The agent's own share of the runtime: the one it runs on, alive while the agent is.
    if (agent->runtime->running_in_this_thread()) {
      velarix::log::error("FFI: Agent shutdown requested from a runtime thread; call it from a thread of the host");
      return VELARIX_AGENT_ERR_FAILURE;
    }
    velarix::p2p::util::block_on(*agent->runtime, agent->agent.shutdown());
    return VELARIX_AGENT_OK;
  });
}

void velarix_agent_free(AgentPtr* agent) { delete agent; }

// Cancels each UDP binding in the list the agent's node returns at the time of the call; an empty
// list just returns OK.
int32_t velarix_agent_cancel_udp_bindings(const AgentPtr* agent) {
  return guarded([&]() -> int32_t {
    if (agent == nullptr) return velarix::ffi::null_argument("agent");
    velarix::log::trace("FFI: Starting UDP bindings cancellation");
    velarix::log::trace("FFI: Canceling all UDP bindings");
    auto bindings = agent->agent.node()->udp_bindings();
    velarix::log::trace("FFI: Found {} UDP bindings", bindings->size());
    for (const auto& binding : *bindings) {
      velarix::log::trace("FFI: Canceling UDP binding at {}", binding->local_addr());
      binding->cancel_binding();
    }
    velarix::log::trace("FFI: All UDP bindings canceled");
    velarix::log::trace("FFI: Operation successful");
    return VELARIX_AGENT_OK;
  });
}

// These three accessors read the struct the callback was given, so they are usable only during
// that callback; a NULL change gives NULL.
const char* velarix_agent_network_change_ips(const CNetworkChange* change) {
  return change ? change->ips : nullptr;
}

const char* velarix_agent_network_change_routes(const CNetworkChange* change) {
  return change ? change->routes : nullptr;
}

const char* velarix_agent_network_change_dns_server(const CNetworkChange* change) {
  return change ? change->dns_server : nullptr;
}

}  // extern "C"
