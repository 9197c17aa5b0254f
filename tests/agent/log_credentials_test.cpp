// What a housekeeping tick logs, at every level, when network and controller
// URLs carry credentials: the user information is masked as the status report
// masks it, and the controller's shared secret never shows. Texts of servers and
// files reach the log with their control characters escaped.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "common/temp_dir.h"
#include "velarix_agent.h"
#include "common/agent_harness.h"
#include "common/log_capture.h"
#include "sync_test_support.h"

using namespace velarix::agent;
using velarix::p2p::util::block_on;
using velarix::p2p::util::Runtime;
using velarix::test::AgentHarness;
using velarix::test::HttpTestServer;
using velarix::test::LogCapture;
using velarix::test::RecordedRequest;
using velarix::test::Reply;

namespace {

constexpr const char* kSecret = "c2VjcmV0";  // Base64url of "secret"

TEST(LogCredentials, ATickLogsNoUserNamePasswordOrSecret) {
  auto& logs = LogCapture::get();
  if (!logs.installed()) GTEST_SKIP() << "another logger was installed first";
  AgentHarness harness;
  Runtime rt(4);
  HttpTestServer server;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::string pk;
  // Redirects to itself under other credentials until the fetch gives up,
  // with an error that quotes the first URL.
  server.route("/loop", [host](const RecordedRequest&) {
    return Reply::redirect(302, "http://bob:hunter2@" + host + "/loop");
  });
  server.route("/apos", [host](const RecordedRequest&) {
    return Reply::redirect(302, "http://o'neil:AposLoc2@" + host + "/nope");
  });
  server.route("/member.toml", [&pk](const RecordedRequest&) {
    return Reply::ok("network = \"10.7.0.0/24\"\n[[node]]\npk = \"" + pk +
                     "\"\nip = \"10.7.0.2\"\nhostname = \"me\"\n");
  });
  const std::vector<std::string> urls = {
      "http://alice:s3cret@" + host + "/loop",
      "http://carol@" + host + "/member.toml",
      "ftp://dave:pw1@" + host + "/x",
      "http://o'brien:AposSecret1@" + host + "/nope",
      "http://" + host + "/apos",
  };
  std::string extra;
  for (const auto& url : urls) extra += "[[network]]\nconfig_url = \"" + url + "\"\n";
  extra += "[controller]\nurl = \"http://erin:pw2@" + host + "/api\"\nshared_secret = \"" + kSecret + "\"\n";
  const auto path = harness.write_config(extra);
  auto cfg = AgentConfig::load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  pk = cfg->identity.pk().to_string();
  auto agent = block_on(rt, Agent::start(*cfg, path, PlatformDependent{},
                                         AgentTimings{.housekeeping = false,
                                                      .controller_timeout = std::chrono::seconds(1)}));
  ASSERT_TRUE(agent) << agent.error().message();

  logs.clear();
  block_on(rt, AgentInner::housekeeping(agent->inner()));
  block_on(rt, agent->shutdown());

  const auto lines = logs.lines();
  std::size_t masked = 0;
  for (const auto& line : lines) {
    for (const char* secret : {"alice", "s3cret", "bob", "hunter2", "carol", "dave", "pw1", "erin", "pw2", kSecret, "o'brien",
                               "AposSecret1", "o'neil", "AposLoc2"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
    }
    if (line.find("****:****@127.0.0.1") != std::string::npos) ++masked;
  }
  // The lines that name these URLs were written, masked.
  EXPECT_GE(logs.count("Retrieving network config from: http://****:****@127.0.0.1"), 2u);
  const std::string step = "warning housekeeping_network{network=http://****:****@" + host + "/loop}: ";
  EXPECT_EQ(logs.count(step + "Failed to retrieve network config: Configuration parse error: Too many redirects (max "
                              "5): http://****:****@127.0.0.1"),
            1u);
  EXPECT_EQ(logs.count("Following redirect 5: http://****:****@127.0.0.1"), 1u);
  EXPECT_EQ(logs.count("warning housekeeping_network{network=ftp://****:****@" + host +
                       "/x}: Failed to retrieve network config: Configuration parse error: Unsupported URL scheme: "
                       "ftp://****:****@127.0.0.1"),
            1u);
  EXPECT_EQ(logs.count("Found shared_secret, controller URL: http://****:****@127.0.0.1"), 1u);
  EXPECT_EQ(logs.count("warning housekeeping_network{network=http://****:****@" + host + "/nope}: "), 1u);
  EXPECT_EQ(logs.count("Following redirect 1: http://" + host + "/apos -> http://****:****@" + host + "/nope"), 1u);
  EXPECT_GE(masked, 10u);
}

// Any byte that moves the cursor, ends a line or turns the text around on a terminal.
bool has_raw_control(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) return true;
    const std::string_view rest = line.substr(i);
    if (c == 0xc2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) >= 0x80 &&
        static_cast<unsigned char>(rest[1]) <= 0x9f) {
      return true;  // C1
    }
    for (const char* bidi : {"\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae",
                             "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9"}) {
      if (rest.starts_with(bidi)) return true;
    }
  }
  return false;
}

TEST(LogCredentials, TextsOfServersAndFilesReachTheLogEscaped) {
  auto& logs = LogCapture::get();
  if (!logs.installed()) GTEST_SKIP() << "another logger was installed first";
  AgentHarness harness;
  Runtime rt(4);
  HttpTestServer server;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // A document that clears the screen and forges a log line of its own.
  const std::string forged = "\x1b[2J\x1b[1;31mRED\rFORGED info fake line \xc2\x9b\xe2\x80\xae\x7f";
  server.route("/forged.toml", [&](const RecordedRequest&) { return Reply::ok("id = " + forged + "\n"); });
  // A document that parses, with a name meant to turn the line around.
  server.route("/named.toml", [](const RecordedRequest&) {
    return Reply::ok("name = \"\\u001B[2J\\u202Eevil\\u0085\"\nnetwork = \"10.9.0.0/24\"\n");
  });
  // A redirect to a target that does not parse, with a tab in it.
  server.route("/bad-location", [](const RecordedRequest&) { return Reply::redirect(302, "http://[x\tFORGED/"); });
  std::string extra;
  for (const std::string path : {"/forged.toml", "/bad-location", "/named.toml"}) {
    extra += "[[network]]\nconfig_url = \"http://" + host + path + "\"\n";
  }
  // A key the reader does not know (in the last network's table), named to turn the line around.
  extra += "\"key\\u202E\\u0085\" = 1\n";
  const auto path = harness.write_config(extra);
  logs.clear();
  auto cfg = AgentConfig::load(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto agent = block_on(rt, Agent::start(*cfg, path, PlatformDependent{}, AgentTimings{.housekeeping = false}));
  ASSERT_TRUE(agent) << agent.error().message();
  block_on(rt, AgentInner::housekeeping(agent->inner()));
  block_on(rt, agent->shutdown());
  // The agent's own file, damaged the same way, read through the C interface.
  velarix::test::write_text(path, "mtu = 1\nname = " + forged + "\n");
  AgentConfigPtr* config = nullptr;
  EXPECT_NE(velarix_agent_config_load_or_generate(path.c_str(), &config), 0);

  for (const auto& line : logs.lines()) EXPECT_FALSE(has_raw_control(line)) << line;
  EXPECT_EQ(logs.count("warning housekeeping_network{network=http://" + host +
                       "/forged.toml}: Failed to retrieve network config: Network error: TOML deserialization error: "),
            1u);
  EXPECT_GE(logs.count("\\u{1b}[2J\\u{1b}[1;31mRED\\rFORGED info fake line"), 2u);
  EXPECT_EQ(logs.count("Following redirect 1: http://" + host + "/bad-location -> http://[x\\tFORGED/"), 1u);
  EXPECT_EQ(logs.count("Error loading config: "), 1u);
  EXPECT_EQ(logs.count(".\"key\\u{202e}\\u{85}\" at line "), 1u);
  EXPECT_EQ(logs.count("Network name changed from 'None' to 'Some(\"\\u{1b}[2J\\u{202e}evil\\u{85}\")'"), 1u);
}

}  // namespace
