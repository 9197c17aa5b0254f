// velarix_host: drives the agent library through its C interface only, as a
// host application does: logging, runtime, configuration, TUN device, start,
// network-change callback, shut-down and free. On Linux it also plays the
// platform's part: it creates the TUN interface and applies the addresses and
// routes of every network change to it.
//
//   velarix_host --config PATH [--tun NAME | --tun-fd N] [--seconds N] [--network URL]...
//                [--remove-network URL]... [--enable-network URL]... [--disable-network URL]...
//                [--list-networks] [--status] [--log-level LEVEL | --no-log] [--init-only]
//
// Runs until SIGINT/SIGTERM, or for --seconds when given. SIGUSR1 asks for the
// status report. SIGINT/SIGTERM also end the proof of work of a new identity.

#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/interface_config.h"
#include "host/netlink.h"
#include "host/tun.h"
#include "safe_text.h"
#include "velarix_agent.h"

namespace {

using velarix::host::InterfaceConfig;

constexpr const char* kUsage =
    "usage: velarix_host --config PATH [--tun NAME | --tun-fd N] [--seconds N] [--network URL]...\n"
    "  --config PATH   agent configuration file, created with a new identity when missing\n"
    "  --tun NAME      create the TUN interface NAME, give it the agent's MTU, bring it up and\n"
    "                  apply the agent's addresses and routes to it (needs CAP_NET_ADMIN)\n"
    "  --tun-fd N      an open TUN (or packet) descriptor handed to the agent as it is\n"
    "  --seconds N     stop after N seconds (default: run until SIGINT or SIGTERM)\n"
    "  --network URL   add this network to the configuration file before starting: an http://,\n"
    "                  https:// or file:// URL (one already there is kept)\n"
    "  --remove-network URL, --enable-network URL, --disable-network URL\n"
    "                  remove, enable or disable a network of the configuration file before\n"
    "                  starting (an agent running on the file takes the edit up by itself)\n"
    "  --list-networks print the file's networks (after the edits above) and exit\n"
    "  --status        print the status report once the first network change is applied\n"
    "  --log-level L   show log lines of level L and above on standard error: trace, debug,\n"
    "                  info, warn, error or off (default info; VELARIX_LOG_LEVEL when not given)\n"
    "  --no-log        leave the library's logger uninstalled (no log lines, as for measurements)\n"
    "  --init-only     only load or create the configuration file and make the edits\n"
    "  --version       print the version and exit\n"
    "A flag's value may also follow it after '=' (--config=PATH).\n"
    "Edits are made in the order given; the first one refused ends the program.\n"
    "One velarix_host runs an agent on a configuration file at a time.\n"
    "SIGUSR1 prints the status report.\n";

constexpr const char* kUsageHint = "velarix_host --help shows the usage.\n";

// What a result code of the C interface means, by the header's names.
struct ResultCode {
  int32_t code;
  const char* name;
  const char* text;
};

#define VELARIX_HOST_CODE(name, text) {VELARIX_AGENT_##name, "VELARIX_AGENT_" #name, text}
constexpr ResultCode kResultCodes[] = {
    VELARIX_HOST_CODE(ERR_UTF8, "not valid UTF-8"),
    VELARIX_HOST_CODE(ERR_FAILURE, "failed"),
    VELARIX_HOST_CODE(ERR_INVALID_URL, "invalid URL"),
    VELARIX_HOST_CODE(ERR_NETWORK_NOT_FOUND, "network not found"),
    VELARIX_HOST_CODE(ERR_NETWORK_EXISTS, "network exists"),
    VELARIX_HOST_CODE(ERR_ALREADY_ENABLED, "already enabled"),
    VELARIX_HOST_CODE(ERR_ALREADY_DISABLED, "already disabled"),
    VELARIX_HOST_CODE(ERROR_HTTP_CLIENT, "HTTP client error"),
    VELARIX_HOST_CODE(ERROR_INVALID_URI, "HTTP URI error"),
    VELARIX_HOST_CODE(ERROR_HYPER, "HTTP protocol error"),
    VELARIX_HOST_CODE(ERROR_UTF8, "text that is not UTF-8"),
    VELARIX_HOST_CODE(ERROR_IO, "I/O error: the file cannot be read or written"),
    VELARIX_HOST_CODE(ERROR_TOML_DE, "TOML error: not a valid configuration file"),
    VELARIX_HOST_CODE(ERROR_HTTP, "HTTP error"),
    VELARIX_HOST_CODE(ERROR_URL_PARSE, "URL parsing error"),
    VELARIX_HOST_CODE(ERROR_NETWORK_ERROR, "invalid network configuration"),
    VELARIX_HOST_CODE(ERROR_IDENTITY_ERROR, "identity error"),
    VELARIX_HOST_CODE(ERROR_NODE_ERROR, "node error: no super peers, or sockets that cannot be bound"),
    VELARIX_HOST_CODE(ERROR_TOML_SER, "TOML serialization error"),
    VELARIX_HOST_CODE(ERROR_CONFIG_PARSE, "configuration parse error: a setting does not parse"),
    VELARIX_HOST_CODE(ERROR_NETWORK_ALREADY_EXISTS, "network already exists"),
    VELARIX_HOST_CODE(ERROR_NETWORK_NOT_FOUND, "network not found"),
    VELARIX_HOST_CODE(ERROR_UNSUPPORTED_TUN_PLATFORM, "unsupported TUN creation platform"),
    VELARIX_HOST_CODE(ERROR_CONTROLLER_MANAGED_NETWORK, "controller-managed network"),
    VELARIX_HOST_CODE(ERROR_IDENTITY_IN_USE,
                      "identity in use: another agent on this machine runs with this file's identity"),
};

// What a person who copied a configuration file to make a second node does
// instead; said after the library's reason, which names the other agent.
constexpr const char* kCopiedIdentityAdvice =
    "was the file copied from another node's? Never copy a configuration file to make a node: make a new "
    "identity with velarix_host --config NEW.toml --init-only";
#undef VELARIX_HOST_CODE

// "invalid URL (VELARIX_AGENT_ERR_INVALID_URL, -3)"; `failure` stands for the
// text of ERR_FAILURE where the caller knows what failed.
std::string describe(int32_t code, const char* failure = nullptr, const char* reason = nullptr) {
  for (const auto& c : kResultCodes) {
    if (c.code != code) continue;
    const char* text = reason != nullptr                                        ? reason
                       : code == VELARIX_AGENT_ERR_FAILURE && failure != nullptr ? failure
                                                                                 : c.text;
    return std::string(text) + " (" + c.name + ", " + std::to_string(code) + ")";
  }
  return (reason != nullptr ? std::string(reason) + " (error " : "error ") + std::to_string(code) +
         (reason != nullptr ? ")" : "");
}

// "WHAT: REASON (NAME, CODE)" for a call that failed with `code`, the reason
// being the library's (velarix_agent_last_error, so made right after the
// call). A reason that spans lines (a file's offending line and a caret under
// it) follows the code's own text, each line on its own, indented and escaped
// like every other outside text; without a reason the code's text stands.
std::string refusal(const std::string& what, int32_t code, const char* failure = nullptr,
                    std::optional<std::string_view> given_reason = std::nullopt) {
  const std::string_view reason = given_reason ? *given_reason : std::string_view(velarix_agent_last_error());
  if (reason.empty()) return what + ": " + describe(code, failure);
  if (reason.find('\n') == std::string_view::npos) {
    return what + ": " + describe(code, failure, velarix::text::escaped(reason).c_str());
  }
  std::string text = what + ": " + describe(code, failure) + ":";
  std::string_view rest = reason;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    text += "\n  " + velarix::text::escaped(line);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return text;
}

// A flag mistake: the reason, and where the usage is.
int usage(const std::string& why) {
  std::fprintf(stderr, "velarix_host: %s\n%s", why.c_str(), kUsageHint);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "velarix_host: %s\n", message.c_str());
  return 1;
}

// The editors of the configuration file's network list.
struct Edit {
  const char* flag;
  int32_t (*apply)(const char* path, const char* network_url);
};
constexpr Edit kEdits[] = {
    {"--network", velarix_agent_config_network_add},
    {"--remove-network", velarix_agent_config_network_remove},
    {"--enable-network", velarix_agent_config_network_enable},
    {"--disable-network", velarix_agent_config_network_disable},
};

struct Args {
  std::string config;
  std::string tun_name;
  int tun_fd = -1;
  long seconds = -1;
  std::vector<std::pair<const Edit*, std::string>> edits;  // in the order given
  bool list_networks = false;
  bool status = false;
  bool log = true;
  std::string log_level;  // empty: VELARIX_LOG_LEVEL, else info
  bool init_only = false;
  bool help = false;
  bool version = false;
};

// The names the library's logger takes in VELARIX_LOG_LEVEL.
bool is_log_level(const std::string& name) {
  for (const char* level : {"trace", "debug", "info", "warn", "error", "off"}) {
    if (name == level) return true;
  }
  return false;
}

std::optional<long> parse_long(const char* text, long max) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return std::nullopt;
  return v;
}

constexpr const char* kFetched = "the agent fetches http://, https:// and file:// URLs";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// `path` as a file:// URL, made absolute against the working directory; the
// characters a URL would read otherwise are escaped.
std::string file_url(const std::string& path) {
  std::filesystem::path p = path;
  std::error_code ec;
  if (p.is_relative()) {
    if (auto cwd = std::filesystem::current_path(ec); !ec) p = cwd / p;
  }
  std::string url = "file://";
  for (char c : p.lexically_normal().string()) {
    switch (c) {
      case '%': url += "%25"; break;
      case '?': url += "%3F"; break;
      case '#': url += "%23"; break;
      default: url += c;
    }
  }
  return url;
}

// Whether `text` starts with a host and a port, as the authority of a URL
// would: a name or IPv4 address (or an IPv6 address in brackets), ":", 1 to 5
// digits, then the end, "/", "?" or "#". A scheme the agent fetches followed by
// digits ("http:80") is not taken for one.
bool starts_with_host_port(std::string_view text) {
  std::size_t i = 0;
  if (text.starts_with("[")) {
    i = text.find(']');
    if (i == std::string_view::npos) return false;
    ++i;
  } else {
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.' || text[i] == '-' ||
                               text[i] == '_')) {
      ++i;
    }
    if (i == 0) return false;
    const std::string host = lower(std::string(text.substr(0, i)));
    if (host == "http" || host == "https" || host == "file" || host == "controller") return false;
  }
  if (i >= text.size() || text[i] != ':') return false;
  std::size_t digits = 0;
  while (i + 1 + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1 + digits]))) ++digits;
  const std::size_t end = i + 1 + digits;
  return digits >= 1 && digits <= 5 && (end == text.size() || text[end] == '/' || text[end] == '?' || text[end] == '#');
}

// Why --network refuses `text`, a network the agent could never fetch, or
// nothing. The scheme is read as URLs read it (leading blanks and control
// characters skipped, tabs and line breaks dropped, any case); whether the
// rest parses is the library's to say when the edit is made.
std::optional<std::string> unfetchable_network(const std::string& text) {
  std::string url;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  url.erase(url.begin(),
            std::find_if(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) > ' '; }));
  if (starts_with_host_port(url)) {
    // "127.0.0.1:8080/net.toml": a server's address without its scheme, not a path.
    return "'" + velarix::text::escaped(velarix::text::mask_unparsed_url(text)) + "' is not a URL (" + kFetched +
           "): did you mean " + velarix::text::escaped(velarix::text::mask_unparsed_url("http://" + url)) + "?";
  }
  std::size_t end = 0;
  while (end < url.size() && (std::isalnum(static_cast<unsigned char>(url[end])) || url[end] == '+' ||
                              url[end] == '-' || url[end] == '.')) {
    ++end;
  }
  if (end == 0 || !std::isalpha(static_cast<unsigned char>(url[0])) || end == url.size() || url[end] != ':') {
    if (text.find('/') != std::string::npos || text.ends_with(".toml")) {
      // "//user:password@host/x" reads as a path too: no credentials shown either way.
      return "'" + velarix::text::escaped(velarix::text::mask_unparsed_url(text)) + "' is a path, not a URL (" +
             kFetched + "): did you mean " + velarix::text::escaped(velarix::text::mask_unparsed_url(file_url(text))) +
             "?";
    }
    return "'" + velarix::text::escaped(velarix::text::mask_userinfo(text)) + "' is not a URL; " + kFetched;
  }
  const std::string scheme = lower(url.substr(0, end));
  if (scheme == "http" || scheme == "https") return std::nullopt;
  // The agent's own: they come and go with the controller's list at every tick.
  if (scheme == "controller") return "the agent adds and removes controller:// networks itself, as the controller lists them";
  if (scheme != "file") return std::string(kFetched) + ", not " + scheme + "://";
  // The agent reads the local file at the path: the host must be empty or localhost.
  std::string rest = url.substr(end + 1);
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (!rest.starts_with("/")) return "a file:// URL names a local absolute path: did you mean " + velarix::text::escaped(file_url(rest)) + "?";
  if (rest.starts_with("//")) {
    const auto host_end = rest.find_first_of("/?#", 2);
    const std::string host = rest.substr(2, host_end == std::string::npos ? std::string::npos : host_end - 2);
    if (!host.empty() && lower(host) != "localhost") {
      // Most likely the first part of a relative path.
      const std::string path = host_end == std::string::npos ? "" : rest.substr(host_end);
      return "a file:// URL names a local absolute path, without a host ('" + velarix::text::escaped(host) + "' here): did you mean " +
             velarix::text::escaped(file_url(host + path)) + "?";
    }
  }
  return std::nullopt;
}

// The flags; each long one has its value here, past any character.
enum Flag : int {
  kConfig = 256,
  kTun,
  kTunFd,
  kSeconds,
  kNetwork,
  kRemoveNetwork,
  kEnableNetwork,
  kDisableNetwork,
  kListNetworks,
  kStatus,
  kLogLevel,
  kNoLog,
  kInitOnly,
  kVersion,
};
constexpr option kOptions[] = {
    {"config", required_argument, nullptr, kConfig},
    {"tun", required_argument, nullptr, kTun},
    {"tun-fd", required_argument, nullptr, kTunFd},
    {"seconds", required_argument, nullptr, kSeconds},
    {"network", required_argument, nullptr, kNetwork},
    {"remove-network", required_argument, nullptr, kRemoveNetwork},
    {"enable-network", required_argument, nullptr, kEnableNetwork},
    {"disable-network", required_argument, nullptr, kDisableNetwork},
    {"list-networks", no_argument, nullptr, kListNetworks},
    {"status", no_argument, nullptr, kStatus},
    {"log-level", required_argument, nullptr, kLogLevel},
    {"no-log", no_argument, nullptr, kNoLog},
    {"init-only", no_argument, nullptr, kInitOnly},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// A flag as typed (up to a "=" that gives its value), escaped for the terminal.
std::string typed_flag(const char* arg) {
  const std::string_view text(arg);
  return velarix::text::escaped(text.substr(0, text.find('=')));
}

// The arguments, or why they cannot be used. Flags take their value as the
// next argument or after "=" (--config=PATH).
std::expected<Args, std::string> parse_args(int argc, char** argv) {
  Args a;
  std::set<int> given;  // the flags that take one value
  opterr = 0;           // the reasons are ours
  optind = 1;
  for (;;) {
    const int at = optind;
    const int flag = ::getopt_long(argc, argv, "-:h", kOptions, nullptr);
    if (flag == -1) {
      // What follows a "--".
      if (optind < argc) return std::unexpected("unexpected argument '" + velarix::text::escaped(argv[optind]) + "'");
      break;
    }
    // The argument the flag was read from (getopt has moved past it, and past a separate value).
    const char* typed = argv[std::min(at, argc - 1)];
    if (flag == 1) return std::unexpected("unexpected argument '" + velarix::text::escaped(optarg) + "'");
    if (flag == ':') return std::unexpected(typed_flag(typed) + " needs a value");
    if (flag == '?') {
      // A known flag that takes no value was given one; otherwise no such flag.
      if (optopt >= kConfig) return std::unexpected(typed_flag(typed) + " takes no value");
      return std::unexpected("unknown flag " + typed_flag(typed));
    }
    const std::string value = optarg != nullptr ? optarg : "";
    const std::string quoted = "'" + velarix::text::escaped(value) + "'";
    const Edit* edit = nullptr;
    switch (flag) {
      case 'h': a.help = true; continue;
      case kVersion: a.version = true; continue;
      case kInitOnly: a.init_only = true; continue;
      case kStatus: a.status = true; continue;
      case kNoLog: a.log = false; continue;
      case kListNetworks: a.list_networks = true; continue;
      case kNetwork:
      case kRemoveNetwork:
      case kEnableNetwork:
      case kDisableNetwork:
        // The editor whose flag this long option is.
        for (const option& o : kOptions) {
          if (o.val != flag) continue;
          for (const auto& e : kEdits) {
            if (std::string_view(e.flag).substr(2) == o.name) edit = &e;
          }
        }
        break;
      default: break;
    }
    if (edit) {
      if (edit->apply == velarix_agent_config_network_add) {
        if (auto why = unfetchable_network(value)) return std::unexpected("--network: " + *why);
      }
      a.edits.emplace_back(edit, value);
      continue;
    }
    // Otherwise the last would win without a word (a second --config: a second identity).
    if (!given.insert(flag).second) return std::unexpected(typed_flag(typed) + " given twice");
    switch (flag) {
      case kConfig: a.config = value; break;
      case kTun: a.tun_name = value; break;
      case kTunFd: {
        auto v = parse_long(value.c_str(), 1 << 20);
        if (!v) return std::unexpected("--tun-fd: " + quoted + " is not a descriptor number");
        a.tun_fd = static_cast<int>(*v);
        break;
      }
      case kSeconds: {
        auto v = parse_long(value.c_str(), INT32_MAX);
        if (!v) return std::unexpected("--seconds: " + quoted + " is not a whole number of seconds");
        a.seconds = *v;
        break;
      }
      case kLogLevel:
        if (!is_log_level(value)) {
          return std::unexpected("--log-level: " + quoted + " is none of trace, debug, info, warn, error, off");
        }
        a.log_level = value;
        break;
      default: break;
    }
  }
  if (a.help || a.version) return a;
  if (a.config.empty()) return std::unexpected(std::string("--config PATH is required"));
  if (!a.tun_name.empty() && a.tun_fd >= 0) return std::unexpected(std::string("--tun and --tun-fd exclude each other"));
  return a;
}

// Why the agent would not take descriptor `fd`: the host can tell a closed
// descriptor apart; anything else is not a packet descriptor.
std::string unusable_descriptor(int fd, int32_t code) {
  if (*velarix_agent_last_error() != '\0') return refusal("", code).substr(2);
  if (::fcntl(fd, F_GETFD) < 0) return std::string("not an open descriptor (") + std::strerror(errno) + ")";
  return describe(code, "neither a TUN device nor a datagram or sequenced-packet socket, or owned by another device");
}

// A URL for the terminal as the library's log and status report write it:
// credentials masked, control characters escaped. One that may not parse
// (`parsed` false) is masked up to its last "@": a "#", "?" or "/" in its
// password ends the authority early, so nothing else tells where that ends.
std::string shown_url(std::string_view url, bool parsed = true) {
  return velarix::text::escaped(parsed ? velarix::text::mask_userinfo(url) : velarix::text::mask_unparsed_url(url));
}

// Prints the networks of the configuration file, one a line, sorted by URL:
// "enabled URL" or "disabled URL", then the name in quotes when it has one.
std::optional<std::string> list_networks(const std::string& path) {
  NetworkInfo* networks = nullptr;
  int32_t count = 0;
  if (int32_t rc = velarix_agent_config_networks(path.c_str(), &networks, &count); rc != 0) {
    return refusal("", rc, "the configuration file cannot be read").substr(2);
  }
  std::vector<std::string> lines;
  for (int32_t i = 0; i < count; ++i) {
    std::string line = velarix_agent_network_disabled(networks, i) == 1 ? "disabled " : "enabled ";
    const char* url = velarix_agent_network_url(networks, i);
    line += shown_url(url ? url : "");
    if (const char* name = velarix_agent_network_name(networks, i)) line += " " + velarix::text::escaped(name, true);
    lines.push_back(std::move(line));
  }
  velarix_agent_config_networks_free(networks, count);
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ')) < b.substr(b.find(' '));
  });
  for (const auto& line : lines) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return std::nullopt;
}

// Why there can be no configuration file at `path`, or nothing. Its directory
// must exist (a new file is created in it, never the directory itself), and a
// file still to be made needs a directory this process may write: known before
// the proof of work of an identity that could not be kept.
std::optional<std::string> config_dir_problem(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "configuration directory '" + velarix::text::escaped(dir) + "' does not exist";
  }
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT &&
      ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "configuration directory '" + velarix::text::escaped(dir) + "' is not writable, so " +
           velarix::text::escaped(path) + " cannot be made there (" + std::strerror(errno) + ")";
  }
  return std::nullopt;
}

// The host's own notes show where the library's INFO lines would: not with
// --no-log, nor with a level above info (a level the library does not know is info).
bool shows_info(const Args& a) {
  if (!a.log) return false;
  const char* env = std::getenv("VELARIX_LOG_LEVEL");
  const std::string level = !a.log_level.empty() ? a.log_level : env != nullptr ? env : "";
  return level != "warn" && level != "error" && level != "off";
}

// How loading the configuration file ended.
struct Loaded {
  int32_t rc = VELARIX_AGENT_OK;
  int stopped_by = 0;         // the signal that ended the making of a new identity
  std::string failure = {};  // what failed, for VELARIX_AGENT_ERR_FAILURE
  std::string reason = {};   // the library's reason (velarix_agent_last_error)
};

// Loads the file at `path` in this process.
Loaded load_here(const std::string& path, AgentConfigPtr** cfg) {
  const int32_t rc = velarix_agent_config_load_or_generate(path.c_str(), cfg);
  return {rc, 0, {}, velarix_agent_last_error()};
}

// Loads the configuration file into *cfg, making it with a new identity when
// there is none. The proof of work of a new identity runs in a child process,
// so that SIGINT or SIGTERM (blocked in this process, so waited for here) ends
// it at once: the child is killed, and a load of the file, through the
// library, removes a temporary it may have left in the middle of its save. The
// library writes the file whole or not at all, under its own lock, so two first
// launches still end with one identity. Called before any other thread runs:
// the child is a fork.
Loaded load_config(const std::string& path, AgentConfigPtr** cfg) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return load_here(path, cfg);

  // The child's end is waited for as a signal; an inherited "ignore" would reap it unseen.
  struct sigaction default_action {}, inherited {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &default_action, &inherited);
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &child_ended, &before);
  const auto restore_mask = [&] {
    if (!sigismember(&before, SIGCHLD)) pthread_sigmask(SIG_UNBLOCK, &child_ended, nullptr);
    ::sigaction(SIGCHLD, &inherited, nullptr);
  };
  std::fflush(nullptr);
  // The child's reason for a failure comes back through a pipe, read once it has ended.
  int reason_pipe[2] = {-1, -1};
  if (::pipe2(reason_pipe, O_CLOEXEC) != 0) {
    restore_mask();
    return load_here(path, cfg);
  }
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    // Never outlives the host, which may itself be killed while it waits.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    AgentConfigPtr* made = nullptr;
    const int32_t rc = velarix_agent_config_load_or_generate(path.c_str(), &made);
    const std::string_view reason = velarix_agent_last_error();
    // Short enough for the pipe's buffer, so the write never waits for a reader.
    (void)!::write(reason_pipe[1], reason.data(), std::min<std::size_t>(reason.size(), 4096));
    ::_exit(rc == VELARIX_AGENT_OK ? 0 : static_cast<int>(-rc));  // -1 to -117: fits an exit status
  }
  ::close(reason_pipe[1]);
  const auto child_reason = [fd = reason_pipe[0]] {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  };
  if (child < 0) {
    restore_mask();
    ::close(reason_pipe[0]);
    return load_here(path, cfg);
  }
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGCHLD);
  int status = 0;
  int stopped_by = 0;
  for (;;) {
    const int sig = ::sigwaitinfo(&waited, nullptr);
    if (sig == SIGCHLD) {
      if (::waitpid(child, &status, WNOHANG) == child) break;
    } else if (sig == SIGINT || sig == SIGTERM) {
      stopped_by = sig;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
  }
  restore_mask();
  const std::string reason = child_reason();
  if (stopped_by != 0) {
    NetworkInfo* networks = nullptr;
    int32_t count = 0;
    if (velarix_agent_config_networks(path.c_str(), &networks, &count) == VELARIX_AGENT_OK)
      velarix_agent_config_networks_free(networks, count);
    return {VELARIX_AGENT_OK, stopped_by};
  }
  if (WIFSIGNALED(status)) {
    return {VELARIX_AGENT_ERR_FAILURE, 0,
            "the process making the new identity ended by signal " + std::to_string(WTERMSIG(status))};
  }
  if (WEXITSTATUS(status) != 0) return {-WEXITSTATUS(status), 0, {}, reason};
  return load_here(path, cfg);
}

// Held for as long as this host runs an agent on the file at `path`: a second
// agent on it would share its identity and UDP port and take its answers. An
// flock on ".NAME.host.lock" beside the file (after every symbolic link), made
// once and left in place: the kernel releases it when the process ends,
// however it ends, and the library's own lock, which its editors and saves
// take turns on, stays free. Anyone who may write the directory can put
// something else there (a FIFO, whose open would wait for a writer): only a
// regular file is taken. Returns why the start is refused, or nothing.
std::optional<std::string> hold_config(const std::string& path) {
  std::error_code ec;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  if (ec) target = path;
  const std::string lock = (target.parent_path() / ("." + target.filename().string() + ".host.lock")).string();
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(lock.c_str(), flags | O_CREAT, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(lock.c_str(), flags);
  struct stat st {};
  // A symbolic link (O_NOFOLLOW) or a directory there cannot even be opened so.
  if ((fd < 0 && (errno == ELOOP || errno == EISDIR)) || (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))) {
    if (fd >= 0) ::close(fd);
    return "configuration " + velarix::text::escaped(path) + " cannot be locked: " + velarix::text::escaped(lock) +
           " is not a regular file; remove it";
  }
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;  // fd stays open: the lock with it
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (err == EWOULDBLOCK) {
    return "configuration " + velarix::text::escaped(path) + " is in use by another running velarix_host";
  }
  std::fprintf(stderr, "velarix_host: cannot lock %s (%s): a second velarix_host on this file would not be refused\n",
               velarix::text::escaped(lock).c_str(), std::strerror(err));
  return std::nullopt;
}

// The file itself, locked by the same rule: the lock beside it goes by its
// name, so a second host on another name of the same file (a hard link) would
// run beside this one. `held` is the descriptor of an earlier hold, replaced by
// the one of the file now at `path` (an edit writes a new file). Returns why
// the start is refused, or nothing.
std::optional<std::string> hold_config_file(const std::string& path, int& held) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;  // not ours to judge: loading it said what it is
  }
  // The same file as held (no edit wrote a new one): held already, and a second
  // lock on it would wait for the first.
  struct stat before {};
  if (held >= 0 && ::fstat(held, &before) == 0 && before.st_dev == st.st_dev && before.st_ino == st.st_ino) {
    ::close(fd);
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return "configuration " + velarix::text::escaped(path) +
             " is in use by another running velarix_host (the same file under another name)";
    }
    return std::nullopt;
  }
  if (held >= 0) ::close(held);
  held = fd;
  return std::nullopt;
}

// The MTU the agent runs with, from its status report ("  TUN MTU: N"): the
// configuration the library loaded decides it (its `mtu`, else the agent's
// default), so the host reads nothing of the file itself.
std::optional<std::uint32_t> agent_mtu(const RuntimePtr* runtime, const AgentPtr* agent) {
  char* report = velarix_agent_status(runtime, agent);
  if (report == nullptr) return std::nullopt;
  constexpr std::string_view kLine = "\n  TUN MTU: ";
  const std::string_view text(report);
  std::optional<std::uint32_t> mtu;
  if (const auto at = text.find(kLine); at != std::string_view::npos) {
    const char* first = text.data() + at + kLine.size();
    const char* last = text.data() + text.size();
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc() && (end == last || *end == '\n') && value <= 65535) mtu = value;
  }
  velarix_agent_status_free(report);
  return mtu;
}

// Shared between the main thread, the signal thread and the callback.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool status_requested = false;
  bool settled = false;  // the first network change was applied
  bool running = false;  // the agent started: a stop is the main thread's to carry out
};

// Never destroyed: the signal thread, detached, may still take a signal while the program exits.
Events& g_events = *new Events;

// With --tun the interface takes the agent's changes once it has the agent's
// MTU and is up (a route through an interface that is down is refused, and the
// agent does not send a change twice): until then the callback leaves the last
// change here.
struct InterfaceGate {
  std::mutex mutex;
  bool tun = false;                 // an interface is coming
  InterfaceConfig* ready = nullptr;  // set once it is up, cleared after shut-down
  std::optional<std::pair<std::string, std::string>> waiting;  // ips, routes
};
InterfaceGate g_interface;
std::string g_interface_name;
std::string g_dns_server;  // only touched by the callback, one call at a time

void print_interface_errors(const std::vector<std::string>& errors) {
  for (const auto& e : errors) std::fprintf(stderr, "velarix_host: interface %s: %s\n", g_interface_name.c_str(), e.c_str());
}

void on_network_change(const CNetworkChange* change) {
  const char* ips = velarix_agent_network_change_ips(change);
  const char* routes = velarix_agent_network_change_routes(change);
  const char* dns = velarix_agent_network_change_dns_server(change);
  std::printf("network change: ips=[%s] routes=[%s] dns_server=[%s]\n", ips, routes, dns);
  std::vector<std::string> errors;
  {
    std::lock_guard lock(g_interface.mutex);
    if (g_interface.ready != nullptr) {
      errors = g_interface.ready->apply(ips, routes);
    } else if (g_interface.tun) {
      g_interface.waiting.emplace(ips, routes);
    }
  }
  print_interface_errors(errors);
  if (g_dns_server != dns) {
    g_dns_server = dns;
    if (g_dns_server.empty()) {
      std::printf("DNS server: none\n");
    } else {
      std::printf("DNS server: %s\n", g_dns_server.c_str());
    }
  }
  std::fflush(stdout);
  {
    std::lock_guard lock(g_events.mutex);
    g_events.settled = true;
  }
  g_events.changed.notify_all();
}

// The place for the agent's status report: SIGUSR1 and --status end here.
// The marker lines let scripts cut the report out of the output.
void print_status_report(const RuntimePtr* runtime, const AgentPtr* agent) {
  char* report = velarix_agent_status(runtime, agent);
  std::printf("--- status report ---\n");
  std::printf("%s\n", report ? report : "(no status report)");
  std::printf("--- end of status report ---\n");
  std::fflush(stdout);
  velarix_agent_status_free(report);
}

// Waits for SIGINT, SIGTERM and SIGUSR1, which every thread keeps blocked, and
// turns them into events for the main thread. Until the agent runs, SIGINT and
// SIGTERM end the program at once, whatever the main thread waits for then (a
// lock another process holds, a super peer's name): what it made so far goes
// with the process (the TUN interface with its descriptor, the locks), and the
// library leaves no file half-written.
void signal_loop(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::lock_guard lock(g_events.mutex);
    if (sig == SIGUSR1) {
      g_events.status_requested = true;
      g_events.changed.notify_all();
      continue;
    }
    if (!g_events.running) {
      const char* message = sig == SIGINT ? "velarix_host: stopped by SIGINT while starting\n"
                                          : "velarix_host: stopped by SIGTERM while starting\n";
      (void)!::write(STDERR_FILENO, message, std::strlen(message));
      ::_exit(128 + sig);
    }
    g_events.stop = true;
    g_events.changed.notify_all();
    return;
  }
}

// Gives the interface the agent's MTU, brings it up and lets the agent's
// changes through, the one that waited first. Returns what failed, or nothing.
std::optional<std::string> bring_up(const RuntimePtr* runtime, const AgentPtr* agent,
                                    const velarix::host::TunInterface& tun, velarix::host::Netlink& netlink,
                                    std::unique_ptr<InterfaceConfig>& interface) {
  const std::string name = velarix::text::escaped(tun.name);
  const auto mtu = agent_mtu(runtime, agent);
  if (!mtu) return "interface " + name + ": the agent's status report gives no MTU";
  if (auto r = netlink.set_mtu(tun.ifindex, *mtu); !r)
    return "interface " + name + ": MTU " + std::to_string(*mtu) + ": " + r.error().message();
  if (auto r = netlink.set_up(tun.ifindex); !r) return "interface " + name + ": up: " + r.error().message();
  std::printf("interface %s: mtu %u, up\n", name.c_str(), *mtu);
  std::vector<std::string> errors;
  {
    std::lock_guard lock(g_interface.mutex);
    interface = std::make_unique<InterfaceConfig>(std::move(netlink), tun.ifindex);
    g_interface.ready = interface.get();
    if (g_interface.waiting) errors = interface->apply(g_interface.waiting->first, g_interface.waiting->second);
    g_interface.waiting.reset();
  }
  print_interface_errors(errors);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_args(argc, argv);
  if (!parsed) return usage(parsed.error());
  const Args& args = *parsed;
  if (args.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.version) {
    std::printf("velarix_host %s\n", velarix_agent_version());
    return 0;
  }
  const bool runs_agent = !args.init_only && !args.list_networks;

  // Blocked before any thread starts, so that the runtime's threads inherit
  // the mask and only the signal thread sees these signals (and, before it
  // runs, the wait for a new identity).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (auto problem = config_dir_problem(args.config)) return fail(*problem);
  // The path as the program's own lines show it.
  const std::string config = velarix::text::escaped(args.config);

  // The interface first: a missing permission or device shows at once, before
  // a new identity is searched for.
  std::optional<velarix::host::TunInterface> tun_if;
  if (!args.tun_name.empty() && !args.init_only) {
    auto created = velarix::host::create_tun(args.tun_name);
    if (!created) return fail(velarix::text::escaped(created.error().message));
    tun_if = *created;
  }
  auto close_tun = [&] {
    if (tun_if) ::close(tun_if->fd);
  };

  if (args.log) {
    // The library reads its level where a host that cannot pass flags sets it; no thread runs yet.
    if (!args.log_level.empty()) ::setenv("VELARIX_LOG_LEVEL", args.log_level.c_str(), 1);
    velarix_agent_init_logging();
  }
  std::printf("velarix agent %s\n", velarix_agent_version());
  std::fflush(stdout);

  // The configuration before the runtime: a new identity is made in a forked
  // child, which no other thread may precede.
  AgentConfigPtr* cfg = nullptr;
  if (const Loaded loaded = load_config(args.config, &cfg); loaded.stopped_by != 0) {
    close_tun();
    const char* sig = loaded.stopped_by == SIGINT ? "SIGINT" : "SIGTERM";
    struct stat st {};
    if (::lstat(args.config.c_str(), &st) == 0) {
      fail(std::string("stopped by ") + sig + " just after " + config + " was written with a new identity");
    } else {
      fail(std::string("stopped by ") + sig + " while making a new identity; no configuration file written");
    }
    return 128 + loaded.stopped_by;
  } else if (loaded.rc != 0) {
    close_tun();
    return fail(refusal("configuration " + config, loaded.rc, loaded.failure.empty() ? nullptr : loaded.failure.c_str(),
                        loaded.reason));
  }
  // From here on SIGINT and SIGTERM are the signal thread's (the wait for a new
  // identity, above, is over): they end the start wherever it waits.
  std::thread(signal_loop, signals).detach();
  int file_lock = -1;  // the file's own lock, held for as long as the agent runs
  if (runs_agent) {
    auto refused = hold_config(args.config);
    if (!refused) refused = hold_config_file(args.config, file_lock);
    if (refused) {
      velarix_agent_config_free(cfg);
      close_tun();
      return fail(*refused);
    }
  }
  RuntimePtr* runtime = nullptr;
  if (int rc = velarix_agent_runtime(&runtime); rc != 0) {
    velarix_agent_config_free(cfg);
    close_tun();
    return fail(refusal("runtime", rc));
  }
  auto stop_early = [&](const std::string& message) {
    velarix_agent_config_free(cfg);
    velarix_agent_runtime_free(runtime);
    close_tun();
    return fail(message);
  };
  for (const auto& [edit, url] : args.edits) {
    const int rc = edit->apply(args.config.c_str(), url.c_str());
    // The same command line again (a restart) finds its network there.
    if (rc == VELARIX_AGENT_ERR_NETWORK_EXISTS && edit->apply == velarix_agent_config_network_add) {
      if (shows_info(args)) {
        std::fprintf(stderr, "velarix_host: %s %s: already in the configuration file; going on\n", edit->flag,
                     shown_url(url).c_str());
      }
      continue;
    }
    if (rc != 0) {
      // Only the answers of a lookup say the URL parsed; any other refusal may be of one that does not.
      const bool parsed = rc == VELARIX_AGENT_ERR_NETWORK_NOT_FOUND || rc == VELARIX_AGENT_ERR_ALREADY_ENABLED ||
                          rc == VELARIX_AGENT_ERR_ALREADY_DISABLED;
      const std::string refused = refusal(std::string(edit->flag) + " " + shown_url(url, parsed), rc,
                                          "the configuration file cannot be read or written");
      if (rc == VELARIX_AGENT_ERR_INVALID_URL) {
        // A flag mistake like the others, known only once the library parsed it.
        velarix_agent_config_free(cfg);
        velarix_agent_runtime_free(runtime);
        close_tun();
        return usage(refused);
      }
      return stop_early(refused);
    }
  }
  // The handle is a snapshot of the file: read it again so that the agent
  // starts with the networks just edited.
  if (!args.edits.empty()) {
    velarix_agent_config_free(cfg);
    cfg = nullptr;
    if (int rc = velarix_agent_config_load_or_generate(args.config.c_str(), &cfg); rc != 0) {
      return stop_early(refusal("configuration " + config, rc));
    }
    // The edits wrote a new file: its lock goes with it.
    if (runs_agent) {
      if (auto refused = hold_config_file(args.config, file_lock)) return stop_early(*refused);
    }
  }
  uint8_t pk[32];
  velarix_agent_config_id_pk(cfg, pk);
  std::printf("public key: ");
  for (uint8_t b : pk) std::printf("%02x", b);
  std::printf("\n");
  std::fflush(stdout);
  if (!runs_agent) {
    velarix_agent_config_free(cfg);
    velarix_agent_runtime_free(runtime);
    if (args.list_networks) {
      if (auto failed = list_networks(args.config)) return fail("networks of " + config + ": " + *failed);
    }
    return 0;
  }

  // The netlink socket before the agent starts, so that a refusal shows first;
  // the MTU comes from the agent once it runs.
  std::optional<velarix::host::Netlink> netlink;
  if (tun_if) {
    auto opened = velarix::host::Netlink::open();
    if (!opened) return stop_early("netlink: " + opened.error().message());
    netlink = std::move(*opened);
    std::lock_guard lock(g_interface.mutex);
    g_interface.tun = true;
    g_interface_name = velarix::text::escaped(tun_if->name);
  }
  const int tun_fd = tun_if ? tun_if->fd : args.tun_fd;
  TunDevicePtr* tun = nullptr;
  if (tun_fd >= 0) {
    if (const int rc = velarix_agent_tun_device_create(runtime, tun_fd, &tun); rc != 0) {
      // A refused descriptor stays ours: stop_early closes the interface's.
      return stop_early("TUN descriptor " + std::to_string(tun_fd) + " cannot be used: " +
                        unusable_descriptor(tun_fd, rc));
    }
  }
  AgentPtr* agent = nullptr;
  const int rc = velarix_agent_start(runtime, cfg, args.config.c_str(), tun, on_network_change, nullptr, &agent);
  velarix_agent_config_free(cfg);
  velarix_agent_tun_device_free(tun);
  if (rc != 0) {
    std::string refused = refusal("start", rc);
    if (rc == VELARIX_AGENT_ERROR_IDENTITY_IN_USE) refused += std::string("\nvelarix_host: ") + kCopiedIdentityAdvice;
    velarix_agent_runtime_free(runtime);
    return fail(refused);
  }

  std::unique_ptr<InterfaceConfig> interface;
  // Shuts the agent down; then no network change arrives, and the interface
  // goes back to what it was before the agent ran; the device closes with the agent.
  auto stop_agent = [&] {
    velarix_agent_shutdown(runtime, agent);
    if (interface) print_interface_errors(interface->clear());
    velarix_agent_free(agent);
    velarix_agent_runtime_free(runtime);
    std::lock_guard lock(g_interface.mutex);
    g_interface.ready = nullptr;
  };
  if (tun_if) {
    if (auto failed = bring_up(runtime, agent, *tun_if, *netlink, interface)) {
      stop_agent();
      return fail(*failed);
    }
  }
  {
    std::lock_guard lock(g_events.mutex);
    g_events.running = true;
  }
  std::printf("agent started\n");
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.seconds < 0 ? 0 : args.seconds);
  bool status_pending = args.status;
  {
    std::unique_lock lock(g_events.mutex);
    for (;;) {
      auto ready = [&] { return g_events.stop || g_events.status_requested || (status_pending && g_events.settled); };
      if (args.seconds < 0) {
        g_events.changed.wait(lock, ready);
      } else if (!g_events.changed.wait_until(lock, deadline, ready)) {
        break;
      }
      if (g_events.stop) break;
      g_events.status_requested = false;
      status_pending = false;
      lock.unlock();
      print_status_report(runtime, agent);
      lock.lock();
    }
  }

  stop_agent();
  std::printf("agent stopped\n");
  return 0;
}
