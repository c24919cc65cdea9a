#include "ringlogger/dump.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "base/localtime.h"
#include "conf/path.h"
#include "ringlogger/global.h"
#include "test_util.h"

namespace gavo::ringlogger {
namespace {

using testutil::Image;
using testutil::TempDir;
using testutil::WriteBytes;

// Dump output is local time. Linux follows TZ; under Wine the Win32 time-zone
// functions follow the host's zone, which the test cannot change from inside.
bool UseUtc() {
#ifndef _WIN32
  setenv("TZ", "UTC", 1);
  tzset();
#endif
  CivilTime t = ToLocalTime(0);
  return t.year == 1970 && t.month == 1 && t.day == 1 && t.hour == 0 && t.minute == 0;
}

class DumpTest : public ::testing::Test {
 protected:
  void TearDown() override { conf::PresetRootDirectory(""); }
};

// A file laid out byte by byte: both builds must print exactly this, so a
// file written by either build dumps identically on the other.
TEST_F(DumpTest, CraftedFile) {
  if (!UseUtc()) GTEST_SKIP() << "the host's time zone is not UTC";
  constexpr int64_t kT = 1700000000LL * 1'000'000'000;  // 2023-11-14 22:13:20 UTC
  Image image;
  image.SetNextIndex(2 * 2048 + 2045);  // slot 2045 is the oldest
  image.SetSlot(2045, kT + 123'456'789, "[ZUM] oldest");
  image.SetSlot(2046, 0, "[ZUM] time 0: empty or being rewritten");
  image.SetSlot(2047, kT + 999'999'999, "[ZUM] fraction is cut, never rounded");
  image.SetSlot(0, kT, "");                     // empty text: skipped
  image.SetSlot(1, kT, std::string(512, 'z'));  // no zero byte: skipped
  image.SetSlot(2, kT + 1'000, std::string("[ZUM] a\0hidden", 15));
  image.SetSlot(3, 946684799LL * 1'000'000'000 + 999, "[X] \xC3\xA9t\xC3\xA9");
  image.SetSlot(2044, kT + 5, "[ZUM] newest");
  TempDir dir;
  WriteBytes(dir.file("log.bin"), image.bytes());

  std::ostringstream out;
  Error err = DumpTo(out, dir.path(), true);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(out.str(),
            "2023-11-14 22:13:20.123456: [ZUM] oldest\n"
            "2023-11-14 22:13:20.999999: [ZUM] fraction is cut, never rounded\n"
            "2023-11-14 22:13:20.000001: [ZUM] a\n"
            "1999-12-31 23:59:59.000000: [X] \xC3\xA9t\xC3\xA9\n"
            "2023-11-14 22:13:20.000000: [ZUM] newest\n");
}

TEST_F(DumpTest, RefusesWhatIsNotARingLog) {
  std::vector<uint8_t> no_magic(kFileBytes, 0);
  std::vector<uint8_t> short_file = Image().bytes();
  short_file.resize(kFileBytes - 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string message_end;
  } cases[] = {
      {"empty", {}, ": not a ring log: 0 bytes, expected 1064968"},
      {"short", short_file, ": not a ring log: 1064967 bytes, expected 1064968"},
      {"no magic", no_magic, ": not a ring log: no magic value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("log.bin");
    WriteBytes(path, c.bytes);
    std::ostringstream out;
    Error err = DumpTo(out, dir.path(), true);
    EXPECT_EQ(err.Message(), path + c.message_end);
    EXPECT_EQ(out.str(), "");
    // The dump never writes: the file is as it was.
    EXPECT_TRUE(testutil::ReadBytes(path) == c.bytes);
  }
}

TEST_F(DumpTest, MissingFileAndOverride) {
  TempDir dir;
  std::ostringstream out;
  Error err = DumpTo(out, dir.path(), true);
  std::string path = dir.file("log.bin");
  EXPECT_EQ(err.Message().rfind("open " + path + ": ", 0), 0u) << err.Message();
  // The directory argument became the data directory.
  Result<std::string> root = conf::RootDirectory(false);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, dir.path());
}

TEST_F(DumpTest, RefusedOutputIsReported) {
  TempDir dir;
  {
    auto writer = NewRinglogger(dir.file("log.bin"), "ZUM");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->Write("x").has_value());
  }
  Error err = DumpTo([](std::string_view) { return Error::Msg("pipe closed"); }, dir.path(), true);
  EXPECT_EQ(err.Message(), "pipe closed");
}

std::FILE* OpenWithoutEmptying(const std::string& path) { return std::fopen(path.c_str(), "r+b"); }

// The command opens its output without emptying it; an output that is the
// ring log itself, by whatever name, is refused and left as it was.
TEST_F(DumpTest, DumpLogRefusesTheRingLogItselfAsOutput) {
  TempDir dir;
  Image image;
  image.SetNextIndex(1);
  image.SetSlot(0, 1'000'000'000, "[ZUM] kept");
  const std::string log_bin = dir.file("log.bin");
  WriteBytes(log_bin, image.bytes());
  testutil::fs::create_directory(dir.file("sub"));
  testutil::fs::create_hard_link(log_bin, dir.file("hard.bin"));
  std::vector<std::string> outputs = {log_bin, dir.file("sub") + "/../log.bin",
                                      dir.file("hard.bin")};
#ifndef _WIN32
  // Wine creates no symbolic links.
  testutil::fs::create_symlink(log_bin, dir.file("soft.bin"));
  outputs.push_back(dir.file("soft.bin"));
#endif
  for (const std::string& output : outputs) {
    SCOPED_TRACE(output);
    std::FILE* out = OpenWithoutEmptying(output);
    ASSERT_NE(out, nullptr);
    Error err = DumpLog(dir.path(), out);
    std::fclose(out);
    EXPECT_EQ(err.Message(), log_bin + ": the output file is the ring log itself");
    EXPECT_TRUE(testutil::ReadBytes(log_bin) == image.bytes());
  }
}

// Another file is emptied before the lines go in, also when there is no ring
// log to dump.
TEST_F(DumpTest, DumpLogEmptiesAnotherOutputFirst) {
  TempDir dir;
  const std::string output = dir.file("out.txt");
  for (bool with_log : {false, true}) {
    SCOPED_TRACE(with_log);
    if (with_log) {
      auto writer = NewRinglogger(dir.file("log.bin"), "ZUM");
      ASSERT_TRUE(writer.has_value());
      ASSERT_TRUE((*writer)->Write("x").has_value());
    }
    WriteBytes(output, std::vector<uint8_t>(4096, 'o'));
    std::FILE* out = OpenWithoutEmptying(output);
    ASSERT_NE(out, nullptr);
    Error err = DumpLog(dir.path(), out, output);
    std::fclose(out);
    EXPECT_EQ(err.ok(), with_log) << err.Message();
    std::vector<uint8_t> bytes = testutil::ReadBytes(output);
    std::string text(bytes.begin(), bytes.end());
    if (with_log) {
      ASSERT_EQ(testutil::SplitLines(text).size(), 1u) << text;
      EXPECT_EQ(testutil::TextOf(testutil::SplitLines(text)[0]), "[ZUM] x");
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

#ifndef _WIN32
// The lines of a small dump sit in the stream's buffer until the flush: a
// full device refuses only then, and that must not pass for success.
TEST_F(DumpTest, DumpLogReportsAnOutputThatRefusesTheFlush) {
  TempDir dir;
  {
    auto writer = NewRinglogger(dir.file("log.bin"), "ZUM");
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->Write("x").has_value());
  }
  std::FILE* out = std::fopen("/dev/full", "wb");
  ASSERT_NE(out, nullptr);
  Error err = DumpLog(dir.path(), out, "/dev/full");
  std::fclose(out);
  EXPECT_EQ(err.Message(), "write /dev/full: " + Error::Posix(ENOSPC).Message());
}
#endif

// Declared before the successful case: once the process-wide ring log is
// set, later calls do nothing.
TEST_F(DumpTest, InitGlobalLoggerFailureLeavesTheLoggerAlone) {
  TempDir dir;
  std::string missing = dir.file("no-such-folder");
  conf::PresetRootDirectory(missing);
  Error err = InitGlobalLogger("ZUM");
  EXPECT_EQ(err.Message().rfind("open ", 0), 0u) << err.Message();
  EXPECT_NE(log::Flags(), 0);
}

TEST_F(DumpTest, InitGlobalLoggerTakesOverTheProcessLogger) {
  TempDir dir;
  conf::PresetRootDirectory(dir.path());
  ASSERT_TRUE(InitGlobalLogger("ZUM").ok());
  log::SetPrefix("[office] ");
  log::Printf("Endpoint: %s:%d", "10.0.0.1", 22);
  log::Print("second\n");
  // A second call changes nothing, whatever its tag.
  ASSERT_TRUE(InitGlobalLogger("XXX").ok());
  log::Print("third");
  EXPECT_EQ(log::Flags(), 0);

  std::ostringstream out;
  ASSERT_TRUE(DumpTo(out, dir.path(), true).ok());
  std::vector<std::string> texts;
  for (const auto& line : testutil::SplitLines(out.str())) texts.push_back(testutil::TextOf(line));
  EXPECT_EQ(texts, (std::vector<std::string>{"[ZUM] [office] Endpoint: 10.0.0.1:22",
                                             "[ZUM] [office] second", "[ZUM] [office] third"}));
  log::SetPrefix("");
  log::SetOutput(nullptr);
  log::SetFlags(log::kStdFlags);
}

}  // namespace
}  // namespace gavo::ringlogger
