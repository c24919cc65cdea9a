/*
 * Drives the ring log through its public calls and checks the outcome from two sides: the raw
 * bytes of the file, read back while the logger is still open, and the lines that WriteTo dumps. A
 * typical test makes a TempDir, may plant a prepared image, opens the logger, writes, then
 * compares slots or dumped texts. The counter at offset 4 picks the slot, counter modulo 2048, so
 * expected positions follow from the number of writes. Each logger is declared after its TempDir
 * and so is released before the folder is removed.
 */
#include "ringlogger/ringlogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "base/localtime.h"
#include "base/text.h"
#include "ringlogger/log_format.h"
#include "test_util.h"

namespace gavo::ringlogger {
namespace {

using testutil::Image;
using testutil::ReadBytes;
using testutil::TempDir;
using testutil::WriteBytes;
namespace fs = std::filesystem;

// A failed open is recorded without ending the test and gives null, so callers need their own
// ASSERT_TRUE before they use the pointer.
std::shared_ptr<Ringlogger> Open(const std::string& path, std::string tag = "ZUM") {
  Result<std::shared_ptr<Ringlogger>> r = NewRinglogger(path, std::move(tag));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r ? *r : nullptr;
}

// Also checks, on every dump, that the reported byte count equals what reached the stream.
std::string Dump(const Ringlogger& logger) {
  std::ostringstream out;
  WriteToResult r = logger.WriteTo(out);
  EXPECT_TRUE(r.error.ok()) << r.error.Message();
  EXPECT_EQ(r.written, out.str().size());
  return out.str();
}

// Cuts the 28-byte time prefix off each line, so that expectations depend on text and order but
// not on the clock.
std::vector<std::string> DumpedTexts(const Ringlogger& logger) {
  std::vector<std::string> texts;
  for (const std::string& line : testutil::SplitLines(Dump(logger))) {
    texts.push_back(testutil::TextOf(line));
  }
  return texts;
}

TEST(RingloggerOpen, NewFileIsSizedZeroedAndMarked) {
  TempDir dir;
  std::string path = dir.file("log.bin");
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  std::vector<uint8_t> b = ReadBytes(path);
  // 8 header bytes (magic and counter) plus 2048 slots of 520 bytes, each 8 of time and 512 of
  // text: 8 + 2048 * 520 = 1064968.
  ASSERT_EQ(b.size(), 1064968u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4),
            (std::vector<uint8_t>{0xBE, 0xBA, 0xAD, 0x0B}));
  // A zero counter and zero slots mean an empty log: the dump below must skip unused slots, not
  // print 2048 blank lines.
  EXPECT_TRUE(std::all_of(b.begin() + 4, b.end(), [](uint8_t c) { return c == 0; }));
  EXPECT_EQ(Dump(*logger), "");
}

// What a writer makes of the file it finds: continued when it carries the
// magic (cut or extended to the ring's size), cleared otherwise.
TEST(RingloggerOpen, ExistingFiles) {
  // Only slot 3 is filled although the counter says 5, so the dump at the end also shows that
  // empty slots between used ones are passed over.
  Image marked;
  marked.SetNextIndex(5);
  marked.SetSlot(3, 1'000'000'000, "[ZUM] old line");
  std::vector<uint8_t> longer = marked.bytes();
  longer.resize(kFileBytes + 4096, 0x55);
  // 5000 bytes end inside slot 9, which starts at 8 + 9 * 520 = 4688. Slot 3 lies wholly before
  // the cut and must survive, and everything past the cut must read as zero.
  std::vector<uint8_t> shorter(marked.bytes().begin(), marked.bytes().begin() + 5000);
  std::vector<uint8_t> expected_short = shorter;
  expected_short.resize(kFileBytes, 0);
  // Has exactly the right size, so only the missing magic can cause the clearing.
  std::vector<uint8_t> wrong_magic(kFileBytes, 0x41);
  Image cleared;

  struct Case {
    const char* name;
    std::vector<uint8_t> initial;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"marked", marked.bytes(), marked.bytes()},     {"longer", longer, marked.bytes()},
      {"shorter", shorter, expected_short},           {"wrong magic", wrong_magic, cleared.bytes()},
      {"one byte of magic", {0xBE}, cleared.bytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("log.bin");
    WriteBytes(path, c.initial);
    auto logger = Open(path);
    ASSERT_TRUE(logger);
    EXPECT_TRUE(ReadBytes(path) == c.expected);
  }

  // A continued file keeps counting where it was.
  TempDir dir;
  std::string path = dir.file("log.bin");
  WriteBytes(path, marked.bytes());
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  ASSERT_TRUE(logger->Write("new line").has_value());
  std::vector<uint8_t> b = ReadBytes(path);
  // The stored counter names the next slot to fill: 5 sends this write to slot 5 and leaves 6
  // behind.
  EXPECT_EQ(testutil::NextIndexOf(b), 6u);
  // LineBytesOf returns all 512 bytes; going through c_str() ends the comparison at the first zero
  // and so ignores the padding.
  EXPECT_EQ(testutil::LineBytesOf(b, 5).c_str(), std::string("[ZUM] new line"));
  EXPECT_EQ(DumpedTexts(*logger), (std::vector<std::string>{"[ZUM] old line", "[ZUM] new line"}));
}

// Write trims white space, Unicode kinds included, from both ends, puts the tag in front and cuts
// the result at 511 bytes, which leaves at least one zero at the end of the slot. The cut counts
// bytes, not characters, so half a character may remain.
TEST(RingloggerWrite, StoredText) {
  const std::string long_message(600, 'x');
  // A two-byte character straddling the cut at 511 bytes: "[ZUM] " is 6 bytes,
  // so 504 'y' put the character's first byte at offset 510.
  const std::string straddle = std::string(504, 'y') + "\xC3\xA9" + "tail";
  struct Case {
    const char* name;
    std::string input;
    std::string stored;  // bytes before the zero padding
  } cases[] = {
      {"spaces and line feed", "   hello world\n", "[ZUM] hello world"},
      {"white space only", " \t\r\n\v\f ", "[ZUM] "},
      {"empty", "", "[ZUM] "},
      {"inner space kept", "a  \t b", "[ZUM] a  \t b"},
      {"NEL and NBSP", "\xC2\x85\xC2\xA0msg\xC2\xA0\xC2\x85", "[ZUM] msg"},
      {"other Unicode spaces",
       "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9msg"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "[ZUM] msg"},
      {"zero-width space is not white space", "\xE2\x80\x8Bmsg\xE2\x80\x8B",
       "[ZUM] \xE2\x80\x8Bmsg\xE2\x80\x8B"},
      {"invalid UTF-8 kept", "\xC2 msg \x85", "[ZUM] \xC2 msg \x85"},
      {"zero byte inside", std::string("a\0b", 3), std::string("[ZUM] a\0b", 9)},
      {"cut at 511 bytes", long_message, "[ZUM] " + long_message.substr(0, 505)},
      {"cut inside a character", straddle, "[ZUM] " + straddle.substr(0, 505)},
  };
  TempDir dir;
  std::string path = dir.file("log.bin");
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  // The file is new and nothing else writes to it, so case i lands in slot i. An extra write
  // inside this loop would shift every later lookup.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The two clock readings enclose the write, so the stored time can be checked as a range
    // without a fake clock.
    int64_t before = UnixNanosNow();
    Result<size_t> n = logger->Write(c.input);
    int64_t after = UnixNanosNow();
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    // The count is the length of the input, not of what was stored: the 600-byte message returns
    // 600 though only 505 of its bytes fit after the tag.
    EXPECT_EQ(*n, c.input.size());
    std::vector<uint8_t> b = ReadBytes(path);
    // Keeps the unsigned subtraction on the next line from wrapping if a table entry is too long.
    ASSERT_LE(c.stored.size(), 511u);
    EXPECT_EQ(testutil::LineBytesOf(b, i), c.stored + std::string(512 - c.stored.size(), '\0'));
    EXPECT_GE(testutil::TimeOf(b, i), before);
    EXPECT_LE(testutil::TimeOf(b, i), after);
  }
}

TEST(RingloggerWrite, TagAndZeroByteInDump) {
  TempDir dir;
  auto logger = Open(dir.file("log.bin"), "DMP");
  ASSERT_TRUE(logger);
  // The explicit length 12 carries the zero byte into the string. The slot keeps all the bytes, as
  // the StoredText table shows, but a dumped line ends at the first zero.
  ASSERT_TRUE(logger->Write(std::string("shown\0hidden", 12)).has_value());
  EXPECT_EQ(DumpedTexts(*logger), std::vector<std::string>{"[DMP] shown"});
}

TEST(RingloggerWrite, WrapsAroundTheRing) {
  TempDir dir;
  std::string path = dir.file("log.bin");
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  for (int i = 1; i <= 2049; ++i) ASSERT_TRUE(logger->Write(Sprintf("line %d", i)).has_value());
  std::vector<uint8_t> b = ReadBytes(path);
  EXPECT_EQ(testutil::NextIndexOf(b), 2049u);
  EXPECT_EQ(testutil::LineBytesOf(b, 0).c_str(), std::string("[ZUM] line 2049"));
  std::vector<std::string> texts = DumpedTexts(*logger);
  ASSERT_EQ(texts.size(), 2048u);
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(texts[i], Sprintf("[ZUM] line %d", i + 2));
}

TEST(RingloggerWrite, CounterWrapsWithoutJump) {
  TempDir dir;
  std::string path = dir.file("log.bin");
  Image image;
  // Two writes before the 32-bit counter overflows. Since 2048 divides 2^32, the slots run on as
  // 2046, 2047, 0, 1 without a gap, and the counter ends at 2. A ring size that is not a power of
  // two would break this.
  image.SetNextIndex(0xFFFFFFFE);
  WriteBytes(path, image.bytes());
  auto logger = Open(path);
  ASSERT_TRUE(logger);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(logger->Write(Sprintf("w%d", i)).has_value());
  std::vector<uint8_t> b = ReadBytes(path);
  EXPECT_EQ(testutil::NextIndexOf(b), 2u);
  EXPECT_EQ(testutil::LineBytesOf(b, 2046).c_str(), std::string("[ZUM] w1"));
  EXPECT_EQ(testutil::LineBytesOf(b, 2047).c_str(), std::string("[ZUM] w2"));
  EXPECT_EQ(testutil::LineBytesOf(b, 0).c_str(), std::string("[ZUM] w3"));
  EXPECT_EQ(testutil::LineBytesOf(b, 1).c_str(), std::string("[ZUM] w4"));
  EXPECT_EQ(DumpedTexts(*logger),
            (std::vector<std::string>{"[ZUM] w1", "[ZUM] w2", "[ZUM] w3", "[ZUM] w4"}));
}

TEST(RingloggerLifecycle, ReadOnlyAndClosed) {
  TempDir dir;
  std::string path = dir.file("log.bin");
  auto writer = Open(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Write("kept").has_value());

  Result<File> file = File::OpenReadOnly(path);
  ASSERT_TRUE(file.has_value());
  Result<Mapping> mapping = Mapping::Create(*file, false);
  ASSERT_TRUE(mapping.has_value()) << mapping.error().Message();
  // A second logger over the same file, opened for reading only. Its tag "DMP" must not show in
  // the dump below, because the tag is stored with the line when it is written.
  auto reader = newRingloggerFromMappingHandle(std::move(*mapping), "DMP", kFileMapRead);
  ASSERT_TRUE(reader.has_value()) << reader.error().Message();

  Result<size_t> w = (*reader)->Write("nope");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "short write");
  EXPECT_EQ(DumpedTexts(**reader), std::vector<std::string>{"[ZUM] kept"});

  EXPECT_TRUE((*reader)->Close().ok());
  // Closing twice is allowed and succeeds both times.
  EXPECT_TRUE((*reader)->Close().ok());
  // A read-only logger answers "short write" before and after Close, while the closed writer
  // further down answers "EOF".
  w = (*reader)->Write("nope");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "short write");
  // Shared by both WriteTo calls on closed loggers; the last check proves that neither sent a
  // byte.
  std::ostringstream out;
  WriteToResult r = (*reader)->WriteTo(out);
  EXPECT_EQ(r.written, 0u);
  EXPECT_EQ(r.error.Message(), "EOF");

  EXPECT_TRUE(writer->Close().ok());
  w = writer->Write("late");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "EOF");
  EXPECT_EQ(writer->WriteTo(out).error.Message(), "EOF");
  EXPECT_EQ(out.str(), "");
}

TEST(RingloggerWriteTo, StopsAtTheFirstRefusedWrite) {
  TempDir dir;
  auto logger = Open(dir.file("log.bin"));
  ASSERT_TRUE(logger);
  for (const char* s : {"one", "two", "three"}) ASSERT_TRUE(logger->Write(s).has_value());
  std::string got;
  int calls = 0;
  WriteToResult r = logger->WriteTo([&](std::string_view s) -> Error {
    // The sink is called once per line. The second call fails before it appends, so got holds the
    // first line alone, and the written count must leave the refused line out.
    if (++calls == 2) return Error::Msg("disk full");
    got += s;
    return {};
  });
  EXPECT_EQ(r.error.Message(), "disk full");
  EXPECT_EQ(r.written, got.size());
  // Drops the line feed that ends the dumped line before the time prefix is cut.
  EXPECT_EQ(testutil::TextOf(got.substr(0, got.size() - 1)), "[ZUM] one");
}

TEST(RingloggerOpen, ErrorsNameTheFile) {
  TempDir dir;
  // dir.file only builds a path and creates nothing, so the parent folder is absent and the open
  // must fail.
  std::string path = dir.file("missing-folder") + "/log.bin";
  Result<std::shared_ptr<Ringlogger>> r = NewRinglogger(path, "ZUM");
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix; the system's own text after it is left unchecked.
  EXPECT_EQ(r.error().Message().rfind("open " + path + ": ", 0), 0u) << r.error().Message();
}

// The service writes "log.bin" with the highest rights, in a folder that
// others may write to: a link planted there must not let it resize and clear
// the file the link leads to. A second name (hard link) and a symbolic link
// are refused as failures to open, and the file behind them keeps its bytes.
TEST(RingloggerOpen, LinkedFileIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& target, const fs::path& link, std::error_code& ec);
    bool everywhere;  // else only where the link can be made
  } cases[] = {
      {"hard link",
       [](const fs::path& t, const fs::path& l, std::error_code& ec) {
         fs::create_hard_link(t, l, ec);
       },
       true},
      {"symbolic link",
       [](const fs::path& t, const fs::path& l, std::error_code& ec) {
         fs::create_symlink(t, l, ec);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string target = dir.file("precious.dat");
    // Shorter than the ring and without the magic, so an open that followed the link would both
    // resize and clear it.
    const std::vector<uint8_t> original(100, 0x41);
    WriteBytes(target, original);
    std::string path = dir.file("log.bin");
    std::error_code ec;
    c.make(target, path, ec);
    if (c.everywhere) {
      ASSERT_FALSE(ec) << ec.message();
    }
    // symlink_status looks at the link itself, so this asks whether a link was made, not whether
    // its target exists.
    if (ec || !fs::exists(fs::symlink_status(path))) {
      // The Windows build's library makes no symbolic links, and Wine's
      // CreateSymbolicLinkW reports success and creates nothing: there the
      // reparse-point case is shown through a seam instead.
      continue;
    }
    Result<std::shared_ptr<Ringlogger>> r = NewRinglogger(path, "ZUM");
    EXPECT_FALSE(r.has_value()) << "opened through the link";
    if (!r) {
      EXPECT_EQ(r.error().Message().rfind("open " + path + ": ", 0), 0u) << r.error().Message();
      // DetermineErrorCode lets a bare Windows number win over the service's own code, so the
      // number has to be wrapped for the failure to be reported as a log-file one.
      EXPECT_FALSE(r.error().WindowsCode().has_value()) << "a log-file failure, not a bare code";
    }
    r = Fail(Error());  // closes the file before the target is read
    EXPECT_EQ(ReadBytes(target).size(), original.size()) << "the target was resized";
    EXPECT_TRUE(ReadBytes(target) == original);
  }
}

// Threads of one process share the ring through the counter alone: every
// line gets a slot of its own and arrives whole.
TEST(RingloggerConcurrency, ThreadsNeverShareASlot) {
  TempDir dir;
  auto logger = Open(dir.file("log.bin"));
  ASSERT_TRUE(logger);
  constexpr int kThreads = 8, kLines = 250;  // 2000 lines: the ring keeps them all
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Length (10 to 409) varies with the line and the fill letter with the thread, so a slot
        // mixed from two writers would match no expected line. The longest still fits in 511 bytes
        // with its tag.
        std::string line = Sprintf("t%d n%d ", t, i) + std::string(10 + (i * 7) % 400, 'a' + t);
        (void)logger->Write(line);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.insert(Sprintf("[ZUM] t%d n%d ", t, i) + std::string(10 + (i * 7) % 400, 'a' + t));
    }
  }
  std::vector<std::string> texts = DumpedTexts(*logger);
  // The threads' order is not fixed, so the lines are compared as sets; the count catches
  // duplicates, which a set would hide.
  EXPECT_EQ(texts.size(), expected.size());
  EXPECT_TRUE(std::set<std::string>(texts.begin(), texts.end()) == expected);
}

// A dump taken in the writers' own process while they write: a slot that
// changes while it is copied is left out, every line shown is whole.
TEST(RingloggerConcurrency, DumpWhileThreadsWriteShowsOnlyWholeLines) {
  TempDir dir;
  auto logger = Open(dir.file("log.bin"));
  ASSERT_TRUE(logger);
  // A line is fully determined by t and i, so the reader can rebuild what it should see from the
  // two numbers it parses.
  auto line_of = [](int t, int i) {
    return Sprintf("t%d n%d ", t, i) + std::string(10 + (i * 7) % 400, 'a' + t);
  };
  // 60000 lines pass over the 2048 slots about 29 times, so dumps keep meeting slots that are
  // being overwritten.
  constexpr int kThreads = 3, kLines = 20000;
  // Starts at the full count instead of being raised by each thread; otherwise the loop below
  // could see 0 and stop before any thread had begun.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) (void)logger->Write(line_of(t, i));
      --running;
    });
  }
  int dumps = 0, torn = 0;
  while (running > 0) {
    for (const std::string& text : DumpedTexts(*logger)) {
      int t = -1, i = -1;
      // Parsing alone is not enough: a slot with the head of one line and the tail of another
      // still yields two numbers, and only the comparison with the rebuilt line exposes it.
      if (std::sscanf(text.c_str(), "[ZUM] t%d n%d ", &t, &i) != 2 ||
          text != "[ZUM] " + line_of(t, i)) {
        // Every torn line is counted, but only the first five are printed.
        if (++torn <= 5) ADD_FAILURE() << "torn line: " << text;
      }
    }
    ++dumps;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, 0) << "in " << dumps << " dumps";
  // Without at least one dump, a torn count of 0 would prove nothing.
  EXPECT_GT(dumps, 0);
}

}  // namespace
}  // namespace gavo::ringlogger
