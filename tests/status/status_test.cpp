// The status file: what a reader makes of the file (states, errors, the report
// forms), the lock against a second writer, and copies that are never torn
// while a writer updates as fast as it can.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../ringlogger/child_process.h"
#include "base/fixed.h"
#include "base/logger.h"
#include "status/report.h"
#include "status/status_file.h"
#include "tests/testutil/log_capture.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace gavo::status {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("gavo-status-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  std::string file() const { return StatusPath(path(), "office"); }

 private:
  fs::path path_;
};

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Snapshot Sample(int64_t now) {
  Snapshot s;
  s.name = "office";
  s.pid = 4242;
  s.startedMs = now - 3723000;  // 1h2m3s ago
  s.heartbeatMs = now - 400;
  s.state = State::kRunning;
  s.version = "0.0.1";
  EndpointRecord tls;
  tls.endpointNum = 1;
  tls.type = "tcps";
  tls.listen = "127.0.0.1:8080";
  tls.nextHop = "10.0.0.9:443";
  tls.open = 2;
  tls.accepted = 10;
  tls.dialFailures = 3;
  tls.bytesToNextHop = 5500;
  tls.bytesToClients = 6000;
  tls.lastDialFailureMs = now - 60000;
  tls.tlsEndsWithoutCloseNotify = 9;
  tls.state = EndpointState::kListening;
  tls.lastDialFailureError =
      "tls: failed to verify certificate: certificate signed by unknown authority (self-signed "
      "certificate)";
  tls.tlsHandshakeFailures = 2;
  tls.tlsCertificateNotAfterMs = now + 30 * 86400000LL;
  s.endpoints.push_back(tls);
  EndpointRecord udp;
  udp.endpointNum = 7;
  udp.type = "udp";
  udp.listen = "[::1]:5353";
  udp.nextHop = "10.0.0.9:53";
  udp.open = 1;
  udp.accepted = 100;
  udp.bytesToNextHop = 12345;
  udp.bytesToClients = 678;
  udp.dropped = 4;
  udp.state = EndpointState::kStopped;
  udp.stopReason = "Bad file descriptor";
  s.endpoints.push_back(udp);
  return s;
}

struct Ran {
  int code;
  std::string out, err;
};

Ran RunProgram(std::vector<std::string> args, std::function<int64_t()> now = NowMs) {
  args.insert(args.begin(), "gavozum-status");
  Ran r{};
  r.code = RunStatus(
      args, [&](std::string_view s) { r.out += s; }, [&](std::string_view s) { r.err += s; },
      [](double) { FAIL() << "no waits outside --watch"; }, now);
  return r;
}

TEST(StatusFile, WrittenSnapshotReadsBackThroughTheFile) {
  TempDir dir;
  const Snapshot s = Sample(NowMs());
  {
    auto writer = StatusWriter::Open(dir.file(), s.endpoints.size());
    ASSERT_TRUE(writer) << writer.error().Message();
    (*writer)->Publish(s);
  }
  Result<Snapshot> read = ReadStatusFile(dir.file());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, s);
}

// Files of the older layouts read as they did: the first (a 256-byte header,
// nothing from offset 120 on) and the next (a 512-byte header), both with
// 256-byte records; the fields added since read as zero and empty. A file of
// this layout read by the older layouts' rules (records at headerBytes +
// k * recordBytes) gives the fields they know.
TEST(StatusFile, OlderLayoutsStillReadAndAreStillReadByThem) {
  Snapshot s = Sample(NowMs());
  s.version.clear();
  for (EndpointRecord& e : s.endpoints) {
    e.state = EndpointState::kUnknown;
    e.stopReason.clear();
    e.lastDialFailureError.clear();
    e.tlsHandshakeFailures = 0;
    e.tlsCertificateNotAfterMs = 0;
  }
  const std::vector<uint8_t> now = Encode(s);
  for (size_t header : {kFirstHeaderBytes, kHeaderBytes}) {
    SCOPED_TRACE(header);
    std::vector<uint8_t> old(now.begin(), now.begin() + header);
    if (header == kFirstHeaderBytes) std::fill(old.begin() + kExitCodeOffset, old.end(), 0);
    for (size_t k = 0; k < s.endpoints.size(); ++k) {
      auto r = now.begin() + static_cast<ptrdiff_t>(kHeaderBytes + k * kRecordBytes);
      old.insert(old.end(), r, r + kFirstRecordBytes);
    }
    EncodeFixed32(old.data() + kHeaderBytesOffset, static_cast<uint32_t>(header));
    EncodeFixed32(old.data() + kRecordBytesOffset, kFirstRecordBytes);
    Result<Snapshot> read = Decode(old.data(), old.size());
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, s);
  }

  const Snapshot full = Sample(NowMs());
  const std::vector<uint8_t> bytes = Encode(full);
  EXPECT_EQ(DecodeFixed32(bytes.data() + kVersionOffset), 1u);
  const uint32_t header = DecodeFixed32(bytes.data() + kHeaderBytesOffset);
  const uint32_t record = DecodeFixed32(bytes.data() + kRecordBytesOffset);
  ASSERT_EQ(bytes.size(), header + full.endpoints.size() * record);
  for (size_t k = 0; k < full.endpoints.size(); ++k) {
    const uint8_t* r = bytes.data() + header + k * record;
    EXPECT_EQ(DecodeFixed64(r + kEndpointNumOffset),
              static_cast<uint64_t>(full.endpoints[k].endpointNum));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + kTypeOffset)), full.endpoints[k].type);
    EXPECT_EQ(DecodeFixed64(r + kDroppedOffset), full.endpoints[k].dropped);
    EXPECT_EQ(DecodeFixed64(r + kTlsEndsWithoutCloseNotifyOffset),
              full.endpoints[k].tlsEndsWithoutCloseNotify);
  }
  Result<Snapshot> read;

  // And the new fields go through the file.
  s.state = State::kStopped;
  s.exitCode = 1066;
  s.lastError = "Error: proxy start failed! listen tcp 127.0.0.1:80: address in use";
  s.processStart = 123456789;
  s.machine = 42;
  const std::vector<uint8_t> stopped = Encode(s);
  read = Decode(stopped.data(), stopped.size());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, s);
}

// Texts longer than their field are cut where a character starts, so that
// every form stays UTF-8.
TEST(StatusFile, LongTextsAreCutOnACharacterBoundary) {
  Snapshot s = Sample(NowMs());
  s.name = std::string(62, 'n') + "\xC3\xA9";            // 64 bytes, the field holds 63
  s.lastError = std::string(254, 'e') + "\xE2\x82\xAC";  // 257 bytes, room for 255
  s.endpoints[0].listen = std::string(61, 'l') + "\xF0\x9F\x98\x80";  // 65 bytes, room for 63
  s.version = std::string(30, 'v') + "\xC3\xA9";                      // 32 bytes, room for 31
  s.endpoints[0].lastDialFailureError = std::string(254, 'd') + "\xC3\xA9";  // room for 255
  s.endpoints[1].stopReason = std::string(126, 's') + "\xC3\xA9";            // room for 127
  const std::vector<uint8_t> bytes = Encode(s);
  Result<Snapshot> read = Decode(bytes.data(), bytes.size());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->name, std::string(62, 'n'));
  EXPECT_EQ(read->lastError, std::string(254, 'e'));
  EXPECT_EQ(read->endpoints[0].listen, std::string(61, 'l'));
  EXPECT_EQ(read->version, std::string(30, 'v'));
  EXPECT_EQ(read->endpoints[0].lastDialFailureError, std::string(254, 'd'));
  EXPECT_EQ(read->endpoints[1].stopReason, std::string(126, 's'));
}

// A second service whose configuration shares the folder must not write over
// the first one's file; once the first has gone, the file is free again.
TEST(StatusFile, SecondWriterIsRefusedWhileTheFirstHoldsTheFile) {
  TempDir dir;
  auto first = StatusWriter::Open(dir.file(), 1);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = StatusWriter::Open(dir.file(), 1, std::chrono::milliseconds(50));
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), HasSubstr("in use by another process"));
  first->reset();
  EXPECT_TRUE(StatusWriter::Open(dir.file(), 1));
}

// Run only as a child: holds the status file with idle threads beside it, as
// a service does, and says so by creating GAVO_STATUS_READY.
TEST(StatusChild, DISABLED_HoldsTheFile) {
  using ringlogger::testutil::ChildParam;
  auto writer = StatusWriter::Open(ChildParam("GAVO_STATUS_FILE"), 1);
  ASSERT_TRUE(writer) << writer.error().Message();
  std::promise<void> never;
  std::shared_future<void> end = never.get_future().share();
  std::vector<std::thread> idle;
  for (int i = 0; i < 16; ++i) {
    // A child whose parent vanished must still end.
    idle.emplace_back([end] { end.wait_for(std::chrono::seconds(60)); });
  }
  std::ofstream(ChildParam("GAVO_STATUS_READY")) << "ready";
  for (std::thread& t : idle) t.join();
}

// A run that was killed, and the next one started at once: the new run takes
// the file, although the ended process may keep its claim a little longer.
TEST(StatusFile, NextRunTakesTheFileOfARunThatWasKilled) {
  using ringlogger::testutil::ChildProcess;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const std::string ready = (fs::path(dir.path()) / "ready").string();
    auto child =
        ChildProcess::StartSelf("StatusChild.DISABLED_HoldsTheFile",
                                {{"GAVO_STATUS_FILE", dir.file()}, {"GAVO_STATUS_READY", ready}});
    ASSERT_TRUE(child) << child.error().Message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(ready) && child->Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(fs::exists(ready)) << "the child never held the file";
    child->Kill();
    child->Wait();
    auto next = StatusWriter::Open(dir.file(), 1);
    ASSERT_TRUE(next) << next.error().Message();
  }
}

TEST(StatusReader, FilesItCannotReadGiveAClearErrorAndCode1) {
  const int64_t now = NowMs();
  std::vector<uint8_t> good = Encode(Sample(now));
  std::vector<uint8_t> wrong_magic = good;
  wrong_magic[0] ^= 0xFF;
  std::vector<uint8_t> newer = good;
  EncodeFixed32(newer.data() + kVersionOffset, kStatusVersion + 1);
  std::vector<uint8_t> too_many = good;
  EncodeFixed32(too_many.data() + kRecordCountOffset, 3);
  // Times no writer stores (before 1970, after 9999): a corrupt file, whose
  // ages and dates would overflow.
  std::vector<uint8_t> started_early = good;
  EncodeFixed64(started_early.data() + kStartedOffset, uint64_t{1} << 63);
  std::vector<uint8_t> beat_late = good;
  EncodeFixed64(beat_late.data() + kHeartbeatOffset, ~uint64_t{0} >> 1);
  std::vector<uint8_t> failed_early = good;
  EncodeFixed64(failed_early.data() + kHeaderBytes + kLastDialFailureOffset,
                (uint64_t{1} << 63) + 1);
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> bytes;  // none: no file at all
    const char* message;
  } cases[] = {
      {"missing", std::nullopt, "no status file (status-NAME.bin) in this folder"},
      {"empty", std::vector<uint8_t>{}, "not a status file"},
      {"short", std::vector<uint8_t>(100, 0), "not a status file"},
      {"another kind", wrong_magic, "not a status file: no magic value"},
      {"records past its end", too_many, "not a status file"},
      {"newer version", newer, "written by a newer version"},
      {"start before 1970", started_early, "not a status file"},
      {"heartbeat after 9999", beat_late, "not a status file"},
      {"dial failure before 1970", failed_early, "not a status file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.bytes) WriteFile(dir.file(), *c.bytes);
    Ran r = RunProgram({dir.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  {
    // A folder in the file's place: the error still names the file.
    TempDir dir;
    fs::create_directory(dir.file());
    Ran r = RunProgram({dir.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr("status-office.bin: "));
  }
  Ran usage = RunProgram({});
  EXPECT_EQ(usage.code, 1);
  EXPECT_THAT(usage.err, HasSubstr("usage: gavozum-status"));
  EXPECT_EQ(RunProgram({"--json", "--prometheus", "x"}).code, 1);
}

// Files that look like a status file from outside: a large file (sparse)
// holding a good header is read as far as its records go, not copied whole.
TEST(StatusReader, LargeFileIsReadAsFarAsItsRecordsGo) {
  TempDir dir;
  const Snapshot s = Sample(NowMs());
  WriteFile(dir.file(), Encode(s));
  std::error_code ec;
  // 64 GiB, sparse: more than a copy could take here, little enough that
  // mapping it fits even beside the thread checker's reservations.
  fs::resize_file(dir.file(), uint64_t{1} << 36, ec);
  if (ec) GTEST_SKIP() << "no sparse file of 64 GiB here: " << ec.message();
  Result<Snapshot> read = ReadStatusFile(dir.file());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, s);
}

#ifndef _WIN32
// A FIFO where the status file should be: the reader says it is not a status file instead of
// waiting for a writer that never comes.
TEST(StatusReader, FifoIsRefusedWithoutWaiting) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file().c_str(), 0600), 0);
  auto ran = std::async(std::launch::async, [&] { return RunProgram({dir.path()}); });
  if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked open go so that the test can end.
    int fd = ::open(dir.file().c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    FAIL() << "the reader waits on a FIFO";
  }
  Ran r = ran.get();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("not a status file"));
}

// Cut short under the writer (an operator's truncate, a restore): the next
// update used to end the service with SIGBUS. Now one line says so and the
// file is whole again with the latest snapshot.
// A cut inside the file's last page raises no fault (the pages the writer
// touches are still there), but a reader sees the short size.
TEST(StatusFile, WriterGrowsBackAFileCutShortUnderIt) {
  for (const off_t length : {off_t{0}, off_t{100}}) {
    SCOPED_TRACE(length);
    TempDir dir;
    auto capture = std::make_shared<testutil::LogCapture>();
    const int flags = log::Flags();
    log::SetOutput(capture);
    log::SetFlags(0);
    auto writer = StatusWriter::Open(dir.file(), 2);
    ASSERT_TRUE(writer) << writer.error().Message();
    Snapshot s = Sample(NowMs());
    (*writer)->Publish(s);
    ASSERT_EQ(::truncate(dir.file().c_str(), length), 0);
    for (uint64_t n = 11; n < 14; ++n) {
      s.endpoints[0].accepted = n;
      (*writer)->Publish(s);
    }
    log::SetOutput(nullptr);
    log::SetFlags(flags);
    Result<Snapshot> read = ReadStatusFile(dir.file());
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, s);
    const std::string note = "Status file " + dir.file() +
                             " lost its mapping (file cut short or disk full); it is made anew";
    EXPECT_EQ(capture->Matching(note).size(), 1u);
  }
}

// A file removed (rm status*.bin, meant for the earlier status.bin) or
// renamed over (a restore that writes a copy and renames it into place):
// the writer's file is no longer the one the folder names.
TEST(StatusFile, WriterMakesAgainAFileRemovedOrReplacedUnderIt) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "renamed over" : "removed");
    TempDir dir;
    auto capture = std::make_shared<testutil::LogCapture>();
    const int flags = log::Flags();
    log::SetOutput(capture);
    log::SetFlags(0);
    auto writer = StatusWriter::Open(dir.file(), 2);
    ASSERT_TRUE(writer) << writer.error().Message();
    Snapshot s = Sample(NowMs());
    (*writer)->Publish(s);
    const Snapshot restored = Sample(NowMs() - 86400000);
    if (replaced) {
      WriteFile(dir.file() + ".tmp", Encode(restored));
      ASSERT_EQ(::rename((dir.file() + ".tmp").c_str(), dir.file().c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(dir.file().c_str()), 0);
    }
    for (uint64_t n = 11; n < 14; ++n) {
      s.endpoints[0].accepted = n;
      (*writer)->Publish(s);
    }
    log::SetOutput(nullptr);
    log::SetFlags(flags);
    Result<Snapshot> read = ReadStatusFile(dir.file());
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, s);
    EXPECT_EQ(
        capture->Matching("Status file " + dir.file() + " was removed or replaced; it is made anew")
            .size(),
        1u);
  }
}

// What cp does to a file it copies over: cut it to nothing, then write it
// again in blocks. gavozum-status reads meanwhile and gives a snapshot or an
// error, never SIGBUS.
TEST(StatusReader, SurvivesTheFileRewrittenWhileItReads) {
  TempDir dir;
  Snapshot s = Sample(NowMs());
  s.endpoints.resize(200, s.endpoints[0]);
  const std::vector<uint8_t> image = Encode(s);
  WriteFile(dir.file(), image);
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    while (!done.load()) {
      // The whole file stays a moment, for readers to map it.
      for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
      std::ofstream out(dir.file(), std::ios::binary | std::ios::trunc);
      for (size_t off = 0; off < image.size(); off += 4096) {
        out.write(reinterpret_cast<const char*>(image.data() + off),
                  static_cast<std::streamsize>(std::min<size_t>(4096, image.size() - off)));
        out.flush();
      }
    }
  });
  // On until some read has met the cut while it copied, within bounds.
  int cut = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 400 || (cut == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
    Result<Snapshot> read = ReadStatusFile(dir.file());
    if (!read && read.error().Message().find("cut short while it was read") != std::string::npos) {
      ++cut;
    }
  }
  done = true;
  rewriter.join();
  std::printf("reads that met the cut: %d\n", cut);
}
#endif

// The state as shown: a heartbeat older than 5 s means the service stopped
// renewing its file (crashed, hung) unless it says it stopped.
TEST(StatusReader, StateComesFromTheStateAndTheHeartbeatsAge) {
  const int64_t now = NowMs();
  struct Case {
    State state;
    int64_t age_ms;
    const char* shown;
  } cases[] = {
      {State::kRunning, 400, "running"},
      {State::kRunning, 5000, "running"},
      {State::kRunning, 5001, "not responding"},
      {State::kStarting, 60000, "not responding"},
      {State::kStopping, 100, "stopping"},
      {State::kStopped, 86400000, "stopped"},
  };
  for (const Case& c : cases) {
    Snapshot s = Sample(now);
    s.state = c.state;
    s.heartbeatMs = now - c.age_ms;
    EXPECT_EQ(StateText(s, now), c.shown) << c.age_ms;
  }
  // The same through the program, from a stale file as a crashed service
  // leaves it.
  TempDir dir;
  Snapshot stale = Sample(now);
  stale.heartbeatMs = now - 30000;
  WriteFile(dir.file(), Encode(stale));
  Ran text = RunProgram({dir.path()});
  EXPECT_EQ(text.code, 0);
  EXPECT_THAT(text.out, HasSubstr("State:    not responding\n"));
  EXPECT_THAT(RunProgram({"--json", dir.path()}).out, HasSubstr("\"state\":\"not responding\""));
  EXPECT_THAT(RunProgram({dir.path(), "--prometheus"}).out, HasSubstr("gavozum_up{name=\"office\"} 0\n"));
}

TEST(StatusReader, ReportForms) {
  const int64_t now = 1797300000000;  // 2026-12-15T02:00:00Z
  const Snapshot s = Sample(now);
  EXPECT_EQ(IsoTime(now), "2026-12-15T02:00:00.000Z");
  EXPECT_EQ(IsoTime(951782400123), "2000-02-29T00:00:00.123Z");
  EXPECT_EQ(FormatUptime(3723000), "1h2m3s");

  EXPECT_EQ(
      FormatJson({s}, now),
      "[{\"name\":\"office\",\"state\":\"running\",\"version\":\"0.0.1\",\"pid\":4242,"
      "\"started\":\"2026-12-15T00:57:57.000Z\",\"startedUnix\":1797296277,"
      "\"updated\":\"2026-12-15T01:59:59.600Z\",\"updatedUnix\":1797299999,"
      "\"exitCode\":null,\"lastError\":null,"
      "\"endpoints\":[{\"endpointNum\":1,\"type\":\"tcps\",\"listen\":\"127.0.0.1:8080\","
      "\"nextHop\":\"10.0.0.9:443\",\"state\":\"listening\",\"stopReason\":null,\"open\":2,"
      "\"accepted\":10,\"dialFailures\":3,\"tlsHandshakeFailures\":2,"
      "\"bytesToNextHop\":5500,\"bytesToClients\":6000,\"dropped\":0,"
      "\"tlsEndsWithoutCloseNotify\":9,\"lastDialFailure\":\"2026-12-15T01:59:00.000Z\","
      "\"lastDialFailureUnix\":1797299940,\"lastDialFailureError\":\"tls: failed to verify "
      "certificate: certificate signed by unknown authority (self-signed certificate)\","
      "\"tlsCertificateExpiry\":\"2027-01-14T02:00:00.000Z\",\"tlsCertificateExpiryUnix\":1799892000},"
      "{\"endpointNum\":7,\"type\":\"udp\",\"listen\":\"[::1]:5353\",\"nextHop\":\"10.0.0.9:53\","
      "\"state\":\"stopped\",\"stopReason\":\"Bad file descriptor\","
      "\"open\":1,\"accepted\":100,\"dialFailures\":0,\"tlsHandshakeFailures\":0,"
      "\"bytesToNextHop\":12345,\"bytesToClients\":678,\"dropped\":4,"
      "\"tlsEndsWithoutCloseNotify\":0,\"lastDialFailure\":null,\"lastDialFailureUnix\":null,"
      "\"lastDialFailureError\":null,\"tlsCertificateExpiry\":null,"
      "\"tlsCertificateExpiryUnix\":null}]}]\n");

  const std::string text = FormatText(s, now);
  EXPECT_THAT(text, HasSubstr("Name:     office\nVersion:  0.0.1\nState:    running\n"));
  EXPECT_THAT(text, HasSubstr("Uptime:   1h2m3s\n"));
  // The state and the handshake failures in columns, the texts under the
  // table, a line each.
  EXPECT_THAT(text, HasSubstr("  NEXT HOP      STATE      OPEN  ACCEPTED  DIAL FAILED  HANDSHAKE "
                              "FAILED  TO NEXT HOP"));
  EXPECT_THAT(text, HasSubstr("  DROPPED  NO CLOSE-NOTIFY  LAST DIAL FAILURE\n"));
  EXPECT_THAT(text, HasSubstr("       1  tcps  127.0.0.1:8080  10.0.0.9:443  listening     2        "
                              "10            3                 2         5500"));
  EXPECT_THAT(text, HasSubstr("       7  udp   [::1]:5353      10.0.0.9:53   stopped       1       "
                              "100"));
  EXPECT_THAT(text, HasSubstr("        0                9  2026-12-15T01:59:00.000Z\n"));
  EXPECT_THAT(text, HasSubstr(
                        "\nEndpoint 1: last dial failure 2026-12-15T01:59:00.000Z: tls: failed to "
                        "verify certificate: certificate signed by unknown authority (self-signed "
                        "certificate)\n"
                        "Endpoint 1: next hop's certificate expires 2027-01-14T02:00:00.000Z (in "
                        "30d0h0m0s)\n"
                        "Endpoint 7: stopped accepting: Bad file descriptor\n"));
  Snapshot expired = s;
  expired.endpoints[0].tlsCertificateNotAfterMs = now - 90000;
  EXPECT_THAT(FormatText(expired, now),
              HasSubstr("expires 2026-12-15T01:58:30.000Z (expired 1m30s ago)\n"));
  const std::string prom = FormatPrometheus({s}, now);
  auto labels = [](const char* num, const char* type, const char* listen) {
    return std::string("{name=\"office\",endpoint=\"") + num + "\",type=\"" + type +
           "\",listen=\"" + listen + "\"}";
  };
  const std::string tls = labels("1", "tcps", "127.0.0.1:8080");
  const std::string udp = labels("7", "udp", "[::1]:5353");
  for (const std::string& line : std::vector<std::string>{
           "# TYPE gavozum_build_info gauge\ngavozum_build_info{name=\"office\",version=\"0.0.1\"} 1\n",
           "gavozum_tls_ends_without_close_notify_total" + tls + " 9\n",
           "gavozum_endpoint_listening" + tls + " 1\ngavozum_endpoint_listening" + udp + " 0\n",
           "# TYPE gavozum_tls_handshake_failures_total counter\n"
           "gavozum_tls_handshake_failures_total" + tls + " 2\n",
           "# TYPE gavozum_tls_certificate_expiry_seconds gauge\n"
           "gavozum_tls_certificate_expiry_seconds" + tls + " 1799892000.000\n"}) {
    EXPECT_THAT(prom, HasSubstr(line));
  }
  // None seen: no sample, rather than a date of 1970.
  EXPECT_THAT(prom, Not(HasSubstr("gavozum_tls_certificate_expiry_seconds" + udp)));

  // Rates over the 2 s between two heartbeats.
  Snapshot before = s;
  before.heartbeatMs -= 2000;
  before.endpoints[0].accepted = 4;
  before.endpoints[0].bytesToNextHop = 1500;
  before.endpoints[0].dialFailures = 2;
  const std::string watched = FormatText(s, now, &before);
  EXPECT_THAT(watched, HasSubstr("CONN/S  NEXT HOP B/S  CLIENTS B/S  DIAL FAIL/MIN"));
  EXPECT_THAT(watched, HasSubstr("     3.0        2000.0          0.0           30.0"));
}

// Each configuration has a file of its own in the folder: PATH a folder shows
// every service in it by name, PATH NAME only that one, PATH a configuration
// file its service.
TEST(StatusReader, FolderShowsEveryServiceByNameAndNameOrConfigurationOnlyOne) {
  const int64_t now = NowMs();
  TempDir dir;
  for (const char* name : {"zeta", "alpha"}) {
    Snapshot s = Sample(now);
    s.name = name;
    WriteFile(StatusPath(dir.path(), name), Encode(s));
  }
  WriteFile((fs::path(dir.path()) / "log.bin").string(), {1, 2, 3});
  WriteFile((fs::path(dir.path()) / "status-.bin").string(), {1, 2, 3});
  const std::string config = (fs::path(dir.path()) / "zeta.json").string();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;  // in the order shown
  } cases[] = {
      {{dir.path()}, {"alpha", "zeta"}},
      {{dir.path(), "zeta"}, {"zeta"}},
      {{config}, {"zeta"}},  // the configuration file itself need not exist
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Ran text = RunProgram(c.args);
    EXPECT_EQ(text.code, 0) << text.err;
    size_t at = 0;
    for (const std::string& n : c.names) {
      at = text.out.find("Name:     " + n + "\n", at);
      EXPECT_NE(at, std::string::npos) << n << " in order in\n" << text.out;
    }
    EXPECT_EQ(text.out.find("Name:     alpha") != std::string::npos,
              std::find(c.names.begin(), c.names.end(), "alpha") != c.names.end());
    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    Ran json = RunProgram(json_args);
    EXPECT_EQ(json.code, 0);
    std::string expected = "[";
    for (const std::string& n : c.names) expected += (expected.size() > 1 ? "," : "") + n;
    std::string got = "[";
    for (size_t k = json.out.find("\"name\":\""); k != std::string::npos;
         k = json.out.find("\"name\":\"", k + 1)) {
      got +=
          (got.size() > 1 ? "," : "") + json.out.substr(k + 8, json.out.find('"', k + 8) - k - 8);
    }
    EXPECT_EQ(got, expected) << json.out;
    EXPECT_EQ(json.out.front(), '[');
  }
  // One family heading for every service.
  Ran prom = RunProgram({"--prometheus", dir.path()});
  EXPECT_EQ(prom.code, 0);
  EXPECT_THAT(prom.out, HasSubstr("# TYPE gavozum_up gauge\ngavozum_up{name=\"alpha\"} 1\n"
                                  "gavozum_up{name=\"zeta\"} 1\n# HELP"));
  size_t families = 0;
  for (size_t k = prom.out.find("# TYPE gavozum_open_connections "); k != std::string::npos;
       k = prom.out.find("# TYPE gavozum_open_connections ", k + 1)) {
    ++families;
  }
  EXPECT_EQ(families, 1u);

  // Names that are no configuration's, a missing one, a path that is neither.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {dir.path(), "../zeta"}, {dir.path(), "beta"}, {dir.path() + "/zeta.txt"}}) {
    SCOPED_TRACE(args.back());
    Ran r = RunProgram(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("gavozum-status: "));
  }
}

// A heartbeat ahead of the reader's clock is as stale as an old one: a
// service that renews its file cannot have written it.
TEST(StatusReader, HeartbeatFromTheFutureIsStale) {
  const int64_t now = NowMs();
  for (int64_t ahead : {int64_t{5001}, int64_t{3600000}}) {
    Snapshot s = Sample(now);
    s.heartbeatMs = now + ahead;
    EXPECT_EQ(StateText(s, now), "not responding") << ahead;
  }
  Snapshot close = Sample(now);
  close.heartbeatMs = now + 4000;  // a clock stepped back a little
  EXPECT_EQ(StateText(close, now), "running");
  // Through the program with its clock an hour behind the file's.
  TempDir dir;
  Snapshot s = Sample(now);
  s.heartbeatMs = now;
  WriteFile(dir.file(), Encode(s));
  auto behind = [now] { return now - 3600000; };
  const std::string text = RunProgram({dir.path()}, behind).out;
  EXPECT_THAT(text, HasSubstr("State:    not responding\n"));
  EXPECT_THAT(text, HasSubstr(" (1h0m0s ahead of this clock)\n"));
  EXPECT_THAT(RunProgram({"--prometheus", dir.path()}, behind).out,
              HasSubstr("gavozum_up{name=\"office\"} 0\n"));
}

// On the machine that wrote the file the reader also asks whether the
// recorded process still runs and is the one that wrote it.
TEST(StatusReader, RecordedProcessThatHasGoneIsNotResponding) {
  const ProcessIdentity self = CurrentProcessIdentity();
  ASSERT_NE(self.machine, 0u);
  ASSERT_NE(self.start, 0u);
  const uint64_t pid = CurrentProcessId();
  EXPECT_EQ(LookUpProcess(pid, self.start), ProcessLook::kSame);
  EXPECT_EQ(LookUpProcess(pid, 0), ProcessLook::kSame);               // start unknown
  EXPECT_EQ(LookUpProcess(pid, self.start + 1), ProcessLook::kGone);  // the id reused
  EXPECT_EQ(LookUpProcess(0x7FFFFFF0, self.start), ProcessLook::kGone);
#ifndef _WIN32
  // A child that has ended: not yet reaped (a zombie), then reaped.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LookUpProcess(static_cast<uint64_t>(child), 0) != ProcessLook::kGone &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(LookUpProcess(static_cast<uint64_t>(child), 0), ProcessLook::kGone) << "zombie";
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(LookUpProcess(static_cast<uint64_t>(child), 0), ProcessLook::kGone) << "reaped";
#endif

  struct Case {
    const char* what;
    uint64_t pid, start, machine;
    State state;
    const char* shown;
  } cases[] = {
      {"this process", pid, self.start, self.machine, State::kRunning, "running"},
      {"its id reused", pid, self.start + 1, self.machine, State::kRunning, "not responding"},
      {"no such process", 0x7FFFFFF0, self.start, self.machine, State::kStarting, "not responding"},
      {"written elsewhere", 0x7FFFFFF0, self.start, self.machine + 2, State::kRunning, "running"},
      {"first layout", 0x7FFFFFF0, 0, 0, State::kRunning, "running"},
      {"stopped", 0x7FFFFFF0, self.start, self.machine, State::kStopped, "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Snapshot s = Sample(NowMs());
    s.pid = c.pid;
    s.processStart = c.start;
    s.machine = c.machine;
    s.state = c.state;
    WriteFile(dir.file(), Encode(s));
    Result<Snapshot> read = ReadStatusFile(dir.file());
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(StateText(*read, NowMs()), c.shown);
  }
}

// A stopped service shows how it ended in every form.
TEST(StatusReader, StoppedShowsTheExitCodeAndTheLastError) {
  const int64_t now = 1797300000000;
  Snapshot s = Sample(now);
  s.state = State::kStopped;
  s.exitCode = 1;
  s.lastError = "Error: proxy start failed! listen tcp 127.0.0.1:8080: bind: \"in use\"";
  const std::string text = FormatText(s, now);
  EXPECT_THAT(text,
              HasSubstr("State:    stopped\nExit:     code 1\nError:    " + s.lastError + "\n"));
  EXPECT_THAT(FormatJson({s}, now),
              HasSubstr("\"exitCode\":1,\"lastError\":\"Error: proxy start failed! listen tcp "
                        "127.0.0.1:8080: bind: \\\"in use\\\"\","));
  const std::string prom = FormatPrometheus({s}, now);
  EXPECT_THAT(prom, HasSubstr("\ngavozum_exit_code{name=\"office\"} 1\n"));
  EXPECT_THAT(prom,
              HasSubstr("\ngavozum_last_error_info{name=\"office\",error=\"Error: proxy start "
                        "failed! listen tcp 127.0.0.1:8080: bind: \\\"in use\\\"\"} 1\n"));
  // A stop without an error: code 0, no error text.
  s.exitCode = 0;
  s.lastError.clear();
  EXPECT_THAT(FormatText(s, now), Not(HasSubstr("Error:")));
  EXPECT_THAT(FormatJson({s}, now), HasSubstr("\"exitCode\":0,\"lastError\":null,"));
  EXPECT_THAT(FormatPrometheus({s}, now), Not(HasSubstr("gavozum_last_error_info{")));
}

// What a file holds is shown as text for people and as valid UTF-8 for the
// collectors, whatever bytes it holds.
TEST(StatusReader, ControlCharactersAndBytesThatAreNotUtf8) {
  const int64_t now = 1797300000000;
  Snapshot s = Sample(now);
  s.name = "of\x1b[2Jfice\x7f\xC2\x9B\xC3\xA9\xFF";
  s.endpoints[0].listen = "127.0.0.1:8080\n";
  const std::string text = FormatText(s, now);
  EXPECT_THAT(text, HasSubstr("Name:     of\\x1B[2Jfice\\x7F\\xC2\\x9B\xC3\xA9\\xFF\n"));
  EXPECT_THAT(text, HasSubstr("127.0.0.1:8080\\x0A"));
  const std::string prom = FormatPrometheus({s}, now);
  EXPECT_THAT(prom,
              HasSubstr("gavozum_up{name=\"of\x1b[2Jfice\x7f\xC2\x9B\xC3\xA9\xEF\xBF\xBD\"} 1\n"));
  EXPECT_THAT(prom, HasSubstr("listen=\"127.0.0.1:8080\\n\"}"));
  EXPECT_EQ(prom.find('\r'), std::string::npos);
}

// --check: one line in the usual form of a monitoring check, and the code of
// the worst service: 0 running, 1 on the way or stopped cleanly, 2 stopped
// with an error or not responding, 3 unreadable.
TEST(StatusReader, CheckSaysTheWorstWithItsExitCode) {
  const int64_t now = NowMs();
  auto service = [&](State state, int64_t age, uint32_t code, const char* error,
                     const char* name = "office") {
    Snapshot s = Sample(now);
    s.name = name;
    s.state = state;
    s.heartbeatMs = now - age;
    s.exitCode = code;
    s.lastError = error;
    return Encode(s);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> office;
    int code;
    const char* line;
  } cases[] = {
      {"running", service(State::kRunning, 400, 0, ""), 0, "OK - office running\n"},
      {"starting", service(State::kStarting, 400, 0, ""), 1, "WARNING - office starting\n"},
      {"stopping", service(State::kStopping, 400, 0, ""), 1, "WARNING - office stopping\n"},
      {"stopped cleanly", service(State::kStopped, 9000, 0, ""), 1, "WARNING - office stopped\n"},
      {"stopped with an error", service(State::kStopped, 9000, 1, "Error: proxy start failed! x"),
       2, "CRITICAL - office stopped with exit code 1: Error: proxy start failed! x\n"},
      {"not responding", service(State::kRunning, 6000, 0, ""), 2,
       "CRITICAL - office not responding\n"},
      {"unreadable", std::vector<uint8_t>(10, 0), 3, "UNKNOWN - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    WriteFile(dir.file(), c.office);
    Ran r = RunProgram({"--check", dir.path()});
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.out, ::testing::StartsWith(c.line));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  }
  // Two services: the worse decides; both are named.
  TempDir dir;
  WriteFile(StatusPath(dir.path(), "lab"), service(State::kStarting, 0, 0, "", "lab"));
  WriteFile(dir.file(), service(State::kRunning, 0, 0, ""));
  Ran r = RunProgram({dir.path(), "--check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "WARNING - lab starting, office running\n");
  // No status file, a usage error: UNKNOWN.
  TempDir empty;
  r = RunProgram({"--check", empty.path()});
  EXPECT_EQ(r.code, 3);
  EXPECT_THAT(r.out, ::testing::StartsWith("UNKNOWN - "));
  EXPECT_EQ(RunProgram({"--check", "--json", empty.path()}).code, 3);
}

// A reader polling while a writer updates as fast as it can: every copy it
// keeps is one update whole, never parts of two. Each update sets every
// counter of every record to the same value.
TEST(StatusFile, ReaderNeverKeepsATornCopy) {
  TempDir dir;
  constexpr size_t kRecords = 20;
  auto writer = StatusWriter::Open(dir.file(), kRecords);
  ASSERT_TRUE(writer) << writer.error().Message();
  Snapshot s = Sample(NowMs());
  s.endpoints.resize(kRecords, s.endpoints[0]);
  auto fill = [&](uint64_t v) {
    s.heartbeatMs = static_cast<int64_t>(v);
    for (EndpointRecord& e : s.endpoints) {
      e.open = e.accepted = e.dialFailures = e.bytesToNextHop = e.bytesToClients = e.dropped = v;
      e.tlsEndsWithoutCloseNotify = v;
      e.lastDialFailureMs = static_cast<int64_t>(v);
    }
  };
  fill(1);
  (*writer)->Publish(s);

  std::atomic<bool> done{false};
  std::thread updates([&] {
    for (uint64_t v = 2; !done.load(); ++v) {
      fill(v);
      (*writer)->Publish(s);
    }
  });
  int64_t last = 0;
  // At least 100 copies, and on until the writer's thread has been seen
  // updating: on a busy machine it may start only after the first hundred.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 100 || (last <= 1 && std::chrono::steady_clock::now() < deadline); ++i) {
    Result<Snapshot> read = ReadStatusFile(dir.file());
    ASSERT_TRUE(read) << read.error().Message();
    const int64_t v = read->heartbeatMs;
    EXPECT_GE(v, last);
    last = v;
    ASSERT_EQ(read->endpoints.size(), kRecords);
    for (const EndpointRecord& e : read->endpoints) {
      const uint64_t u = static_cast<uint64_t>(v);
      ASSERT_TRUE(e.open == u && e.accepted == u && e.dialFailures == u && e.bytesToNextHop == u &&
                  e.bytesToClients == u && e.dropped == u && e.lastDialFailureMs == v &&
                  e.tlsEndsWithoutCloseNotify == u)
          << "torn copy at " << v;
    }
  }
  done = true;
  updates.join();
  EXPECT_GT(last, 1);
}

}  // namespace
}  // namespace gavo::status
