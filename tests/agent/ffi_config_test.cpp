// The configuration functions, driven only through the public C header.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <map>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "velarix_agent.h"

using velarix::test::ScopedEnv;
using velarix::test::TempDir;
using velarix::test::read_text;
using velarix::test::write_text;

namespace {

// A minimal valid file: an identity table with a fixed secret key and a pow value. Tests append
// their [[network]] tables after it.
const std::string kIdentity =
    "[identity]\nsk = \"0101010101010101010101010101010101010101010101010101010101010101\"\npow = 7\n";
// The functions refuse this text with -1, whether it is given as a path or as a URL.
const char* const kBadUtf8 = "\xc3\x28";

// Each test gets a fresh temporary directory with agent.toml inside it. VELARIX_MIN_POW_DIFFICULTY
// is set to 4 for as long as the fixture lives.
class CConfig : public ::testing::Test {
 protected:
  ScopedEnv difficulty_{"VELARIX_MIN_POW_DIFFICULTY", "4"};
  TempDir dir_;
  std::string path_ = dir_.file("agent.toml");

  // Every write starts with kIdentity, so loading never has to generate an identity. Any network
  // text is appended after it.
  void write_config(const std::string& networks = "") { write_text(path_, kIdentity + networks); }

  // url -> (disabled, name or "<null>")
  std::map<std::string, std::pair<int, std::string>> list() {
    // count starts at -1 so that, if the call fails, the loop runs no times. A missing name comes
    // back as NULL and is recorded as "<null>". The map is keyed by the URL as listed, which is
    // the normalised form, not the text in the file.
    NetworkInfo* infos = nullptr;
    int32_t count = -1;
    EXPECT_EQ(velarix_agent_config_networks(path_.c_str(), &infos, &count), 0);
    std::map<std::string, std::pair<int, std::string>> out;
    for (int32_t i = 0; i < count; ++i) {
      const char* name = velarix_agent_network_name(infos, i);
      out[velarix_agent_network_url(infos, i)] = {velarix_agent_network_disabled(infos, i), name ? name : "<null>"};
    }
    // The array is freed with the same count the listing returned.
    velarix_agent_config_networks_free(infos, count);
    return out;
  }
};

using EditFn = int32_t (*)(const char*, const char*);

}  // namespace

// These compile-time checks fix the layout a C host relies on: 24 bytes, 8-byte alignment, url at
// 0, disabled at 8 and name at 16. Reordering or resizing a field breaks every host that reads the
// struct through the header.
TEST(CNetworkInfo, LayoutIsFixed) {
  static_assert(sizeof(NetworkInfo) == 24);
  static_assert(alignof(NetworkInfo) == 8);
  static_assert(offsetof(NetworkInfo, url) == 0);
  static_assert(offsetof(NetworkInfo, disabled) == 8);
  static_assert(offsetof(NetworkInfo, name) == 16);
}

// The first call generates the file and the second loads it. Equal public keys show that the
// identity was saved, not generated again.
TEST_F(CConfig, LoadOrGenerateCreatesAndReloads) {
  AgentConfigPtr* cfg = nullptr;
  ASSERT_EQ(velarix_agent_config_load_or_generate(path_.c_str(), &cfg), 0);
  ASSERT_NE(cfg, nullptr);
  uint8_t pk1[32] = {};
  ASSERT_EQ(velarix_agent_config_id_pk(cfg, pk1), 0);
  velarix_agent_config_free(cfg);

  AgentConfigPtr* again = nullptr;
  ASSERT_EQ(velarix_agent_config_load_or_generate(path_.c_str(), &again), 0);
  uint8_t pk2[32] = {};
  ASSERT_EQ(velarix_agent_config_id_pk(again, pk2), 0);
  EXPECT_TRUE(std::equal(pk1, pk1 + 32, pk2));
  // id_pk writes 32 bytes into its buffer. A NULL handle or a NULL buffer gives -2 without writing
  // anything.
  EXPECT_EQ(velarix_agent_config_id_pk(again, nullptr), -2);
  EXPECT_EQ(velarix_agent_config_id_pk(nullptr, pk2), -2);
  velarix_agent_config_free(again);
  // Freeing a NULL handle is allowed.
  velarix_agent_config_free(nullptr);
}

TEST_F(CConfig, LoadOrGenerateFailures) {
  // The out pointer holds a non-null marker that must survive every failing call below, which
  // shows that a failure never writes the out pointer.
  AgentConfigPtr* sentinel = reinterpret_cast<AgentConfigPtr*>(0x1);
  AgentConfigPtr* out = sentinel;
  EXPECT_EQ(velarix_agent_config_load_or_generate(nullptr, &out), -2);
  EXPECT_EQ(velarix_agent_config_load_or_generate(path_.c_str(), nullptr), -2);
  EXPECT_EQ(velarix_agent_config_load_or_generate(kBadUtf8, &out), -1);
  write_text(path_, "");
  // An empty file is a TOML error (-106), not a file to fill in. The read_text check that follows
  // confirms the file is left empty rather than given a new identity.
  EXPECT_EQ(velarix_agent_config_load_or_generate(path_.c_str(), &out), -106);
  EXPECT_EQ(read_text(path_), "");
  // Passing a directory as the path fails as I/O (-105).
  EXPECT_EQ(velarix_agent_config_load_or_generate(dir_.path().c_str(), &out), -105);
  EXPECT_EQ(out, sentinel);
}

TEST_F(CConfig, EditorsReturnEveryCode) {
  struct Case {
    const char* name;
    EditFn fn;
    const char* path;  // nullptr: NULL; "" : the test's file
    const char* url;
    std::string before;  // networks in the file before the call; "<missing>" removes the file
    int32_t code;
    std::string reason;  // how velarix_agent_last_error() starts ("" after a success)
  } cases[] = {
      {"add null path", velarix_agent_config_network_add, nullptr, "https://a.example", "", -2,
       "path and network_url must not be NULL"},
      {"add null url", velarix_agent_config_network_add, "", nullptr, "", -2, "path and network_url must not be NULL"},
      {"add bad path", velarix_agent_config_network_add, kBadUtf8, "https://a.example", "", -1,
       "path is not valid UTF-8"},
      {"add bad url text", velarix_agent_config_network_add, "", kBadUtf8, "", -1, "network_url is not valid UTF-8"},
      {"add missing file", velarix_agent_config_network_add, "", "https://a.example", "<missing>", -2,
       "I/O error: "},
      {"add unparsable", velarix_agent_config_network_add, "", "no scheme", "", -3,
       "invalid URL: relative URL without a base"},
      {"add", velarix_agent_config_network_add, "", "https://a.example", "", 0, ""},
      {"add other case", velarix_agent_config_network_add, "", "HTTPS://A.EXAMPLE/",
       "[[network]]\nconfig_url = \"https://a.example\"\n", -5, "the network is already in the configuration file"},
      {"remove missing file", velarix_agent_config_network_remove, "", "https://a.example", "<missing>", -2,
       "I/O error: "},
      {"remove absent", velarix_agent_config_network_remove, "", "https://a.example", "", -4,
       "the network is not in the configuration file"},
      {"remove", velarix_agent_config_network_remove, "", "https://A.example",
       "[[network]]\nconfig_url = \"https://a.example\"\n", 0, ""},
      {"enable absent", velarix_agent_config_network_enable, "", "https://a.example", "", -4,
       "the network is not in the configuration file"},
      {"enable enabled", velarix_agent_config_network_enable, "", "https://a.example",
       "[[network]]\nconfig_url = \"https://a.example\"\n", -6, "the network is not disabled"},
      {"enable", velarix_agent_config_network_enable, "", "https://a.example",
       "[[network]]\nconfig_url = \"https://a.example\"\ndisabled = true\n", 0, ""},
      {"disable disabled", velarix_agent_config_network_disable, "", "https://a.example",
       "[[network]]\nconfig_url = \"https://a.example\"\ndisabled = true\n", -7,
       "the network is already disabled"},
      {"disable", velarix_agent_config_network_disable, "", "https://a.example",
       "[[network]]\nconfig_url = \"https://a.example\"\n", 0, ""},
      {"disable bad url", velarix_agent_config_network_disable, "", "::", "", -3, "invalid URL: "},
      {"enable broken file", velarix_agent_config_network_enable, "", "https://a.example", "garbage", -2,
       "TOML error: TOML parse error at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "<missing>" and "garbage" are markers, not file contents. "garbage" writes text that the
    // TOML reader rejects.
    if (c.before == "<missing>") {
      std::filesystem::remove(path_);
    } else if (c.before == "garbage") {
      write_text(path_, "not toml [");
    } else {
      write_config(c.before);
    }
    // The file is captured before the call so the test can show that a failed edit left it
    // untouched.
    const std::string before = std::filesystem::exists(path_) ? read_text(path_) : "<missing>";
    // nullptr stays NULL, "" selects the fixture's file, and any other text is passed through as
    // written.
    const char* path = c.path == nullptr ? nullptr : (*c.path == 0 ? path_.c_str() : c.path);
    EXPECT_EQ(c.fn(path, c.url), c.code);
    const std::string reason = velarix_agent_last_error();
    if (c.reason.empty()) {
      EXPECT_EQ(reason, "");
    } else {
      EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
    }
    const std::string after = std::filesystem::exists(path_) ? read_text(path_) : "<missing>";
    // A success must change the file's text. A failure must leave it exactly as it was, or still
    // absent.
    if (c.code != 0) {
      EXPECT_EQ(after, before) << "a failed edit must not rewrite the file";
    } else {
      EXPECT_NE(after, before);
    }
  }
}

// Why a file was refused is had through the C interface too, whatever the log shows: the
// reader's text, the caret diagram on its lines, on the thread that made the call only.
TEST_F(CConfig, TheReasonOfARefusalIsTheLastErrorOfItsThread) {
  // mtu is given as a string where a u16 is expected, so loading fails with -106. The reason holds
  // the whole multi-line diagnostic, including the caret under column 7.
  write_text(path_, "mtu = \"1200\"\n" + kIdentity);
  AgentConfigPtr* cfg = nullptr;
  EXPECT_EQ(velarix_agent_config_load_or_generate(path_.c_str(), &cfg), -106);
  const std::string reason = velarix_agent_last_error();
  EXPECT_EQ(reason,
            "TOML error: TOML parse error at line 1, column 7\n  |\n1 | mtu = \"1200\"\n  |       ^\n"
            "invalid type: string \"1200\", expected u16 for key `mtu`\n");
  std::string other = "unset";
  // A new thread reads "", so the last error belongs to the thread that made the failing call.
  std::thread([&] { other = velarix_agent_last_error(); }).join();
  EXPECT_EQ(other, "") << "another thread's calls are its own";
  write_config();
  ASSERT_EQ(velarix_agent_config_load_or_generate(path_.c_str(), &cfg), 0);
  // A successful call clears the previous reason.
  EXPECT_STREQ(velarix_agent_last_error(), "") << "a success leaves no reason";
  EXPECT_EQ(velarix_agent_config_id_pk(cfg, nullptr), -2);
  // A refused NULL argument also leaves its own reason.
  EXPECT_STREQ(velarix_agent_last_error(), "config and out must not be NULL");
  velarix_agent_config_free(cfg);
}

// Enabling or disabling in a missing file makes the file first, with a new
// identity, and then finds no such network.
TEST_F(CConfig, EnableAndDisableOnAMissingFileCreateItWithAnIdentity) {
  const struct {
    const char* name;
    EditFn fn;
  } cases[] = {{"enable", velarix_agent_config_network_enable}, {"disable", velarix_agent_config_network_disable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    // Both functions return -4, but the missing file has been created by the time they return.
    EXPECT_EQ(c.fn(path_.c_str(), "https://a.example"), -4);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0) << "no file";
    // Masking with 07777 compares all permission and mode bits, not just rwx, so the file must be
    // exactly owner read/write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(read_text(path_).find("[identity]\nsk = \""), std::string::npos) << read_text(path_);
    AgentConfigPtr* cfg = nullptr;
    ASSERT_EQ(velarix_agent_config_load_or_generate(path_.c_str(), &cfg), 0);
    velarix_agent_config_free(cfg);
  }
}

// A host app and its tunnel extension starting together (here: threads, each
// with its own descriptors, as processes have) on a file not made yet: every
// one of them ends with the identity the file holds.
TEST_F(CConfig, FirstLaunchesAtOnceAllEndWithTheFilesIdentity) {
  // The public key of a configuration handle, in hexadecimal.
  const auto key_of = [](AgentConfigPtr* cfg) {
    // key_of returns empty text if id_pk fails, so a failure shows up as a key mismatch instead of
    // a crash.
    uint8_t pk[32] = {};
    std::string hex;
    if (velarix_agent_config_id_pk(cfg, pk) != 0) return hex;
    // Each byte becomes its high four bits as a hex digit, then its low four bits.
    for (uint8_t b : pk) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    return hex;
  };
  constexpr int kLaunches = 6;
  // The race is repeated for ten rounds to give interleavings more chances to show up.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(path_);
    std::vector<std::string> keys(kLaunches);
    // The codes start at 1, a value none of these calls returns, so a thread that never stored its
    // result cannot pass.
    std::vector<int32_t> codes(kLaunches, 1);
    int32_t enabled = 1;
    int32_t disabled = 1;
    // The latch counts the six launches plus the two editors, so all eight threads are released
    // together.
    std::latch go(kLaunches + 2);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLaunches; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        AgentConfigPtr* cfg = nullptr;
        codes[i] = velarix_agent_config_load_or_generate(path_.c_str(), &cfg);
        if (cfg != nullptr) keys[i] = key_of(cfg);
        velarix_agent_config_free(cfg);
      });
    }
    threads.emplace_back([&] {
      go.arrive_and_wait();
      enabled = velarix_agent_config_network_enable(path_.c_str(), "https://a.example");
    });
    threads.emplace_back([&] {
      go.arrive_and_wait();
      disabled = velarix_agent_config_network_disable(path_.c_str(), "https://a.example");
    });
    for (auto& t : threads) t.join();
    // Both editors find the file holds no such network, whichever thread created the file.
    EXPECT_EQ(enabled, -4);
    EXPECT_EQ(disabled, -4);
    AgentConfigPtr* file = nullptr;
    // After all threads finish, the identity in the file is the reference. Every launch must hold
    // that same identity, so none may keep a key it generated whose write lost the race.
    ASSERT_EQ(velarix_agent_config_load_or_generate(path_.c_str(), &file), 0);
    const std::string in_file = key_of(file);
    velarix_agent_config_free(file);
    for (int i = 0; i < kLaunches; ++i) {
      EXPECT_EQ(codes[i], 0) << i;
      EXPECT_EQ(keys[i], in_file) << "launch " << i << " holds an identity the file does not have";
    }
  }
}

TEST_F(CConfig, ListShowsNormalisedUrlWhileFileKeepsText) {
  write_config();
  // The text is stored in the file as typed. The listing shows https URLs with the host in lower
  // case and a trailing slash, while the file URL is listed unchanged.
  ASSERT_EQ(velarix_agent_config_network_add(path_.c_str(), "https://Net.Example"), 0);
  ASSERT_EQ(velarix_agent_config_network_add(path_.c_str(), "file:///tmp/b.toml"), 0);
  ASSERT_EQ(velarix_agent_config_network_disable(path_.c_str(), "file:///tmp/b.toml"), 0);
  EXPECT_NE(read_text(path_).find("config_url = \"https://Net.Example\""), std::string::npos);
  const auto networks = list();
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks.at("https://net.example/"), (std::pair<int, std::string>{0, "<null>"}));
  // The disabled network lists as 1, and a network with no name lists as NULL.
  EXPECT_EQ(networks.at("file:///tmp/b.toml"), (std::pair<int, std::string>{1, "<null>"}));

  write_config("[[network]]\nconfig_url = \"https://n.example\"\nname = \"Home\"\n");
  // A name written in the file is returned by the name accessor.
  EXPECT_EQ(list().at("https://n.example/").second, "Home");
}

TEST_F(CConfig, ListingFailuresAndEmptyList) {
  NetworkInfo* sentinel = reinterpret_cast<NetworkInfo*>(0x1);
  NetworkInfo* out = sentinel;
  int32_t count = 99;
  // Each of these failures must leave both outputs untouched, which the marker and the value 99
  // check afterwards.
  EXPECT_EQ(velarix_agent_config_networks(nullptr, &out, &count), -2);
  EXPECT_EQ(velarix_agent_config_networks(path_.c_str(), nullptr, &count), -2);
  EXPECT_EQ(velarix_agent_config_networks(path_.c_str(), &out, nullptr), -2);
  EXPECT_EQ(velarix_agent_config_networks(kBadUtf8, &out, &count), -1);
  // Listing does not create a missing file (unlike enable and disable). It returns -2.
  EXPECT_EQ(velarix_agent_config_networks(path_.c_str(), &out, &count), -2);  // missing file
  EXPECT_EQ(out, sentinel);
  EXPECT_EQ(count, 99);

  write_config();
  EXPECT_EQ(velarix_agent_config_networks(path_.c_str(), &out, &count), 0);
  // An empty list comes back as NULL with a count of 0, and freeing that pair is allowed.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0);
  velarix_agent_config_networks_free(nullptr, 0);

  // On a NULL array the string accessors return NULL, and disabled returns -1.
  EXPECT_EQ(velarix_agent_network_url(nullptr, 0), nullptr);
  EXPECT_EQ(velarix_agent_network_disabled(nullptr, 0), -1);
  EXPECT_EQ(velarix_agent_network_name(nullptr, 0), nullptr);
}

// The array knows its length: an index outside it reads nothing.
TEST_F(CConfig, AccessorsRefuseAnIndexOutsideTheArray) {
  write_config("[[network]]\nconfig_url = \"https://a.example\"\ndisabled = true\n"
               "[[network]]\nconfig_url = \"https://b.example\"\nname = \"Bee\"\n");
  NetworkInfo* infos = nullptr;
  int32_t count = 0;
  ASSERT_EQ(velarix_agent_config_networks(path_.c_str(), &infos, &count), 0);
  ASSERT_EQ(count, 2);
  // Results are gathered in a map because the test does not rely on the order of the listing.
  std::map<std::string, std::pair<int32_t, std::string>> seen;
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_NE(velarix_agent_network_url(infos, i), nullptr);
    const char* name = velarix_agent_network_name(infos, i);
    seen[velarix_agent_network_url(infos, i)] = {velarix_agent_network_disabled(infos, i), name ? name : "<null>"};
  }
  EXPECT_EQ(seen, (std::map<std::string, std::pair<int32_t, std::string>>{{"https://a.example/", {1, "<null>"}},
                                                                          {"https://b.example/", {0, "Bee"}}}));
  const struct {
    int32_t index;
    int32_t disabled;
  } outside[] = {{-1, -1}, {INT32_MIN, -1}, {2, -2}, {3, -2}, {1 << 30, -2}, {INT32_MAX, -2}};
  for (const auto& c : outside) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(velarix_agent_network_url(infos, c.index), nullptr);
    EXPECT_EQ(velarix_agent_network_name(infos, c.index), nullptr);
    EXPECT_EQ(velarix_agent_network_disabled(infos, c.index), c.disabled);
  }
  velarix_agent_config_networks_free(infos, count);
}

TEST_F(CConfig, EditorsAtTheSameTimeLoseNoEdit) {
  write_config();
  // Each editor reads the file, changes it and writes it back; without taking
  // turns, one editor's write would drop what another wrote meanwhile.
  constexpr int kThreads = 4;
  // Four threads each add 25 distinct URLs, and every fifth URL is disabled right after it is
  // added, so adds and disables interleave across threads.
  constexpr int kEach = 25;
  std::vector<std::thread> editors;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    editors.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string url = "https://net" + std::to_string(t) + "-" + std::to_string(i) + ".example/";
        if (velarix_agent_config_network_add(path_.c_str(), url.c_str()) != 0) ++failures;
        if (i % 5 == 0 && velarix_agent_config_network_disable(path_.c_str(), url.c_str()) != 0) ++failures;
      }
    });
  }
  for (auto& e : editors) e.join();
  EXPECT_EQ(failures, 0);
  const auto networks = list();
  // All 100 networks must be present, and exactly those with i % 5 == 0 must be disabled. A lost
  // write would drop either an entry or its disabled flag.
  EXPECT_EQ(networks.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string url = "https://net" + std::to_string(t) + "-" + std::to_string(i) + ".example/";
      auto it = networks.find(url);
      ASSERT_NE(it, networks.end()) << url;
      EXPECT_EQ(it->second.first, i % 5 == 0 ? 1 : 0) << url;
    }
  }
}
