// Several writer processes with several threads each, a dumping process, and
// a writer killed in the middle of its run, all on one file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
// GAVO_RING_THREADS threads, or without end when the count is 0. With
// GAVO_RING_STOP set, the threads also stop once that file exists.
TEST(RingChild, DISABLED_Writer) {
  std::string path = ChildParam("GAVO_RING_FILE");
  int id = std::stoi(ChildParam("GAVO_RING_ID"));
  int threads = std::stoi(ChildParam("GAVO_RING_THREADS"));
  int lines = std::stoi(ChildParam("GAVO_RING_LINES"));
  std::string stop_file = ChildParam("GAVO_RING_STOP");
  auto logger = NewRinglogger(path, "ZUM");
  ASSERT_TRUE(logger.has_value()) << logger.error().Message();
  // A child whose parent vanished must still end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; (lines == 0 || i < lines) && !stop.load(std::memory_order_relaxed); ++i) {
        (void)(*logger)->Write(ChildLine(id, t, i));
        if (lines == 0 && std::chrono::steady_clock::now() > deadline) break;
      }
    });
  }
  if (!stop_file.empty()) {
    std::thread watcher([&] {
      while (!std::filesystem::exists(stop_file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      stop = true;
    });
    for (auto& w : workers) w.join();
    stop = true;
    watcher.join();
    return;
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

Result<ChildProcess> StartWriter(const std::string& path, int id, int threads, int lines,
                                 const std::string& stop_file = "") {
  return ChildProcess::StartSelf("RingChild.DISABLED_Writer",
                                 {{"GAVO_RING_FILE", path},
                                  {"GAVO_RING_ID", std::to_string(id)},
                                  {"GAVO_RING_THREADS", std::to_string(threads)},
                                  {"GAVO_RING_LINES", std::to_string(lines)},
                                  {"GAVO_RING_STOP", stop_file}});
}

// Every line of a dump is whole, and no line appears twice.
void ExpectWholeLines(const std::vector<std::string>& texts, int* torn) {
  std::set<std::tuple<int, int, int>> seen;
  for (const std::string& text : texts) {
    Parsed p;
    if (!ParseLine(text, &p)) {
      if (++*torn <= 5) ADD_FAILURE() << "torn or foreign line in a dump: " << text;
      continue;
    }
    EXPECT_TRUE(seen.insert({p.id, p.t, p.i}).second) << text;
  }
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
    // Dump while they write: never an error, never more than the ring, and
    // never a torn line.
    int dumps = 0, torn = 0;
    while (children[0].Running() || children[1].Running()) {
      std::vector<std::string> texts = DumpTexts(dir.path());
      EXPECT_LE(texts.size(), kSlotCount);
      ExpectWholeLines(texts, &torn);
      ++dumps;
    }
    for (auto& c : children) ASSERT_EQ(c.Wait(), 0);
    EXPECT_GT(dumps, 0);
    EXPECT_EQ(torn, 0);

    int total = kProcesses * kThreads * lines;
    EXPECT_EQ(NextIndex(path), static_cast<uint32_t>(total));
    std::vector<std::string> texts = DumpTexts(dir.path());
    if (total <= static_cast<int>(kSlotCount)) {
      ASSERT_EQ(texts.size(), static_cast<size_t>(total));
    } else {
      // A writer held up mid-line while 2048 others claim slots shares its
      // slot with the newest of them; such a slot is left empty, never mixed.
      ASSERT_LE(texts.size(), kSlotCount);
      ASSERT_GE(texts.size(), kSlotCount - 8);
    }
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

// Writers that keep the ring turning while a dump is taken again and again:
// a slot rewritten while the dump copies it must be left out, never shown
// cut or mixed.
TEST(RingMultiProcess, DumpsTakenWhileWritersRunShowOnlyWholeLines) {
  constexpr int kProcesses = 2, kThreads = 2;
  TempDir dir;
  std::string path = dir.file("log.bin");
  std::string stop_file = dir.file("stop");
  ASSERT_TRUE(NewRinglogger(path, "ZUM").has_value());
  std::vector<ChildProcess> children;
  for (int id = 1; id <= kProcesses; ++id) {
    Result<ChildProcess> child = StartWriter(path, id, kThreads, 0, stop_file);
    ASSERT_TRUE(child.has_value()) << child.error().Message();
    children.push_back(std::move(*child));
  }
  // Wait until the writers have gone round the ring, then dump for a while.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (NextIndex(path) < 2 * kSlotCount && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint32_t start = NextIndex(path);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int dumps = 0, torn = 0;
  size_t lines = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::string> texts = DumpTexts(dir.path());
    lines += texts.size();
    ExpectWholeLines(texts, &torn);
    ++dumps;
  }
  uint32_t written = NextIndex(path) - start;
  std::ofstream(stop_file).put('x');
  for (auto& c : children) EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(torn, 0) << "in " << lines << " lines of " << dumps << " dumps";
  // The dumps really raced the writers: the ring turned many times meanwhile.
  EXPECT_GT(written, 20 * kSlotCount) << dumps << " dumps";
  std::printf("%d dumps, %zu lines, %u lines written meanwhile, %d torn\n", dumps, lines, written,
              torn);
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
