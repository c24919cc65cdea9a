// Several writer processes with several threads each, a dumping process, and
// a writer killed in the middle of its run, all on one file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "base/text.h"
#include "child_process.h"
#include "ringlogger/dump.h"
#include "ringlogger/log_format.h"
#include "ringlogger/ringlogger.h"
#include "test_util.h"

namespace gavo::ringlogger {
namespace {

using testutil::ChildParam;
using testutil::ChildProcess;
using testutil::TempDir;

// A line whose every byte follows from (writer, thread, number), so a torn or
// mixed slot is caught.
std::string ChildLine(int id, int t, int i) {
  return Sprintf("w%d t%d n%d ", id, t, i) + std::string(20 + (i * 37 + t * 11) % 400, 'a' + id);
}

struct Parsed {
  int id, t, i;
};

// Parses "[ZUM] w.. t.. n.. payload" and checks it is exactly what was written.
bool ParseLine(const std::string& text, Parsed* p) {
  if (std::sscanf(text.c_str(), "[ZUM] w%d t%d n%d ", &p->id, &p->t, &p->i) != 3) return false;
  return text == "[ZUM] " + ChildLine(p->id, p->t, p->i);
}

std::vector<std::string> DumpTexts(const std::string& dir) {
  std::string out;
  Error err = DumpTo(
      [&](std::string_view s) {
        out += s;
        return Error();
      },
      dir, true);
  EXPECT_TRUE(err.ok()) << err.Message();
  std::vector<std::string> texts;
  for (const auto& line : testutil::SplitLines(out)) texts.push_back(testutil::TextOf(line));
  return texts;
}

// Run only as a child: writes GAVO_RING_LINES lines from each of
// GAVO_RING_THREADS threads, or without end when the count is 0.
TEST(RingChild, DISABLED_Writer) {
  std::string path = ChildParam("GAVO_RING_FILE");
  int id = std::stoi(ChildParam("GAVO_RING_ID"));
  int threads = std::stoi(ChildParam("GAVO_RING_THREADS"));
  int lines = std::stoi(ChildParam("GAVO_RING_LINES"));
  auto logger = NewRinglogger(path, "ZUM");
  ASSERT_TRUE(logger.has_value()) << logger.error().Message();
  // A child whose parent vanished must still end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; lines == 0 || i < lines; ++i) {
        (void)(*logger)->Write(ChildLine(id, t, i));
        if (lines == 0 && std::chrono::steady_clock::now() > deadline) break;
      }
    });
  }
  for (auto& w : workers) w.join();
}

// Run only by hand or by cross_build_check.sh: dumps the ring log of
// GAVO_RING_DIR into the file GAVO_RING_OUT.
TEST(RingChild, DISABLED_Dump) {
  std::FILE* out = std::fopen(ChildParam("GAVO_RING_OUT").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  Error err = DumpLog(ChildParam("GAVO_RING_DIR"), out);
  std::fclose(out);
  ASSERT_TRUE(err.ok()) << err.Message();
}

Result<ChildProcess> StartWriter(const std::string& path, int id, int threads, int lines) {
  return ChildProcess::StartSelf("RingChild.DISABLED_Writer",
                                 {{"GAVO_RING_FILE", path},
                                  {"GAVO_RING_ID", std::to_string(id)},
                                  {"GAVO_RING_THREADS", std::to_string(threads)},
                                  {"GAVO_RING_LINES", std::to_string(lines)}});
}

uint32_t NextIndex(const std::string& path) {
  std::vector<uint8_t> b = testutil::ReadBytes(path);
  return b.size() >= 8 ? DecodeFixed32(&b[4]) : 0;
}

TEST(RingMultiProcess, WritersInTwoProcessesAndADump) {
  constexpr int kProcesses = 2, kThreads = 4;
  for (int lines : {200, 700}) {  // 1600 lines fit the ring; 5600 wrap it
    SCOPED_TRACE(lines);
    TempDir dir;
    std::string path = dir.file("log.bin");
    // Made before the writers start, so that none of them clears another's lines.
    ASSERT_TRUE(NewRinglogger(path, "ZUM").has_value());

    std::vector<ChildProcess> children;
    for (int id = 1; id <= kProcesses; ++id) {
      Result<ChildProcess> child = StartWriter(path, id, kThreads, lines);
      ASSERT_TRUE(child.has_value()) << child.error().Message();
      children.push_back(std::move(*child));
    }
    // Dump while they write: never an error, never more than the ring.
    int dumps = 0;
    while (children[0].Running() || children[1].Running()) {
      EXPECT_LE(DumpTexts(dir.path()).size(), kSlotCount);
      ++dumps;
    }
    for (auto& c : children) ASSERT_EQ(c.Wait(), 0);
    EXPECT_GT(dumps, 0);

    int total = kProcesses * kThreads * lines;
    EXPECT_EQ(NextIndex(path), static_cast<uint32_t>(total));
    std::vector<std::string> texts = DumpTexts(dir.path());
    ASSERT_EQ(texts.size(), std::min<size_t>(total, kSlotCount));
    std::set<std::tuple<int, int, int>> seen;
    std::map<std::pair<int, int>, int> last;  // per writer thread: lines arrive in order
    for (const std::string& text : texts) {
      Parsed p;
      ASSERT_TRUE(ParseLine(text, &p)) << "torn or foreign line: " << text;
      EXPECT_TRUE(seen.insert({p.id, p.t, p.i}).second) << text;
      auto [it, fresh] = last.insert({{p.id, p.t}, p.i});
      if (!fresh) {
        EXPECT_GT(p.i, it->second) << text;
        it->second = p.i;
      }
    }
    if (total <= static_cast<int>(kSlotCount)) {
      EXPECT_EQ(last.size(), static_cast<size_t>(kProcesses * kThreads));
    }
  }
}

TEST(RingMultiProcess, KilledWriterLeavesAFileTheNextOneContinues) {
  TempDir dir;
  std::string path = dir.file("log.bin");
  ASSERT_TRUE(NewRinglogger(path, "ZUM").has_value());
  Result<ChildProcess> child = StartWriter(path, 7, 2, 0);
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // Let it go round the ring once, then kill it wherever it is.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (NextIndex(path) < 3000 && child->Running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(child->Running());
  child->Kill();
  child->Wait();
  uint32_t claimed = NextIndex(path);
  ASSERT_GE(claimed, 3000u);

  auto next = NewRinglogger(path, "ZUM");
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(NextIndex(path), claimed);  // continued, not cleared
  ASSERT_TRUE((*next)->Write("after the crash").has_value());

  std::vector<std::string> texts = DumpTexts(dir.path());
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "[ZUM] after the crash");
  // A slot that a killed thread left half-written reads as empty and is
  // skipped; every other slot holds a whole line.
  EXPECT_GE(texts.size(), kSlotCount - 2);
  for (size_t k = 0; k + 1 < texts.size(); ++k) {
    Parsed p;
    EXPECT_TRUE(ParseLine(texts[k], &p)) << texts[k];
  }
}

}  // namespace
}  // namespace gavo::ringlogger
