// What a housekeeping tick logs, at every level, when network and controller
// URLs carry credentials: the user information is masked as the status report
// masks it, and the controller's shared secret never shows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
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
  server.route("/member.toml", [&pk](const RecordedRequest&) {
    return Reply::ok("network = \"10.7.0.0/24\"\n[[node]]\npk = \"" + pk +
                     "\"\nip = \"10.7.0.2\"\nhostname = \"me\"\n");
  });
  const std::vector<std::string> urls = {
      "http://alice:s3cret@" + host + "/loop",
      "http://carol@" + host + "/member.toml",
      "ftp://dave:pw1@" + host + "/x",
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
    for (const char* secret : {"alice", "s3cret", "bob", "hunter2", "carol", "dave", "pw1", "erin", "pw2", kSecret}) {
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
  EXPECT_GE(masked, 10u);
}

}  // namespace
