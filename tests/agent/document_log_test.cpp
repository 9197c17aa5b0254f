// The budget of the lines said once per version of a document: per document
// and for all documents together, with the count of what each held back.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/document_log.h"
#include "common/log_capture.h"

namespace {

using velarix::agent::DocumentLog;
using velarix::test::LogCapture;
using std::chrono::steady_clock;

// Three documents: one says a little more than its budget, one much more, and
// the third finds the overall budget spent. Each count comes once: at the
// first step after the window ended, or before the next line let through.
TEST(DocumentLog, EachBudgetCountsWhatItHeldBack) {
  auto& log = LogCapture::get();
  if (!log.installed()) GTEST_SKIP() << "another logger was installed first";
  constexpr auto kWindow = std::chrono::milliseconds(2000);
  DocumentLog lines(kWindow);
  DocumentLog::Budget a, b, c;
  const auto say = [&](DocumentLog::Budget& budget, std::string_view what, int n) {
    for (int i = 0; i < n; ++i) {
      lines.write(budget, what, spdlog::level::warn, [&] { velarix::log::warn("line of {}", what); });
    }
  };
  log.clear();
  const auto begin = steady_clock::now();
  say(a, "document a", DocumentLog::kLinesPerDocument + 5);
  // Through the gate unknown keys are written by.
  for (int i = 0; i < 70; ++i) lines.warnings(b, "document b")([&] { velarix::log::warn("line of document b"); });
  say(c, "document c", 40);
  // A machine too loaded to write these lines within the window would have
  // begun a new one meanwhile.
  const auto written = steady_clock::now();
  if (written - begin >= kWindow) GTEST_SKIP() << "the lines took longer than the window";
  EXPECT_EQ(log.count("line of document a"), 40u);
  EXPECT_EQ(log.count("line of document b"), 40u);
  EXPECT_EQ(log.count("line of document c"), 20u) << "what the overall budget had left";
  DocumentLog::write_held_back(a, "document a");
  lines.write_held_back();
  EXPECT_EQ(log.count("suppressed"), 0u) << "not before the window ends";

  // Every budget's window began between `begin` and `written`.
  std::this_thread::sleep_until(written + kWindow);
  DocumentLog::write_held_back(a, "document a");
  lines.write_held_back();
  EXPECT_EQ(log.count("warning 5 more log lines about document a were suppressed"), 1u);
  EXPECT_EQ(log.count("warning 20 more log lines about network documents were suppressed"), 1u);
  // `b`'s count comes before its next line; `c`'s budget held none back itself;
  // the counts already written are not written again.
  say(b, "document b", 1);
  EXPECT_EQ(log.count("warning 30 more log lines about document b were suppressed"), 1u);
  EXPECT_EQ(log.count("line of document b"), 41u);
  DocumentLog::write_held_back(c, "document c");
  DocumentLog::write_held_back(a, "document a");
  lines.write_held_back();
  EXPECT_EQ(log.count("suppressed"), 3u);

  // A new window: lines pass again, without a count before them.
  say(a, "document a", 1);
  EXPECT_EQ(log.count("line of document a"), 41u);
  EXPECT_EQ(log.count("suppressed"), 3u);
}

}  // namespace
