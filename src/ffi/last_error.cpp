// The reason of the last failure of a C function, kept for each thread.

#include "ffi/ffi.h"

namespace velarix::ffi {

std::string& last_error() noexcept {
  thread_local std::string text;
  return text;
}

int32_t fail(int32_t code, std::string_view reason) noexcept {
  try {
    last_error() = agent::mask_url_credentials(reason);
  } catch (...) {
    // Out of memory: no reason rather than none at all.
    last_error().clear();
  }
  return code;
}

}  // namespace velarix::ffi

extern "C" const char* velarix_agent_last_error(void) { return velarix::ffi::last_error().c_str(); }
