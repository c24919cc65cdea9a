/*
 * Captures what the logger writes and compares it line by line. Output, prefix and flags belong to
 * the logger and not to a test, so the fixture installs a fresh capture before each test and puts
 * the defaults back afterwards.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "tests/testutil/log_capture.h"

namespace gavo::log {
namespace {

using Capture = testutil::LogCapture;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<Capture>();
    SetOutput(capture_);
  }
  void TearDown() override {
    SetOutput(nullptr);
    SetPrefix("");
    SetFlags(kStdFlags);
  }
  std::shared_ptr<Capture> capture_;
};

TEST_F(LoggerTest, PrefixFlagsAndLineFeed) {
  SetFlags(0);
  SetPrefix("[office] ");
  Printf("Endpoint: %s:%d", "127.0.0.1", 80);
  Print("already ends\n");
  SetFlags(kStdFlags);
  SetPrefix("");
  Print("dated");
  SetFlags(kStdFlags | kMicroseconds);
  Print("fine");
  auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[office] Endpoint: 127.0.0.1:80\n");
  EXPECT_EQ(lines[1], "[office] already ends\n");
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dated\n)")))
      << lines[2];
  EXPECT_TRUE(
      std::regex_match(lines[3], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} fine\n)")))
      << lines[3];
}

TEST_F(LoggerTest, ThreadsDeliverWholeLines) {
  SetFlags(0);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  // 4 threads times 500 lines make 2000 distinct texts, since thread and line number are part of
  // each. An equal set size therefore shows that none was written twice, and the pattern below
  // that none was mixed with another.
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), lines.size());
  for (const auto& l : lines)
    EXPECT_TRUE(std::regex_match(l, std::regex("thread \\d line \\d+\n")));
}

}  // namespace
}  // namespace gavo::log
