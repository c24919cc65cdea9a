// A ring log file cut short under its mappings (an operator's truncate, a
// restore with cp): the writer and the dump go on, where the next touch of a
// page past the new end used to end the process with SIGBUS.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "child_process.h"
#include "ringlogger/dump.h"
#include "ringlogger/ringlogger.h"
#include "test_util.h"

namespace gavo::ringlogger {
namespace {

using testutil::TempDir;

std::string Dump(const std::string& dir, Error* err) {
  std::string out;
  *err = DumpTo(
      [&](std::string_view s) {
        out += s;
        return Error();
      },
      dir, true);
  return out;
}

TEST(RingCutFile, WriterMakesTheFileAnewAndGoesOn) {
  struct Case {
    const char* what;
    off_t length;
  } cases[] = {
      {"to nothing", 0},
      {"to its first page", 4096},
      {"to half", static_cast<off_t>(kFileBytes / 2)},
      // No page the next lines touch is gone, so no fault tells the writer.
      {"to a round MiB", off_t{1} << 20},
      {"inside its last page", static_cast<off_t>(kFileBytes - 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.file("log.bin");
    auto logger = NewRinglogger(path, "ZUM");
    ASSERT_TRUE(logger.has_value()) << logger.error().Message();
    for (int i = 0; i < 100; ++i) (void)(*logger)->Write("before " + std::to_string(i));
    ASSERT_EQ(::truncate(path.c_str(), c.length), 0);
    // Far enough to pass the cut at half, short of writing over the note.
    const size_t after = kSlotCount - 200;
    for (size_t i = 0; i < after; ++i) {
      ASSERT_TRUE((*logger)->Write("after " + std::to_string(i)).has_value());
    }
    EXPECT_EQ(testutil::ReadBytes(path).size(), kFileBytes);

    Error err;
    std::vector<std::string> lines = testutil::SplitLines(Dump(dir.path(), &err));
    ASSERT_TRUE(err.ok()) << err.Message();
    // After the tag, the process logger's prefix (whatever other tests left).
    const std::string note =
        "Ring log " + path + " lost its mapping (file cut short or disk full); it is made anew";
    int notes = 0;
    for (const std::string& l : lines) {
      const std::string text = testutil::TextOf(l);
      notes += text.rfind("[ZUM] ", 0) == 0 && text.size() >= note.size() &&
               text.compare(text.size() - note.size(), note.size(), note) == 0;
    }
    EXPECT_EQ(notes, 1);
    // The lines after the note all reached the file, the last one included.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(testutil::TextOf(lines.back()), "[ZUM] after " + std::to_string(after - 1));
  }
}

// What cp does to a file it copies over: cut it to nothing, then write it
// again in blocks. The dump reads meanwhile; each dump is whole or an error.
TEST(RingCutFile, DumpSurvivesTheFileRewrittenWhileItReads) {
  TempDir dir;
  const std::string path = dir.file("log.bin");
  {
    auto logger = NewRinglogger(path, "ZUM");
    ASSERT_TRUE(logger.has_value()) << logger.error().Message();
    for (size_t i = 0; i < kSlotCount; ++i) (void)(*logger)->Write("line " + std::to_string(i));
  }
  const std::vector<uint8_t> image = testutil::ReadBytes(path);
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    while (!done.load()) {
      // The whole file stays a moment, for dumps to map it.
      for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (size_t off = 0; off < image.size(); off += 65536) {
        out.write(reinterpret_cast<const char*>(image.data() + off),
                  static_cast<std::streamsize>(std::min<size_t>(65536, image.size() - off)));
        out.flush();
      }
    }
  });
  // On until some dump has met the cut while it copied, within bounds.
  int cut = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 400 || (cut == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
    Error err;
    std::string text = Dump(dir.path(), &err);
    if (!err.ok() && err.Message().find("cut short while it was read") != std::string::npos) ++cut;
  }
  done = true;
  rewriter.join();
  std::printf("dumps that met the cut: %d\n", cut);
}

// Run only as a child, whose first view comes after SIGBUS is ignored: a
// SIGBUS someone sends is ignored still, and a cut under a view is still
// survived.
TEST(RingCutChild, DISABLED_IgnoredSignalStaysIgnored) {
  ASSERT_NE(::signal(SIGBUS, SIG_IGN), SIG_ERR);
  const std::string path = testutil::ChildParam("GAVO_RING_FILE");
  auto logger = NewRinglogger(path, "ZUM");
  ASSERT_TRUE(logger.has_value()) << logger.error().Message();
  ASSERT_EQ(::raise(SIGBUS), 0);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  for (size_t i = 0; i < kSlotCount; ++i) (void)(*logger)->Write("line " + std::to_string(i));
}

TEST(RingCutFile, SignalIgnoredBeforeTheFirstViewStaysIgnored) {
  TempDir dir;
  auto child = testutil::ChildProcess::StartSelf("RingCutChild.DISABLED_IgnoredSignalStaysIgnored",
                                                 {{"GAVO_RING_FILE", dir.file("log.bin")}});
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ(child->Wait(), 0);
}

}  // namespace
}  // namespace gavo::ringlogger
