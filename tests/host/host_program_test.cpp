// The host program as a person runs it: the built velarix_host, each case a
// command line against a configuration file of its own, judged by exit code and
// by what it printed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "host/netlink.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using velarix::test::read_text;
using velarix::test::TempDir;
using velarix::test::write_text;

struct HostRun {
  int exit_code = -1;  // 128 + the signal for a program killed by one
  std::string out;
  std::string err;
};

struct HostOptions {
  std::vector<std::string> env = {};  // NAME=VALUE, over the settings every case gets
  bool own_netns = false;        // in a network namespace of its own, gone with it (for --tun)
  bool unprivileged = false;     // as user and group 65534 when the test runs as root
  std::string name = "";         // prefix of its output files, for hosts running side by side
};

// A started host program; `pidfd` tells when it has ended.
struct HostProcess {
  pid_t pid = -1;
  int pidfd = -1;
  std::string out_path, err_path;
};

// Starts the host program with `args` in `dir`, standard input from /dev/null.
HostProcess start_host(const TempDir& dir, const std::vector<std::string>& args, const HostOptions& opts = {}) {
  HostProcess p{-1, -1, dir.file(opts.name + "stdout"), dir.file(opts.name + "stderr")};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "VELARIX_", 8) != 0) env_text.emplace_back(*e);
  }
  // A quick identity, and a node that stays on loopback should one start.
  std::vector<std::string> settings = {"VELARIX_MIN_POW_DIFFICULTY=4", "VELARIX_UDP_ADDRS=127.0.0.1",
                                       "VELARIX_UDP_PORT=0", "VELARIX_UDP_SOCKETS=1"};
  for (const auto& e : opts.env) {
    const auto name = e.substr(0, e.find('=') + 1);
    std::erase_if(settings, [&](const std::string& s) { return s.starts_with(name); });
    settings.push_back(e);
  }
  env_text.insert(env_text.end(), settings.begin(), settings.end());
  std::vector<char*> env, argv;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = VELARIX_HOST_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> arg_text = args;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = dir.path().string();
  const bool drop = opts.unprivileged && ::geteuid() == 0;
  // Emptied before the program starts: what an earlier run printed there must not be read as its.
  write_text(p.out_path, "");
  write_text(p.err_path, "");

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe between fork and exec.
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    if (opts.own_netns && ::unshare(CLONE_NEWNET) != 0) ::_exit(126);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(99);  // the descriptor the cases call "not open"
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return p;
  }
  p.pid = pid;
  p.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (p.pidfd < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
  return p;
}

// Waits for the program to end; one still running after `limit` is killed and
// counts as a failure.
HostRun wait_host(HostProcess& p, std::chrono::milliseconds limit = 60s) {
  HostRun run;
  if (p.pid < 0) return run;
  pollfd pfd{p.pidfd, POLLIN, 0};
  if (p.pidfd < 0 || ::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) {
    ADD_FAILURE() << "velarix_host did not end within " << limit.count() << " ms";
    ::kill(p.pid, SIGKILL);
  }
  if (p.pidfd >= 0) ::close(p.pidfd);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  p.pid = -1;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_text(p.out_path);
  run.err = read_text(p.err_path);
  return run;
}

HostRun run_host(const TempDir& dir, const std::vector<std::string>& args, const HostOptions& opts = {}) {
  HostProcess p = start_host(dir, args, opts);
  return wait_host(p);
}

// Waits until the file at `path` holds `text`; false when the program ended
// first or `limit` passed.
bool wait_for_text(const HostProcess& p, const std::string& path, const std::string& text,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (read_text(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The pause between looks, cut short when the program ends.
    pollfd pfd{p.pidfd, POLLIN, 0};
    if (::poll(&pfd, 1, 10) == 1) return read_text(path).find(text) != std::string::npos;
  }
}

// Why the cases with a TUN interface cannot run here, or nothing when they can.
std::optional<std::string> tun_cases_unavailable() {
  if (::geteuid() != 0) return "needs root (a network namespace and a TUN interface for the host program)";
  if (::access("/dev/net/tun", F_OK) != 0) return "needs /dev/net/tun";
  return std::nullopt;
}

// The file every case starts from: a new identity, no super peers (so that no
// agent could get further than its start), one enabled network and one
// disabled network with a name.
std::string base_config() {
  static const std::string text = [] {
    TempDir dir;
    const HostRun made = run_host(dir, {"--no-log", "--config", "agent.toml", "--init-only"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return "super_peers = []\n" + read_text(dir.file("agent.toml")) +
           "\n[[network]]\nconfig_url = \"file:///n1.toml\"\n"
           "\n[[network]]\nconfig_url = \"file:///n2.toml\"\ndisabled = true\nname = \"Two\"\n";
  }();
  return text;
}

// A public key of nobody here.
constexpr const char* kOtherKey = "658274bb8c46dca9e1245bf77eac30296c3bcb21260905fd829bcd00b0163401";

// The same with a super peer on loopback that never answers, so that an agent
// starts and runs; `top` goes before everything (top-level keys).
std::string running_config(const std::string& top = "") {
  static constexpr std::string_view kNone = "super_peers = []";
  std::string text = base_config();
  text.replace(0, kNone.size(),
               std::string("super_peers = [\"udp://127.0.0.1:9?publicKey=") + kOtherKey + "&networkId=1\"]");
  return top + text;
}

enum class File { Base, Missing, BadToml, QuotedMtu, Directory, UnwritableDir, Runs, Outside };

TEST(HostProgram, SaysWhatWentWrongAndFails) {
  // A flag mistake is said in one line, then where the usage is; the usage itself is not printed.
  constexpr const char* kUsageLine = "usage: velarix_host --config PATH";
  constexpr const char* kUsageHint = "velarix_host --help shows the usage.\n";
  constexpr const char* kSchemes = "the agent fetches http://, https:// and file:// URLs";
  const std::string list_both =
      R"(velarix agent .*\npublic key: [0-9a-f]{64}\nenabled file:///n1\.toml\ndisabled file:///n2\.toml "Two"\n)";
  // The first network change may come while the host asks the agent for the MTU.
  const std::string ran_with_mtu =
      R"(velarix agent .*\npublic key: [0-9a-f]{64}\n(network change: .*\n)?interface vx0: mtu {mtu}, up\n)"
      R"(agent started\n(network change: .*\n)?agent stopped\n)";
  struct Case {
    const char* name;
    File file;
    std::vector<std::string> args;  // "{cfg}" is the configuration file's path, "{dir}" the directory it is in
    int exit_code;
    std::string err;  // a line of standard error, without "velarix_host: "
    bool usage = false;
    std::string out = {};  // for a success: what standard output must be, as a regular expression
    HostOptions opts = {};
    std::string top = {};  // for File::Runs: top-level keys before the rest
  } cases[] = {
      {"unknown flag", File::Base, {"--config", "{cfg}", "--bogus"}, 2, "unknown flag --bogus", true},
      // Typed text is shown escaped, as every other text from outside.
      {"unknown flag with control characters", File::Base, {"--config", "{cfg}", "--bogus\x1b[2J\n"}, 2,
       "unknown flag --bogus\\u{1b}[2J\\n", true},
      {"stray argument", File::Base, {"--config", "{cfg}", "extra"}, 2, "unexpected argument 'extra'", true},
      {"flag that takes no value given one", File::Base, {"--config", "{cfg}", "--status=yes"}, 2,
       "--status takes no value", true},
      {"value after =", File::Base, {"--config={cfg}", "--seconds=x"}, 2,
       "--seconds: 'x' is not a whole number of seconds", true},
      {"flag without its value", File::Base, {"--config"}, 2, "--config needs a value", true},
      {"seconds not a number", File::Base, {"--config", "{cfg}", "--seconds", "abc"}, 2,
       "--seconds: 'abc' is not a whole number of seconds", true},
      {"seconds negative", File::Base, {"--config", "{cfg}", "--seconds", "-1"}, 2,
       "--seconds: '-1' is not a whole number of seconds", true},
      {"log level unknown", File::Base, {"--config", "{cfg}", "--log-level", "loud"}, 2,
       "--log-level: 'loud' is none of trace, debug, info, warn, error, off", true},
      {"descriptor not a number", File::Base, {"--config", "{cfg}", "--tun-fd", "x"}, 2,
       "--tun-fd: 'x' is not a descriptor number", true},
      {"no configuration", File::Base, {"--seconds", "1"}, 2, "--config PATH is required", true},
      {"interface and descriptor", File::Base, {"--config", "{cfg}", "--tun", "vx0", "--tun-fd", "3"}, 2,
       "--tun and --tun-fd exclude each other", true},
      // The last one would win, and a second file get a new identity.
      {"configuration given twice", File::Base, {"--config", "{cfg}", "--config", "other.toml", "--init-only"}, 2,
       "--config given twice", true},

      // A network the agent could never fetch is refused before anything is written.
      {"network scheme misspelt", File::Base, {"--config", "{cfg}", "--network", "htp://example.org/n.toml"}, 2,
       std::string("--network: ") + kSchemes + ", not htp://", true},
      {"network scheme not fetched", File::Base, {"--config", "{cfg}", "--network", "FTP://example.org/n.toml"}, 2,
       std::string("--network: ") + kSchemes + ", not ftp://", true},
      {"network a controller's", File::Base, {"--config", "{cfg}", "--network", "controller://abc"}, 2,
       "--network: the agent adds and removes controller:// networks itself, as the controller lists them", true},
      {"network an absolute path", File::Base, {"--config", "{cfg}", "--network", "/etc/velarix/n.toml"}, 2,
       std::string("--network: '/etc/velarix/n.toml' is a path, not a URL (") + kSchemes +
           "): did you mean file:///etc/velarix/n.toml?",
       true},
      {"network a relative path", File::Base, {"--config", "{cfg}", "--network", "nets/n 1.toml"}, 2,
       std::string("--network: 'nets/n 1.toml' is a path, not a URL (") + kSchemes +
           "): did you mean file://{dir}/nets/n 1.toml?",
       true},
      {"network a file URL with a host", File::Base, {"--config", "{cfg}", "--network", "file://nets/n.toml"}, 2,
       "--network: a file:// URL names a local absolute path, without a host ('nets' here): did you mean "
       "file://{dir}/nets/n.toml?",
       true},
      {"network a file URL without a path", File::Base, {"--config", "{cfg}", "--network", "file:n.toml"}, 2,
       "--network: a file:// URL names a local absolute path: did you mean file://{dir}/n.toml?", true},
      {"network not a URL", File::Base, {"--config", "{cfg}", "--network", "notaurl"}, 2,
       std::string("--network: 'notaurl' is not a URL; ") + kSchemes, true},
      {"network a host and port without a scheme", File::Base,
       {"--config", "{cfg}", "--network", "127.0.0.1:8080/net.toml"}, 2,
       std::string("--network: '127.0.0.1:8080/net.toml' is not a URL (") + kSchemes +
           "): did you mean http://127.0.0.1:8080/net.toml?",
       true},
      {"network a name and port without a scheme", File::Base, {"--config", "{cfg}", "--network", "localhost:8080"},
       2,
       std::string("--network: 'localhost:8080' is not a URL (") + kSchemes + "): did you mean http://localhost:8080?",
       true},

      // A URL the library cannot parse is a flag mistake too, with the parser's reason.
      {"network URL invalid", File::Base,
       {"--no-log", "--config", "{cfg}", "--network", "http://[::1/n.toml", "--init-only"}, 2,
       "--network http://[::1/n.toml: invalid URL: invalid IPv6 address (VELARIX_AGENT_ERR_INVALID_URL, -3)", true},
      {"network URL with a port out of range", File::Base,
       {"--config", "{cfg}", "--network", "https://127.0.0.1:99999/x", "--init-only"}, 2,
       "--network https://127.0.0.1:99999/x: invalid URL: invalid port number (VELARIX_AGENT_ERR_INVALID_URL, -3)",
       true},
      {"remove unknown network", File::Base,
       {"--no-log", "--config", "{cfg}", "--remove-network", "file:///none.toml", "--init-only"}, 1,
       "--remove-network file:///none.toml: the network is not in the configuration file "
       "(VELARIX_AGENT_ERR_NETWORK_NOT_FOUND, -4)"},
      {"enable enabled network", File::Base,
       {"--no-log", "--config", "{cfg}", "--enable-network", "file:///n1.toml", "--init-only"}, 1,
       "--enable-network file:///n1.toml: the network is not disabled (VELARIX_AGENT_ERR_ALREADY_ENABLED, -6)"},
      {"disable disabled network", File::Base,
       {"--no-log", "--config", "{cfg}", "--disable-network", "file:///n2.toml", "--list-networks"}, 1,
       "--disable-network file:///n2.toml: the network is already disabled (VELARIX_AGENT_ERR_ALREADY_DISABLED, -7)"},
      {"credentials of a URL not echoed", File::Base,
       {"--no-log", "--config", "{cfg}", "--remove-network", "https://user:HostSecret2@h.example/x", "--init-only"}, 1,
       "--remove-network https://****:****@h.example/x: the network is not in the configuration file "
       "(VELARIX_AGENT_ERR_NETWORK_NOT_FOUND, -4)"},
      {"credentials of an invalid URL not echoed", File::Base,
       {"--no-log", "--config", "{cfg}", "--network", "http://o'brien:HostSecret3@exa mple/", "--init-only"}, 2,
       "--network http://****:****@exa mple/: invalid URL: invalid domain character "
       "(VELARIX_AGENT_ERR_INVALID_URL, -3)",
       true},
      // The "#" ends the authority before the "@": where the password ends only its last "@" tells.
      {"credentials of a URL cut short by its password not echoed", File::Base,
       {"--no-log", "--config", "{cfg}", "--network", "http://user:HostSecret5#x@h.example/x", "--init-only"}, 2,
       "--network http://****:****@h.example/x: invalid URL: ",
       true},
      {"credentials of a URL without a scheme, taken for a path, not echoed", File::Base,
       {"--no-log", "--config", "{cfg}", "--network", "//user:HostSecret6@h.example/x"}, 2,
       "--network: '//****:****@h.example/x' is a path, not a URL (the agent fetches http://, https:// and "
       "file:// URLs): did you mean file:///****:****@h.example/x?",
       true},
      {"later edit refused", File::Base,
       {"--no-log", "--config", "{cfg}", "--network", "file:///a.toml", "--enable-network", "bad url"}, 2,
       "--enable-network bad url: invalid URL: relative URL without a base (VELARIX_AGENT_ERR_INVALID_URL, -3)"},

      // Why the file was refused, at every log level: the reader's text on its own lines.
      {"configuration not TOML", File::BadToml, {"--no-log", "--config", "{cfg}", "--init-only"}, 1,
       "configuration {cfg}: TOML error: not a valid configuration file (VELARIX_AGENT_ERROR_TOML_DE, -106):\n"
       "  TOML error: TOML parse error at line 1, column 9"},
      {"configuration with a number in quotes, log level error", File::QuotedMtu,
       {"--log-level", "error", "--config", "{cfg}", "--init-only"}, 1,
       "configuration {cfg}: TOML error: not a valid configuration file (VELARIX_AGENT_ERROR_TOML_DE, -106):\n"
       "  TOML error: TOML parse error at line 1, column 7\n    |\n  1 | mtu = \"1200\"\n    |       ^\n"
       "  invalid type: string \"1200\", expected u16 for key `mtu`"},
      {"configuration with a number in quotes, no log", File::QuotedMtu, {"--no-log", "--config", "{cfg}", "--init-only"},
       1, "  invalid type: string \"1200\", expected u16 for key `mtu`"},
      {"configuration a directory", File::Directory, {"--no-log", "--config", "{cfg}", "--init-only"}, 1,
       "configuration {cfg}: I/O error: Is a directory (os error 21) (VELARIX_AGENT_ERROR_IO, -105)"},
      {"configuration path with control characters", File::Base,
       {"--no-log", "--config", "no/\x1b[31mdir/agent.toml"}, 1,
       "configuration directory 'no/\\u{1b}[31mdir' does not exist"},
      {"configuration directory missing", File::Base, {"--no-log", "--config", "no/such/dir/agent.toml"}, 1,
       "configuration directory 'no/such/dir' does not exist"},
      // Said before the proof of work of an identity that could not be kept.
      {"configuration directory not writable", File::UnwritableDir,
       {"--no-log", "--config", "ro/agent.toml", "--init-only"}, 1,
       "configuration directory 'ro' is not writable, so ro/agent.toml cannot be made there (Permission denied)",
       false, {}, {.unprivileged = true}},

      {"descriptor not open", File::Base, {"--no-log", "--config", "{cfg}", "--tun-fd", "99", "--seconds", "0"}, 1,
       "TUN descriptor 99 cannot be used: file descriptor 99 is not an open descriptor (VELARIX_AGENT_ERR_FAILURE, "
       "-2)"},
      {"descriptor not a packet descriptor", File::Base,
       {"--no-log", "--config", "{cfg}", "--tun-fd", "0", "--seconds", "0"}, 1,
       "TUN descriptor 0 cannot be used: file descriptor 0 is not a TUN device attached to an interface "
       "(VELARIX_AGENT_ERR_FAILURE, -2)"},
      {"agent cannot start", File::Base, {"--no-log", "--config", "{cfg}", "--seconds", "0"}, 1,
       "start: Node error: No super peers configured (VELARIX_AGENT_ERROR_NODE_ERROR, -111)"},

      {"version", File::Base, {"--version"}, 0, "", false, R"(velarix_host \d+\.\d+\.\d+ \([0-9a-f]{7}(-dirty)?\)\n)"},
      {"flags with their values after =", File::Base,
       {"--no-log", "--config={cfg}", "--network=file:///a.toml", "--list-networks"}, 0, "", false,
       R"(velarix agent .*\npublic key: [0-9a-f]{64}\nenabled file:///a\.toml\nenabled file:///n1\.toml\n)"
       R"(disabled file:///n2\.toml "Two"\n)"},
      // What works: every editor in the order given, then the list.
      {"edits then list", File::Base,
       {"--no-log", "--config", "{cfg}", "--network", "file:///a.toml", "--disable-network", "file:///a.toml",
        "--remove-network", "file:///n1.toml", "--enable-network", "file:///n2.toml", "--list-networks"},
       0, "", false, R"(velarix agent .*\npublic key: [0-9a-f]{64}\ndisabled file:///a\.toml\nenabled file:///n2\.toml "Two"\n)"},
      {"list without credentials and control characters", File::Outside,
       {"--no-log", "--config", "{cfg}", "--list-networks"}, 0, "", false,
       R"(velarix agent .*\npublic key: [0-9a-f]{64}\nenabled file:///n1\.toml\ndisabled file:///n2\.toml "Two"\n)"
       R"(enabled https://\*\*\*\*:\*\*\*\*@h\.example/x "\\u\{85\}\\u\{202e\}ev\\"il\\u\{1b\}\[2J"\n)"},
      {"missing file made, empty list", File::Missing, {"--no-log", "--config", "{cfg}", "--list-networks"}, 0, "",
       false, R"(velarix agent .*\npublic key: [0-9a-f]{64}\n)"},
      // The same command line twice (a restart, a service) must start both times.
      {"network already there, said at INFO", File::Base,
       {"--config", "{cfg}", "--network", "FILE:///n1.toml", "--list-networks"}, 0,
       "--network FILE:///n1.toml: already in the configuration file; going on", false, list_both},
      {"network already there, without a log", File::Base,
       {"--no-log", "--config", "{cfg}", "--network", "file:///n1.toml", "--list-networks"}, 0, "", false,
       list_both},
      {"network already there, above INFO", File::Base,
       {"--log-level", "warn", "--config", "{cfg}", "--network", "file:///n1.toml", "--list-networks"}, 0, "",
       false, list_both},

      // The interface gets the MTU of the configuration the agent loaded, else the agent's default.
      {"interface with the configured MTU", File::Runs,
       {"--no-log", "--config", "{cfg}", "--tun", "vx0", "--seconds", "0"}, 0, "", false, ran_with_mtu,
       {.own_netns = true}, "mtu = 1400\n"},
      {"interface with the default MTU of unarmed messages", File::Runs,
       {"--no-log", "--config", "{cfg}", "--tun", "vx0", "--seconds", "0"}, 0, "", false, ran_with_mtu,
       {.env = {"VELARIX_ARM_MESSAGES=false"}, .own_netns = true}},
  };
  const auto tun_unavailable = tun_cases_unavailable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.opts.own_netns && tun_unavailable) {
      std::cout << "skipped case '" << c.name << "': " << *tun_unavailable << "\n";
      continue;
    }
    TempDir dir;
    const std::string cfg = dir.file("agent.toml");
    switch (c.file) {
      case File::Base: write_text(cfg, base_config()); break;
      case File::Missing: break;
      case File::BadToml: write_text(cfg, "mtu = [\n"); break;
      case File::QuotedMtu: write_text(cfg, "mtu = \"1200\"\n" + base_config().substr(base_config().find('\n') + 1)); break;
      case File::Directory: std::filesystem::create_directory(cfg); break;
      case File::UnwritableDir:
        // Open to the unprivileged user the case runs as, but for the one directory.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
        std::filesystem::create_directory(dir.path() / "ro");
        std::filesystem::permissions(dir.path() / "ro", std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_exec |
                                                            std::filesystem::perms::group_exec |
                                                            std::filesystem::perms::others_exec);
        break;
      case File::Runs: write_text(cfg, running_config(c.top)); break;
      case File::Outside:
        write_text(cfg, base_config() +
                            "\n[[network]]\nconfig_url = \"https://lister:HostSecret4@h.example/x\"\n"
                            "name = \"\\u0085\\u202Eev\\\"il\\u001B[2J\"\n");
        break;
    }
    // As the agent makes it: a file with the secret key that others can read is warned about.
    if (std::filesystem::is_regular_file(cfg)) std::filesystem::permissions(cfg, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto fill = [&](std::string text) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{cfg}", cfg}, {"{dir}", dir.path().string()},
                                {"{mtu}", c.top.empty() ? "1121" : "1400"}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
      }
      return text;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(fill(a));
    const HostRun run = run_host(dir, args, c.opts);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err.find(kUsageLine), std::string::npos) << run.err;
    if (c.usage) {
      // The reason first, on a line of its own, then where the usage is.
      EXPECT_NE(run.err.find("velarix_host: " + fill(c.err)), std::string::npos) << run.err;
      EXPECT_TRUE(run.err.ends_with("\n" + std::string(kUsageHint))) << run.err;
    } else if (c.err.starts_with("  ")) {
      // A line of a reason that spans lines.
      EXPECT_NE(run.err.find("\n" + fill(c.err) + "\n"), std::string::npos) << run.err;
    } else if (!c.err.empty()) {
      EXPECT_NE(run.err.find("velarix_host: " + fill(c.err) + "\n"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "raw control characters";
    if (c.exit_code == 0) {
      EXPECT_TRUE(std::regex_match(run.out, std::regex(fill(c.out)))) << run.out;
    }
    if (c.usage && c.file == File::Base) {
      // Refused before anything was made or changed.
      EXPECT_EQ(read_text(cfg), base_config());
    }
    EXPECT_EQ(run.out.find("HostSecret"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("HostSecret"), std::string::npos) << run.err;
  }
}

// Another process replaces the file while the host starts, again and again,
// by turns with one holding a 300,000-part dotted key (nesting the TOML
// library would recurse through until the stack runs out). The library's
// guarded load refuses that one; the host itself reads nothing of the file, so
// a start either fails on it or runs with what the library loaded.
TEST(HostProgram, FileReplacedWhileStartingIsNoCrash) {
  if (auto why = tun_cases_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const std::string cfg = dir.file("agent.toml");
  write_text(dir.file("good"), running_config("mtu = 1400\n"));
  std::string deep = "k";
  for (int i = 1; i < 300'000; ++i) deep += ".k";
  write_text(dir.file("deep"), deep + " = 1\n" + running_config());
  write_text(cfg, read_text(dir.file("good")));

  // Stopped and joined however the test ends.
  std::jthread replacer([&](std::stop_token stop) {
    const std::string tmp = dir.file("next");
    for (bool good = false; !stop.stop_requested(); good = !good) {
      ::unlink(tmp.c_str());
      if (::link(dir.file(good ? "good" : "deep").c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), cfg.c_str());
    }
  });
  int ran = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    const HostRun run = run_host(dir, {"--no-log", "--config", "agent.toml", "--tun", "vx0", "--seconds", "0"},
                                 {.own_netns = true});
    ASSERT_LT(run.exit_code, 128) << "killed by signal " << run.exit_code - 128 << "\n" << run.out << run.err;
    if (run.exit_code == 0) {
      ++ran;
      EXPECT_NE(run.out.find("interface vx0: mtu 1400, up\n"), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.err.find("(VELARIX_AGENT_ERROR_TOML_DE, -106)"), std::string::npos) << run.err;
    }
  }
  replacer.request_stop();
  replacer.join();
  std::cout << ran << " of 40 starts ran, the others found the deep file\n";
}

// The agent's first network change can come while the host still asks it for
// the MTU: the interface takes it once it has that MTU and is up (a route
// through an interface that is down would be refused, and the agent does not
// send the change again), whichever came first.
TEST(HostProgram, InterfaceTakesTheChangeThatCameBeforeIt) {
  if (auto why = tun_cases_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  write_text(dir.file("agent.toml"), running_config("mtu = 1400\n"));
  const HostRun init = run_host(dir, {"--no-log", "--config", "agent.toml", "--init-only"});
  const auto at = init.out.find("public key: ");
  ASSERT_NE(at, std::string::npos) << init.out << init.err;
  write_text(dir.file("net.toml"), "id = \"7d444840-9dc0-11d1-b245-5ffdce74fad2\"\nname = \"t\"\nnetwork = \"198.19.0.0/24\"\n"
                                   "\n[[node]]\npk = \"" + init.out.substr(at + 12, 64) +
                                       "\"\nip = \"198.19.0.1\"\nhostname = \"me\"\ngroups = [\"member\"]\n"
                                       "\n[[node]]\npk = \"" + std::string(kOtherKey) +
                                       "\"\nip = \"198.19.0.2\"\nhostname = \"peer\"\ngroups = [\"member\"]\n"
                                       "\n[[route]]\ndest = \"10.77.0.0/16\"\ngw = \"" + kOtherKey + "\"\n"
                                       "\n[[policy]]\nsource_groups = [\"member\"]\ndestination_groups = [\"member\"]\n");
  const std::string network = "file://" + dir.file("net.toml");
  // Which comes first is not in the test's hands: enough runs that both orders come.
  constexpr int kRuns = 10;
  int change_first = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    HostProcess host = start_host(
        dir, {"--no-log", "--config", "agent.toml", "--tun", "vx0", "--network", network, "--seconds", "60"},
        {.own_netns = true});
    const std::string change = "network change: ips=[198.19.0.1/24] routes=[10.77.0.0/16]";
    ASSERT_TRUE(wait_for_text(host, host.out_path, "agent started\n", 20s)) << read_text(host.err_path);
    ASSERT_TRUE(wait_for_text(host, host.out_path, change, 20s)) << read_text(host.out_path);
    const std::string out = read_text(host.out_path);
    if (out.find(change) < out.find("interface vx0: mtu 1400, up\n")) ++change_first;

    // What the interface carries, seen from inside the host's namespace.
    std::string failed;
    std::optional<velarix::host::LinkState> link;
    std::vector<velarix::host::Ipv4Prefix> addresses;
    std::vector<velarix::host::RouteEntry> routes;
    std::thread([&] {
      const int ns = ::open(("/proc/" + std::to_string(host.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        failed = std::string("setns: ") + std::strerror(errno);
      } else if (auto nl = velarix::host::Netlink::open(); !nl) {
        failed = "netlink: " + nl.error().message();
      } else {
        const int index = static_cast<int>(::if_nametoindex("vx0"));
        if (auto state = nl->link_state(index)) link = *state;
        if (auto list = nl->addresses(index)) addresses = *list;
        if (auto list = nl->routes(index)) routes = *list;
      }
      if (ns >= 0) ::close(ns);
    }).join();
    ASSERT_EQ(failed, "");
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(link->up);
    EXPECT_EQ(link->mtu, 1400u);
    EXPECT_EQ(addresses, (std::vector<velarix::host::Ipv4Prefix>{*velarix::host::parse_prefix("198.19.0.1/24")}));
    const velarix::host::RouteEntry route{*velarix::host::parse_prefix("10.77.0.0/16"),
                                          velarix::host::Netlink::kRouteProtocol};
    EXPECT_NE(std::find(routes.begin(), routes.end(), route), routes.end());

    ::kill(host.pid, SIGTERM);
    const HostRun run = wait_host(host, 20s);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");  // no address or route refused
    EXPECT_TRUE(run.out.ends_with("agent stopped\n")) << run.out;
  }
  std::cout << "the change came before the interface was up in " << change_first << " of " << kRuns << " runs\n";
}

// A second host on a file that a running one holds refuses to start, naming
// the file (two agents would share the identity and the UDP port and take each
// other's answers); edits and the list still work beside the running agent;
// the lock goes with the process, however it ends.
TEST(HostProgram, OneRunningHostPerFile) {
  TempDir dir;
  const std::string cfg = dir.file("agent.toml");
  write_text(cfg, running_config());
  std::filesystem::create_symlink("agent.toml", dir.file("link.toml"));
  const std::vector<std::string> runs = {"--no-log", "--config", "agent.toml", "--seconds", "60"};

  HostProcess first = start_host(dir, runs, {.name = "first-"});
  ASSERT_TRUE(wait_for_text(first, first.out_path, "agent started\n", 20s)) << read_text(first.err_path);

  // Another name of the same file, made while it runs.
  ASSERT_EQ(::link(cfg.c_str(), dir.file("hard.toml").c_str()), 0);
  const std::string refused = "velarix_host: configuration {cfg} is in use by another running velarix_host{how}\n";
  for (const char* path : {"agent.toml", "link.toml", "hard.toml"}) {
    SCOPED_TRACE(path);
    const HostRun second = run_host(dir, {"--no-log", "--config", path, "--seconds", "0"});
    EXPECT_EQ(second.exit_code, 1);
    std::string line = refused;
    line.replace(line.find("{cfg}"), 5, path);
    line.replace(line.find("{how}"), 5,
                 std::string_view(path) == "hard.toml" ? " (the same file under another name)" : "");
    EXPECT_EQ(second.err, line);
    EXPECT_EQ(second.out.find("agent started"), std::string::npos) << second.out;
  }
  const HostRun edit =
      run_host(dir, {"--no-log", "--config", "agent.toml", "--network", "file:///c.toml", "--list-networks"});
  EXPECT_EQ(edit.exit_code, 0) << edit.err;
  EXPECT_NE(edit.out.find("enabled file:///c.toml\n"), std::string::npos) << edit.out;

  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(wait_host(first).exit_code, 128 + SIGKILL);
  const HostRun after = run_host(dir, {"--no-log", "--config", "agent.toml", "--seconds", "0"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(after.out.find("agent stopped\n"), std::string::npos) << after.out;
}

// Anyone who may write the directory can put something else where the host's
// lock goes: a FIFO, whose open would wait for a writer for ever, a directory,
// a symbolic link. Each is refused at once, naming it.
TEST(HostProgram, ALockNameThatIsNoRegularFileIsRefusedAtOnce) {
  for (const char* what : {"fifo", "directory", "symbolic link"}) {
    SCOPED_TRACE(what);
    TempDir dir;
    write_text(dir.file("agent.toml"), running_config());
    const std::string lock = dir.file(".agent.toml.host.lock");
    if (std::string_view(what) == "fifo") {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    } else if (std::string_view(what) == "directory") {
      std::filesystem::create_directory(lock);
    } else {
      std::filesystem::create_symlink("/dev/null", lock);
    }
    HostProcess host = start_host(dir, {"--no-log", "--config", "agent.toml", "--seconds", "30"});
    const HostRun run = wait_host(host, 10s);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.err, "velarix_host: configuration agent.toml cannot be locked: " + lock +
                           " is not a regular file; remove it\n");
    EXPECT_EQ(run.out.find("agent started"), std::string::npos) << run.out;
  }
}

// A misspelt `super_peers`, or one written after a table header, is an unknown
// key, and the node goes to the built-in super peers instead: the WARN about it
// says so. A file with its super peers where they belong gets no such line.
TEST(HostProgram, AMisplacedSuperPeersIsSaidToSendTheNodeToTheBuiltInOnes) {
  const std::string line = std::string("super_peers = [\"udp://127.0.0.1:9?publicKey=") + kOtherKey + "&networkId=1\"]\n";
  const std::string identity = base_config().substr(base_config().find("[identity]"));
  const std::string hint = "has no super_peers but keys the agent does not know: was one of them meant as "
                           "super_peers (a top-level key, before the first table)? Without it the built-in super "
                           "peers are used";
  struct Case {
    const char* what;
    std::string file;
    std::string unknown;  // the unknown key's line, or "" for none
  } cases[] = {
      {"misspelt", "supp" + line + identity, "unknown key suppsuper_peers at line 1"},
      {"after [identity]", identity.substr(0, identity.find("\n[[network]]")) + "\n" + line,
       "unknown key identity.super_peers at line 5"},
      {"where it belongs", line + identity, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir.file("agent.toml"), c.file);
    std::filesystem::permissions(dir.file("agent.toml"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const HostRun run = run_host(dir, {"--config", "agent.toml", "--init-only"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (c.unknown.empty()) {
      EXPECT_EQ(run.err.find("unknown key"), std::string::npos) << run.err;
      EXPECT_EQ(run.err.find(hint), std::string::npos) << run.err;
    } else {
      EXPECT_NE(run.err.find(c.unknown), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("warning velarix-agent[default] agent.toml " + hint), std::string::npos) << run.err;
    }
  }
}

// Whether process `pid` waits for an flock (a "->" line of /proc/locks).
bool waits_for_a_lock(pid_t pid) {
  std::istringstream locks(read_text("/proc/locks"));
  const std::string mine = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(mine) != std::string::npos) return true;
  }
  return false;
}

// SIGINT and SIGTERM end the host wherever its start waits: here for the lock of
// the configuration file's directory, which another process holds while the
// host would edit the file.
TEST(HostProgram, SignalsEndTheStartWhereverItWaits) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    TempDir dir;
    write_text(dir.file("agent.toml"), running_config());
    const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    HostProcess host =
        start_host(dir, {"--no-log", "--config", "agent.toml", "--network", "file:///n3.toml", "--seconds", "30"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!waits_for_a_lock(host.pid) && std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{host.pidfd, POLLIN, 0};
      if (::poll(&pfd, 1, 10) == 1) break;  // ended
    }
    ASSERT_TRUE(waits_for_a_lock(host.pid)) << read_text(host.err_path);
    const auto asked = std::chrono::steady_clock::now();
    ::kill(host.pid, signal);
    pollfd pfd{host.pidfd, POLLIN, 0};
    const bool ended = ::poll(&pfd, 1, 5000) == 1;
    ::close(held);  // lets a host that did not end go on, so that it ends
    const HostRun run = wait_host(host, 40s);
    EXPECT_TRUE(ended) << "the signal did not end the host";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
    EXPECT_EQ(run.exit_code, 128 + signal) << run.err;
    EXPECT_EQ(run.err, std::string("velarix_host: stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                           " while starting\n");
    EXPECT_EQ(read_text(dir.file("agent.toml")), running_config()) << "the edit was not made";
  }
}

// SIGINT or SIGTERM while a new identity's proof of work runs ends the host at
// once, with the signal's status, and leaves no configuration file nor a
// temporary of one.
TEST(HostProgram, StopDuringProofOfWork) {
  struct Case {
    int signal;
    std::vector<std::string> args;
  } cases[] = {
      {SIGINT, {"--config", "agent.toml", "--init-only"}},
      {SIGTERM, {"--config", "agent.toml", "--seconds", "60"}},
      {SIGINT, {"--config", "agent.toml", "--network", "file:///n.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::strsignal(c.signal));
    TempDir dir;
    // The hardest proof of work the library makes: minutes, far beyond the test.
    HostProcess host = start_host(dir, c.args, {.env = {"VELARIX_MIN_POW_DIFFICULTY=32"}});
    ASSERT_TRUE(wait_for_text(host, host.err_path, "generating new one", 20s)) << read_text(host.err_path);
    const auto asked = std::chrono::steady_clock::now();
    ::kill(host.pid, c.signal);
    const HostRun run = wait_host(host, 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(run.exit_code, 128 + c.signal) << run.err;
    EXPECT_NE(run.err.find(std::string("velarix_host: stopped by ") + (c.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                           " while making a new identity; no configuration file written\n"),
              std::string::npos)
        << run.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"stderr", "stdout"}));
  }
}

}  // namespace

// `cp a.toml b.toml` to make a second node: while a host runs on a.toml, one on
// the copy (or on a hard link of the file) is refused, at any log level and
// with no log at all, naming the likely cause, and fails; the first runs on.
// The kernel frees the identity with the first process, however it ends.
TEST(HostProgram, OneRunningAgentPerIdentity) {
  TempDir dir;
  write_text(dir.file("a.toml"), running_config());
  write_text(dir.file("b.toml"), read_text(dir.file("a.toml")));
  std::filesystem::create_hard_link(dir.file("a.toml"), dir.file("c.toml"));
  HostProcess first = start_host(dir, {"--no-log", "--config", "a.toml", "--seconds", "60"}, {.name = "first-"});
  ASSERT_TRUE(wait_for_text(first, first.out_path, "agent started\n", 20s)) << read_text(first.err_path);

  // The library's reason names the agent that holds the identity; the host's
  // advice follows on a line of its own.
  const std::string holder = "(process " + std::to_string(first.pid) + ") runs with this node's identity";
  const std::string refused = "velarix_host: start: Identity in use: another agent on this machine " + holder;
  const std::string copied =
      "(VELARIX_AGENT_ERROR_IDENTITY_IN_USE, -118)\nvelarix_host: was the file copied from another node's? Never copy "
      "a configuration file to make a node: make a new identity with velarix_host --config NEW.toml --init-only\n";
  const struct Case {
    const char* file;
    std::vector<std::string> log;
  } cases[] = {
      {"b.toml", {"--log-level", "error"}},
      {"b.toml", {"--no-log"}},
      {"c.toml", {"--log-level", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.log.front());
    std::vector<std::string> args = c.log;
    args.insert(args.end(), {"--config", c.file, "--seconds", "0"});
    const HostRun second = run_host(dir, args);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.out.find("agent started"), std::string::npos) << second.out;
    if (std::string(c.file) == "c.toml") {
      // The same file under another name: the host's own lock may say so first.
      EXPECT_NE(second.err.find(" in use"), std::string::npos) << second.err;
      continue;
    }
    EXPECT_TRUE(second.err.ends_with(copied)) << second.err;
    EXPECT_NE(second.err.find(refused), std::string::npos) << second.err;
    if (c.log.front() == "--no-log") {
      EXPECT_TRUE(second.err.starts_with(refused)) << "nothing but the refusal: " << second.err;
    }
  }
  pollfd running{first.pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&running, 1, 0), 0) << "the first host ended";

  ::kill(first.pid, SIGKILL);
  EXPECT_EQ(wait_host(first).exit_code, 128 + SIGKILL);
  const HostRun after = run_host(dir, {"--no-log", "--config", "b.toml", "--seconds", "0"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(after.out.find("agent stopped\n"), std::string::npos) << after.out;
}
