// The service host against a fake dispatcher: the status reports, exit codes
// and log lines of each way through a run.
#include "manager/service.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/file_rights.h"
#include "base/logger.h"
#include "base/text.h"
#include "conf/path.h"
#include "net/runtime.h"
#include "ringlogger/global.h"
#include "tests/testutil/log_capture.h"

namespace gavo::manager {
namespace {

using Capture = testutil::LogCapture;
using namespace std::chrono_literals;

const Status kStartPending{.State = kServiceStartPending};
const Status kRunningEarly{.State = kServiceRunning};
const Status kRunning{.State = kServiceRunning, .Accepts = kAcceptStop | kAcceptShutdown};
const Status kStopPending{.State = kServiceStopPending};

// Steps that succeed; those around the relays note their order in journal
// when one is given. Each case changes what it needs.
HostSteps FakeSteps(std::string* preset, std::vector<std::string>* journal = nullptr) {
  auto note = [journal](const char* step) {
    if (journal) journal->push_back(step);
  };
  HostSteps steps;
  steps.PresetRootDirectory = [preset](std::string dir) { *preset = std::move(dir); };
  steps.InitGlobalLogger = [](const std::string&) { return Error(); };
  steps.LoadFromPath = [](const std::string&) -> Result<conf::Config> {
    conf::Config c;
    c.Name = "office";
    // Three entries, two of them the same: two endpoints run.
    c.Endpoints.resize(3);
    c.Endpoints[2].Type = "udp";
    return c;
  };
  steps.QueryScmLock = [] { return std::optional<ScmLock>(); };
  steps.HoldRelayThreads = [note] { note("hold"); };
  steps.CreateProxies = [note](const conf::Config&) { note("create"); };
  steps.DropAllPrivileges = [note](bool keep) {
    EXPECT_TRUE(keep);
    note("drop");
    return Error();
  };
  steps.StartRelayThreads = [note] { note("start"); };
  steps.EndStreamPairs = [note] { note("end pairs"); };
  return steps;
}

struct Outcome {
  std::vector<Status> statuses;
  std::pair<bool, uint32_t> result;
  std::vector<std::string> lines;
  // The event log's entries: the event id in hex, then the inserts.
  std::vector<std::vector<std::string>> events;
  bool threw = false;
};

// Plays the dispatcher: collects every status, and once the service reports
// running with controls accepted sends `controls` one by one.
#ifdef _WIN32
const char* const kConfigPath = "C:\\cfg\\office.json";
const char* const kConfigDir = "C:\\cfg";
#else
const char* const kConfigPath = "/etc/gavo/office.json";
const char* const kConfigDir = "/etc/gavo";
#endif

Outcome Drive(HostSteps steps, std::vector<uint32_t> controls,
              const std::string& path = kConfigPath) {
  auto capture = std::make_shared<Capture>();
  log::SetOutput(capture);
  log::SetFlags(0);
  log::SetPrefix("");
  Channel<ChangeRequest> requests;
  Channel<Status> changes;
  Outcome run;
  steps.LogEvent = [&run](eventlog::Event event, const std::vector<std::string>& inserts) {
    run.events.push_back({Sprintf("%08x", static_cast<uint32_t>(event))});
    run.events.back().insert(run.events.back().end(), inserts.begin(), inserts.end());
  };
  ZumService service(path, std::move(steps));
  std::thread execute([&] {
    try {
      run.result = service.Execute({}, requests, changes);
    } catch (const std::exception&) {
      run.threw = true;
    }
    changes.Close();
  });
  std::thread sender;
  while (std::optional<Status> s = changes.Receive()) {
    run.statuses.push_back(*s);
    if (*s == kRunning && !sender.joinable()) {
      Status current = *s;
      sender = std::thread([&requests, controls, current] {
        for (uint32_t c : controls) {
          if (!requests.Send({.Cmd = c, .CurrentStatus = current})) return;
        }
      });
    }
  }
  execute.join();
  requests.Close();
  if (sender.joinable()) sender.join();
  run.lines = capture->Lines();
  log::SetOutput(nullptr);
  log::SetPrefix("");
  log::SetFlags(log::kStdFlags);
  return run;
}

const std::vector<std::string> kStartLines = {
    "[office] Starting 0.0.1\n", "[office] Creating zum endpoints\n",
    "[office] Dropping privileges\n", "[office] Startup complete\n"};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ServiceTest, StopAndShutdownEndTheRunNormally) {
  for (uint32_t control : {kControlStop, kControlShutdown}) {
    SCOPED_TRACE(control);
    std::string preset;
    std::vector<std::string> journal;
    Outcome run = Drive(FakeSteps(&preset, &journal), {control});
    EXPECT_EQ(preset, kConfigDir);
    // The stop ends the stream pairs before the process ends, so that the
    // system does not end their sockets as if the streams were complete.
    EXPECT_EQ(journal,
              (std::vector<std::string>{"hold", "create", "drop", "start", "end pairs"}));
    EXPECT_EQ(run.statuses, (std::vector<Status>{kStartPending, kRunning, kStopPending}));
    EXPECT_EQ(run.result, std::make_pair(false, 0u));
    EXPECT_EQ(run.lines, Concat(kStartLines, {"[office] Shutting down\n"}));
    EXPECT_EQ(run.events, (std::vector<std::vector<std::string>>{{"40000001", "office", "2"},
                                                                 {"40000002", "office"}}));
  }
}

TEST(ServiceTest, InterrogateEchoesAndOtherCodesAreLogged) {
  std::string preset;
  Outcome run = Drive(FakeSteps(&preset), {kControlInterrogate, 128, kControlStop});
  EXPECT_EQ(run.statuses, (std::vector<Status>{kStartPending, kRunning, kRunning, kStopPending}));
  EXPECT_EQ(run.lines,
            Concat(kStartLines,
                   {"[office] Unexpected service control request #{128 0 0 {4 5 0 0 0 0 0} 0}\n",
                    "[office] Shutting down\n"}));
}

TEST(ServiceTest, FailedStepsGiveTheirCodes) {
  struct Case {
    const char* name;
    int failing;  // 1 log, 2 load, 14 privileges
    Error error;
    std::pair<bool, uint32_t> result;
    std::vector<std::string> lines;
  } cases[] = {
      {"log text",
       1,
       Error::Msg("open x: denied"),
       {true, 1},
       {"Unable to open log file: open x: denied\n", "Shutting down\n"}},
      {"log bare",
       1,
       Error::Windows(5),
       {false, 5},
       {"Unable to open log file: " + Error::Windows(5).Message() + "\n", "Shutting down\n"}},
      {"load",
       2,
       Error::Msg("bad json"),
       {true, 2},
       {"Unable to load configuration from path: bad json\n", "Shutting down\n"}},
      {"privileges text",
       14,
       Error::Msg("x"),
       {true, 14},
       {"[office] Starting 0.0.1\n", "[office] Creating zum endpoints\n",
        "[office] Dropping privileges\n", "[office] Unable to drop privileges: x\n",
        "[office] Shutting down\n"}},
      {"privileges bare",
       14,
       Error::Windows(1300),
       {false, 1300},
       {"[office] Starting 0.0.1\n", "[office] Creating zum endpoints\n",
        "[office] Dropping privileges\n",
        "[office] Unable to drop privileges: " + Error::Windows(1300).Message() + "\n",
        "[office] Shutting down\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string preset;
    std::vector<std::string> journal;
    HostSteps steps = FakeSteps(&preset, &journal);
    Error e = c.error;
    if (c.failing == 1) steps.InitGlobalLogger = [e](const std::string&) { return e; };
    if (c.failing == 2)
      steps.LoadFromPath = [e](const std::string&) -> Result<conf::Config> { return Fail(e); };
    if (c.failing == 14) {
      steps.DropAllPrivileges = [e, &journal](bool) {
        journal.push_back("drop");
        return e;
      };
    }
    Outcome run = Drive(steps, {});
    EXPECT_EQ(run.statuses, (std::vector<Status>{kStartPending, kStopPending}));
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.lines, c.lines);
    // The fatal line alone, without the prefix, reaches the event log; the
    // name comes from the path when the configuration never loaded.
    std::string fatal = c.lines[c.lines.size() - 2];
    fatal = fatal.substr(fatal.starts_with("[office] ") ? 9 : 0);
    fatal.pop_back();
    EXPECT_EQ(run.events, (std::vector<std::vector<std::string>>{
                              {"c0000003", "office", fatal, std::to_string(c.result.second)}}));
    // Relay threads that never started cannot keep what the drop failed
    // to take.
    const std::vector<std::string> expected =
        c.failing == 14 ? std::vector<std::string>{"hold", "create", "drop"}
                        : std::vector<std::string>{};
    EXPECT_EQ(journal, expected);
  }
}

// The real ring log in a folder where "log.bin" is a second name of another
// file: the service refuses it as a log-file failure (exit codes 1066/1 at the
// manager) and the other file keeps its bytes.
TEST(ServiceTest, LinkedLogFileIsALogFileFailure) {
  namespace fs = std::filesystem;
  std::random_device rd;
  const fs::path dir =
      fs::temp_directory_path() / ("gavo-linked-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  const fs::path precious = dir / "precious.dat";
  std::ofstream(precious, std::ios::binary) << "keep me";
  std::error_code ec;
  fs::create_hard_link(precious, dir / "log.bin", ec);
  ASSERT_FALSE(ec) << ec.message();

  std::string preset;
  HostSteps steps = FakeSteps(&preset);
  steps.PresetRootDirectory = conf::PresetRootDirectory;
  steps.InitGlobalLogger = ringlogger::InitGlobalLogger;
  // A stop ends the run should the log open after all.
  Outcome run = Drive(steps, {kControlStop}, (dir / "office.json").string());
  conf::PresetRootDirectory("");

  EXPECT_EQ(run.result, (std::pair<bool, uint32_t>{true, 1}));
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0].rfind("Unable to open log file: open ", 0), 0u) << run.lines[0];
  EXPECT_NE(run.lines[0].find("log.bin: file has more than one link"), std::string::npos)
      << run.lines[0];
  EXPECT_EQ(fs::file_size(precious), 7u);
  fs::remove_all(dir, ec);
}

#ifndef _WIN32
// Whoever else may change the configuration steers the service: one line
// after the start line names them, and the run goes on (Windows' access
// lists are fed to the rights check in tests/base).
TEST(ServiceTest, OthersWhoMayChangeTheConfigurationAreNamed) {
  namespace fs = std::filesystem;
  std::random_device rd;
  const fs::path dir =
      fs::temp_directory_path() / ("gavo-writers-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir);
  const fs::path config = dir / "office.json";
  std::ofstream(config) << "{}";
  fs::permissions(config, fs::perms::others_write, fs::perm_options::add);
  fs::permissions(dir, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);

  std::string preset;
  HostSteps steps = FakeSteps(&preset);
  steps.AccountsThatMayChange = [](const std::string& path) {
    return AccountsThatMayChange(path, true);
  };
  Outcome run = Drive(steps, {kControlStop}, config.string());
  EXPECT_EQ(run.result, (std::pair<bool, uint32_t>{false, 0}));
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(run.lines[0], "[office] Starting 0.0.1\n");
  EXPECT_EQ(run.lines[1],
            "[office] Configuration " + config.string() + " may be changed by: everyone\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
#endif

// With the real relay runtime: a task that start-up queues for the relays
// runs only once privileges are dropped, so no relay thread exists before the
// drop (on Linux such a thread could keep capabilities). This is the one case
// in this program that touches the runtime, whose threads, once started,
// last for the process.
TEST(ServiceTest, RelayThreadsStartOnlyAfterThePrivilegesAreDropped) {
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto journal = std::make_shared<std::vector<std::string>>();
  auto note = [=](const char* step) {
    std::lock_guard lock(*mu);
    journal->push_back(step);
    cv->notify_all();
  };
  std::string preset;
  HostSteps steps = FakeSteps(&preset);
  HostSteps real = HostSteps::Real();
  steps.HoldRelayThreads = real.HoldRelayThreads;
  steps.StartRelayThreads = real.StartRelayThreads;
  steps.CreateProxies = [=](const conf::Config&) {
    asio::post(proxy::IoContext(), [=] { note("relay task"); });
    // A relay thread would run the task at once; give it the chance.
    std::unique_lock lock(*mu);
    cv->wait_for(lock, 300ms, [&] { return !journal->empty(); });
  };
  steps.DropAllPrivileges = [=](bool) {
    note("drop");
    return Error();
  };
  Outcome run = Drive(steps, {kControlStop});
  EXPECT_EQ(run.result, std::make_pair(false, 0u));
  std::unique_lock lock(*mu);
  EXPECT_TRUE(cv->wait_for(lock, 10s, [&] { return journal->size() == 2; }));
  EXPECT_EQ(*journal, (std::vector<std::string>{"drop", "relay task"}));
}

TEST(ServiceTest, LockedDatabaseReportsRunningEarly) {
  std::string preset;
  HostSteps steps = FakeSteps(&preset);
  steps.QueryScmLock = [] { return std::optional<ScmLock>(ScmLock{125, "NT AUTHORITY\\SYSTEM"}); };
  Outcome run = Drive(steps, {kControlStop});
  EXPECT_EQ(run.statuses,
            (std::vector<Status>{kStartPending, kRunningEarly, kRunning, kStopPending}));
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(run.lines[1],
            "[office] SCM locked for 2m5s by NT AUTHORITY\\SYSTEM, marking service as started\n");
  EXPECT_EQ(run.lines[2], "[office] Creating zum endpoints\n");
}

TEST(ServiceTest, EscapingFailureIsLoggedAndThrownOn) {
  std::string preset;
  HostSteps steps = FakeSteps(&preset);
  steps.CreateProxies = [](const conf::Config&) { throw std::runtime_error("boom"); };
  Outcome run = Drive(steps, {});
  EXPECT_TRUE(run.threw);
  EXPECT_EQ(run.statuses, (std::vector<Status>{kStartPending, kStopPending}));
  ASSERT_GE(run.lines.size(), 5u);
  EXPECT_EQ(run.lines[2], "[office] boom\n");
  // Stack frames follow, none of them blank; the exit path's line is last.
  for (size_t i = 3; i + 1 < run.lines.size(); ++i) EXPECT_NE(run.lines[i], "[office] \n");
  EXPECT_EQ(run.lines.back(), "[office] Shutting down\n");
  // Neither a start nor a normal stop.
  EXPECT_TRUE(run.events.empty());
}

TEST(ServiceTest, BareFileNamePresetsCurrentFolder) {
  std::string preset;
  Drive(FakeSteps(&preset), {kControlStop}, "office.json");
  EXPECT_EQ(preset, ".");
}

TEST(ServiceTest, Formats) {
  struct {
    uint32_t seconds;
    const char* text;
  } durations[] = {{0, "0s"}, {45, "45s"}, {125, "2m5s"}, {3605, "1h0m5s"}, {7200, "2h0m0s"}};
  for (const auto& d : durations) EXPECT_EQ(FormatDuration(d.seconds), d.text);
}

TEST(ServiceTest, RunRefusesBadNamesBeforeTheDispatcher) {
  EXPECT_EQ(manager::Run("C:\\cfg\\office.txt").Message(),
            "Path must end in either .json or .conf");
  EXPECT_EQ(manager::Run("C:\\cfg\\con.json").Message(), "Zum name is not valid");
}

}  // namespace
}  // namespace gavo::manager
