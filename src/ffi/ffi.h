#pragma once
// Helpers shared by the C functions: texts from the host, and a guard that
// keeps every failure on this side of the boundary.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/network_change.h"
#include "agent/status_format.h"

#include "util/log.h"
#include "util/utf8.h"
#include "velarix_agent.h"

namespace velarix::ffi {

// The host's NUL-terminated text, when it is valid UTF-8.
inline std::optional<std::string> to_string(const char* s) {
  std::string text(s);
  if (!util::utf8::is_valid(text)) return std::nullopt;
  return text;
}

// A copy of the status report for the host, from malloc (NULL when memory runs
// out); a text holding a NUL byte becomes "Status generation failed".
char* status_c_string(std::string_view text) noexcept;

// Why the last function of the C interface that returns a status code failed
// on the calling thread: the text velarix_agent_last_error hands out. Emptied
// as each such function begins (`guarded`), set where it fails (`fail`).
std::string& last_error() noexcept;

// Keeps `reason` (the credentials of URLs in it masked) as the last error and
// returns `code`. A reason that spans lines keeps them: the host shows it as it
// would show a document, the log as one escaped line.
int32_t fail(int32_t code, std::string_view reason) noexcept;

// Runs `f`; anything thrown (memory exhaustion included) becomes ERR_FAILURE.
template <class F>
int32_t guarded(F&& f) noexcept {
  last_error().clear();
  try {
    return f();
  } catch (const std::exception& e) {
    log::error("Unexpected failure at the C interface: {}", agent::masked(e.what()));
    return fail(VELARIX_AGENT_ERR_FAILURE, std::string("unexpected failure: ") + e.what());
  } catch (...) {
    log::error("Unexpected failure at the C interface");
  }
  return fail(VELARIX_AGENT_ERR_FAILURE, "unexpected failure");
}

// The reason of a NULL argument where the function needs one.
inline int32_t null_argument(std::string_view names) {
  return fail(VELARIX_AGENT_ERR_FAILURE, std::string(names) + " must not be NULL");
}

// The agent's network-change callback that hands each change to the host's C
// function as a CNetworkChange whose texts live for the call.
std::function<void(agent::NetworkChange)> c_network_change_callback(void (*callback)(const CNetworkChange*));

}  // namespace velarix::ffi
