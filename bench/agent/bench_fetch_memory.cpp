// Resident memory of a running agent whose networks' document servers are
// hostile. The agent runs as a host runs it (the C interface, a runtime with a
// worker per core, its 10 s housekeeping tick); the servers and the super peer
// run in a child process, so that only the agent's memory is measured.
// Arguments: the number of hostile networks (0: two networks whose server
// answers a small valid document, for comparison) and what their servers
// answer every request with, network by network in turn:
//   over     more than the body bound allows: an over-long close-delimited
//            body, an endless chunked body and an over-long Content-Length
//            (sent in full);
//   within   bodies within the bound (2,096,000 bytes with their
//            Content-Length) of TOML that costs the reader most: many keys
//            (`k0=1`), many tables (`[t0]`), one long array (`a=[1,1,...]`);
//   limits   one document just within every limit on what a document may
//            hold: 65,535 array elements (empty arrays), 16,383 tables of
//            three keys each, 65,533 keys in all (680 KB);
//   largest  the largest real document: 8,192 members of about 200 bytes,
//            1.6 MB (this node not among them).
//
// A program of its own, since the figure is the process's:
//   build/bench_fetch_memory [HOSTILE_NETWORKS [SECONDS [over|within|limits|largest]]]
//   (default 2, 240 and over)
// prints resident memory every 10 s and a closing line with it at 30 s and at
// the end, in MB (10^6 bytes). The agent logs as a host's logger shows it
// (INFO and above, to standard error; VELARIX_LOG_LEVEL=off for none).

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "identity/identity.h"
#include "superpeer/super_peer_server.h"
#include "util/runtime.h"
#include "velarix_agent.h"

namespace {

using namespace velarix;
using namespace std::chrono_literals;

constexpr std::size_t kOverLong = 8 * 1024 * 1024;
// What one connection of the endless chunked server sends at most before it gives up.
constexpr std::size_t kChunkedCap = 256 * 1024 * 1024;

// Within-bound bodies: just under the 2 MiB bound.
constexpr std::size_t kWithin = 2'096'000;

enum class Mode { CloseDelimited, Chunked, ContentLength, Keys, Tables, Array, Limits, Largest, Valid };

// The TOML body a within-bound mode answers with.
std::string document(Mode mode) {
  std::string doc;
  switch (mode) {
    case Mode::Keys:
      for (int i = 0; doc.size() + 16 < kWithin; ++i) doc += "k" + std::to_string(i) + "=1\n";
      break;
    case Mode::Tables:
      for (int i = 0; doc.size() + 16 < kWithin; ++i) doc += "[t" + std::to_string(i) + "]\n";
      break;
    case Mode::Array:
      doc = "a=[1";
      while (doc.size() + 4 < kWithin) doc += ",1";
      doc += "]\n";
      break;
    case Mode::Limits:
      doc = "b = [[]";
      for (int i = 1; i < 65535; ++i) doc += ",[]";
      doc += "]\n";
      for (int i = 0; i < 16383; ++i) doc += "[t" + std::to_string(i) + "]\nk0 = 1\nk1 = 1\nk2 = 1\n";
      break;
    case Mode::Largest: {
      doc = "id = \"5f0e3b0c-3f6e-4b3a-9d4e-1c2b3a4d5e6f\"\nnetwork = \"10.64.0.0/16\"\nname = \"largest\"\n";
      char line[256];
      for (int i = 0; i < 8192; ++i) {
        std::snprintf(line, sizeof line,
                      "\n[[node]]\npk = \"%064x\"\nip = \"10.64.%d.%d\"\nhostname = \"member-%05d-workstation\"\n"
                      "groups = [\"team-%02d\", \"site-%02d\", \"role-%02d\", \"dept-%02d\"]\n",
                      0x5000 + i, (i + 1) / 256, (i + 1) % 256, i, i % 16, i % 5, i % 3, i % 7);
        doc += line;
      }
      doc += "\n[[policy]]\nsource_groups = [\"team-1\"]\ndestination_groups = [\"ALL\"]\n";
      break;
    }
    default:
      break;
  }
  return doc;
}

double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One connection: the request head is read (at most 64 KiB), then the answer of `mode`.
void answer(int fd, Mode mode) {
  static const std::string filler(64 * 1024, 'x');
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto body = [&](std::size_t total) {
    for (std::size_t sent = 0; sent < total; sent += filler.size()) {
      if (!send_all(fd, filler.data(), std::min(filler.size(), total - sent))) return;
    }
  };
  switch (mode) {
    case Mode::CloseDelimited: {
      const std::string h = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      if (send_all(fd, h.data(), h.size())) body(kOverLong);
      break;
    }
    case Mode::ContentLength: {
      const std::string h =
          "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(kOverLong) + "\r\n\r\n";
      if (send_all(fd, h.data(), h.size())) body(kOverLong);
      break;
    }
    case Mode::Chunked: {
      const std::string h = "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (!send_all(fd, h.data(), h.size())) break;
      const std::string size_line = "10000\r\n";  // 64 KiB
      for (std::size_t sent = 0; sent < kChunkedCap; sent += filler.size()) {
        if (!send_all(fd, size_line.data(), size_line.size()) || !send_all(fd, filler.data(), filler.size()) ||
            !send_all(fd, "\r\n", 2)) {
          break;
        }
      }
      break;
    }
    case Mode::Keys:
    case Mode::Tables:
    case Mode::Array:
    case Mode::Limits:
    case Mode::Largest: {
      static const std::string keys = document(Mode::Keys), tables = document(Mode::Tables),
                               array = document(Mode::Array), limits = document(Mode::Limits),
                               largest = document(Mode::Largest);
      const std::string& doc = mode == Mode::Keys     ? keys
                               : mode == Mode::Tables ? tables
                               : mode == Mode::Array  ? array
                               : mode == Mode::Limits ? limits
                                                      : largest;
      const std::string h =
          "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n";
      if (send_all(fd, h.data(), h.size())) send_all(fd, doc.data(), doc.size());
      break;
    }
    case Mode::Valid: {
      const std::string doc =
          "network = \"10.99.0.0/24\"\n[[node]]\npk = \"" + std::string(64, 'a') +
          "\"\nip = \"10.99.0.2\"\nhostname = \"other\"\n";
      const std::string h = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(doc.size()) +
                            "\r\n\r\n" + doc;
      send_all(fd, h.data(), h.size());
      break;
    }
  }
}

// A listening socket on 127.0.0.1 with a port the system chose.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// The child: a super peer and one server per network; it writes the super
// peer's URL and the ports to `out`, one a line, and runs until it is killed
// (or its parent dies, or `seconds` and a minute have passed).
[[noreturn]] void run_child(int out, const std::vector<Mode>& modes, int seconds) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(static_cast<unsigned>(seconds + 60));
  p2p::util::Runtime runtime(2);
  auto id = p2p::Identity::generate(4);
  p2p::SuperPeerOptions opts{.identity = *id, .network_id = 1};
  opts.min_pow_difficulty = 4;
  auto sp = p2p::SuperPeerServer::start(runtime, std::move(opts));
  if (!sp) {
    std::fprintf(stderr, "bench_fetch_memory: super peer: %s\n", sp.error().c_str());
    std::_Exit(1);
  }
  std::string lines = (*sp)->url_text() + "\n";
  std::vector<std::thread> servers;
  for (const Mode mode : modes) {
    std::uint16_t port = 0;
    const int listener = listen_loopback(port);
    lines += std::to_string(port) + "\n";
    servers.emplace_back([listener, mode] {
      for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        answer(fd, mode);
        ::close(fd);
      }
    });
  }
  if (::write(out, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) std::_Exit(1);
  ::close(out);
  for (;;) ::pause();
}

void network_change(const CNetworkChange*) {}

}  // namespace

int main(int argc, char** argv) {
  const int hostile = argc > 1 ? std::atoi(argv[1]) : 2;
  const int seconds = argc > 2 ? std::max(30, std::atoi(argv[2])) : 240;
  const std::string_view bodies = argc > 3 ? argv[3] : "over";
  if (argc > 4 || hostile < 0 || hostile > 64 ||
      (bodies != "over" && bodies != "within" && bodies != "limits" && bodies != "largest")) {
    std::fprintf(stderr,
                 "usage: bench_fetch_memory [HOSTILE_NETWORKS (0 to 64) [SECONDS (30 or more) "
                 "[over|within|limits|largest]]]\n");
    return 2;
  }
  std::vector<Mode> modes;
  if (hostile == 0) modes = {Mode::Valid, Mode::Valid};
  constexpr std::array kOver = {Mode::CloseDelimited, Mode::Chunked, Mode::ContentLength};
  constexpr std::array kWithinModes = {Mode::Keys, Mode::Tables, Mode::Array};
  for (int i = 0; i < hostile; ++i) {
    const auto n = static_cast<std::size_t>(i);
    modes.push_back(bodies == "over"     ? kOver[n % kOver.size()]
                    : bodies == "within" ? kWithinModes[n % kWithinModes.size()]
                    : bodies == "limits" ? Mode::Limits
                                         : Mode::Largest);
  }

  // Before any thread exists: fork() copies only the calling thread.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(pipe_fds[0]);
    run_child(pipe_fds[1], modes, seconds);
  }
  ::close(pipe_fds[1]);
  const auto stop_child = [child] {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  };
  std::string lines;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  std::vector<std::string> parts;
  for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
    parts.push_back(lines.substr(at, end - at));
  }
  if (parts.size() != modes.size() + 1) {
    stop_child();
    std::fprintf(stderr, "bench_fetch_memory: the servers did not start\n");
    return 1;
  }

  test::TempDir dir;
  const std::string path = dir.file("agent.toml");
  test::ScopedEnv udp_addrs("VELARIX_UDP_ADDRS", "127.0.0.1");
  test::ScopedEnv difficulty("VELARIX_MIN_POW_DIFFICULTY", "4");
  auto id = p2p::Identity::generate(4);
  std::string text = "super_peers = [\"" + parts[0] + "\"]\n";
  for (std::size_t i = 1; i < parts.size(); ++i) {
    text += "[[network]]\nconfig_url = \"http://127.0.0.1:" + parts[i] + "/network-" + std::to_string(i) + "\"\n";
  }
  text += "[identity]\nsk = \"" + id->sk().to_string() + "\"\npow = " + std::to_string(id->pow().to_i32()) + "\n";
  test::write_text(path, text);

  velarix_agent_init_logging();
  const double before = resident_mb();
  AgentConfigPtr* config = nullptr;
  RuntimePtr* runtime = nullptr;
  AgentPtr* agent = nullptr;
  if (velarix_agent_config_load_or_generate(path.c_str(), &config) != 0 || velarix_agent_runtime(&runtime) != 0 ||
      velarix_agent_start(runtime, config, path.c_str(), nullptr, network_change, nullptr, &agent) != 0) {
    stop_child();
    std::fprintf(stderr, "bench_fetch_memory: the agent did not start\n");
    return 1;
  }
  const char* what = hostile == 0              ? "two valid networks"
                     : bodies == "over"       ? "8 MiB bodies"
                     : bodies == "within"     ? "hostile TOML within the bound"
                     : bodies == "limits"     ? "TOML just within the limits on what a document holds"
                                              : "the largest real document";
  std::printf("%d hostile network(s), %s: %.1f MB resident before the agent started\n", hostile, what, before);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  double at_30 = 0, peak = 0, last = 0;
  for (int t = 10; t <= seconds; t += 10) {
    std::this_thread::sleep_until(start + std::chrono::seconds(t));
    last = resident_mb();
    peak = std::max(peak, last);
    if (t == 30) at_30 = last;
    std::printf("%4d s  %6.1f MB\n", t, last);
    std::fflush(stdout);
  }
  velarix_agent_shutdown(runtime, agent);
  velarix_agent_free(agent);
  velarix_agent_config_free(config);
  velarix_agent_runtime_free(runtime);
  stop_child();
  std::printf("hostile %d (%.*s): %.1f MB at 30 s, %.1f MB at %d s, peak %.1f MB\n", hostile,
              static_cast<int>(bodies.size()), bodies.data(), at_30, last, seconds, peak);
  return 0;
}
