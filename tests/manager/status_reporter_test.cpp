// The service host's side of the status file: when the host writes which state,
// and the reporter's renewals and last write.
#include "manager/status_reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "manager/service.h"
#include "status/status_file.h"

namespace gavo::manager {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FakeRelay : public proxy::Proxy {
 public:
  proxy::NetAddr BackendAddr() const override { return {}; }
  void Close() override {}
  proxy::NetAddr FrontendAddr() const override { return {}; }
  asio::awaitable<void> Run() override { co_return; }
};

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("gavo-reporter-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The journal of a run: the steps around the relays and every status write.
std::vector<std::string> Journal(bool drop_fails, bool load_fails = false) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto note = [journal](std::string step) { journal->push_back(std::move(step)); };
  HostSteps steps;
  steps.PresetRootDirectory = [](std::string) {};
  steps.InitGlobalLogger = [](const std::string&) { return Error(); };
  steps.LoadFromPath = [load_fails](const std::string&) -> Result<conf::Config> {
    if (load_fails) return Fail(Error::Msg("unexpected end of input"));
    conf::Config c;
    c.Name = "office";
    return c;
  };
  steps.QueryScmLock = [] { return std::optional<ScmLock>(); };
  steps.HoldRelayThreads = [] {};
  steps.CreateProxies = [note](const conf::Config&) { note("create"); };
  steps.DropAllPrivileges = [note, drop_fails](bool) {
    note("drop");
    return drop_fails ? Error::Msg("no") : Error();
  };
  steps.StartRelayThreads = [] {};
  steps.OpenStatus = [note](const conf::Config& c) { note("open " + c.Name); };
  steps.ReportStatus = [note](status::State s) {
    note("state " + std::to_string(static_cast<int>(s)));
  };
  steps.ReportExit = [note](uint32_t code, const std::string& error) {
    note("exit " + std::to_string(code) + (error.empty() ? "" : ": " + error));
  };
  Channel<ChangeRequest> requests;
  Channel<Status> changes;
  ZumService service("office.json", std::move(steps));
  std::thread execute([&] {
    service.Execute({}, requests, changes);
    changes.Close();
  });
  while (std::optional<Status> s = changes.Receive()) {
    if (s->State == kServiceRunning) {
      ChangeRequest stop;
      stop.Cmd = kControlStop;
      requests.Send(stop);
    }
  }
  execute.join();
  return *journal;
}

TEST(StatusReporter, HostWritesEachStateInOrderAndStoppedLast) {
  // 1 starting, 2 running, 3 stopping, 4 stopped; the exit before the stop.
  EXPECT_EQ(Journal(false), (std::vector<std::string>{"open office", "create", "state 1", "drop",
                                                      "state 2", "exit 0", "state 3", "state 4"}));
  const std::vector<std::string> dropped = Journal(true);
  ASSERT_EQ(dropped.size(), 7u);
  EXPECT_EQ(dropped[4].rfind("exit 14: ", 0), 0u) << dropped[4];
  EXPECT_NE(dropped[4].find(": no"), std::string::npos) << dropped[4];
  EXPECT_EQ(std::vector<std::string>(dropped.begin(), dropped.begin() + 4),
            (std::vector<std::string>{"open office", "create", "state 1", "drop"}));
  EXPECT_EQ(std::vector<std::string>(dropped.begin() + 5, dropped.end()),
            (std::vector<std::string>{"state 3", "state 4"}));
  // A configuration that does not load still gets its file, named after
  // the configuration's file, saying why it stopped.
  const std::vector<std::string> unloaded = Journal(false, true);
  ASSERT_EQ(unloaded.size(), 4u);
  EXPECT_EQ(unloaded[0], "open office");
  EXPECT_EQ(unloaded[1].rfind("exit 2: ", 0), 0u) << unloaded[1];
  EXPECT_NE(unloaded[1].find("unexpected end of input"), std::string::npos) << unloaded[1];
  EXPECT_EQ(unloaded[2], "state 3");
  EXPECT_EQ(unloaded[3], "state 4");
}

// The heartbeat is renewed from "starting" on: a start that takes longer
// than the reader's patience still shows as alive.
TEST(StatusReporter, RenewsWhileStarting) {
  TempDir dir;
  const std::string path = status::StatusPath(dir.path(), "office");
  StatusReporter reporter([] { return std::vector<zum::StartedEndpoint>{}; });
  ASSERT_FALSE(reporter.Open(path, "office", 0));
  Result<status::Snapshot> first = status::ReadStatusFile(path);
  ASSERT_TRUE(first) << first.error().Message();
  Result<status::Snapshot> s = first;
  EXPECT_TRUE(WaitFor(
      [&] {
        s = status::ReadStatusFile(path);
        return s && s->heartbeatMs > first->heartbeatMs;
      },
      5s))
      << "no renewal while starting";
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, status::State::kStarting);
}

// The file is renewed every second with the counters as
// they are; a stop writes "stopped" with the last ones.
TEST(StatusReporter, RenewsWhileRunningAndKeepsTheLastValuesAtStop) {
  TempDir dir;
  auto relay = std::make_shared<FakeRelay>();
  StatusReporter reporter([relay] {
    return std::vector<zum::StartedEndpoint>{{5, "tcp", "127.0.0.1:1", "127.0.0.1:2", relay}};
  });
  ASSERT_FALSE(reporter.Open(status::StatusPath(dir.path(), "office"), "office", 1));
  Result<status::Snapshot> s = status::ReadStatusFile(status::StatusPath(dir.path(), "office"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->state, status::State::kStarting);
  EXPECT_EQ(s->name, "office");
  EXPECT_EQ(s->pid, status::CurrentProcessId());
  EXPECT_EQ(s->version, ProgramVersion());
  EXPECT_NE(s->version, "");

  reporter.SetState(status::State::kRunning);
  relay->Stats().Opened();
  proxy::EndpointStats::Add(relay->Stats().bytesToNextHop, 1234);
  EXPECT_TRUE(WaitFor(
      [&] {
        s = status::ReadStatusFile(status::StatusPath(dir.path(), "office"));
        return s && s->endpoints.size() == 1 && s->endpoints[0].bytesToNextHop == 1234;
      },
      5s));
  EXPECT_EQ(s->state, status::State::kRunning);
  EXPECT_EQ(s->endpoints[0].accepted, 1u);
  EXPECT_EQ(s->endpoints[0].open, 1u);
  EXPECT_EQ(s->endpoints[0].state, status::EndpointState::kListening);
  EXPECT_EQ(s->endpoints[0].stopReason, "");
  EXPECT_EQ(s->endpoints[0].lastDialFailureError, "");
  EXPECT_EQ(s->endpoints[0].tlsCertificateNotAfterMs, 0);

  // The flow stays open up to the stop, as UDP flows do: the stopped record
  // counts nothing open, since the process ends with it.
  relay->Stats().DialFailed("tls: handshake failed: the next hop closed the connection", true);
  relay->Stats().DialFailed("Connection refused");
  relay->Stats().tlsCertificateNotAfterMs.store(1799892000000);
  relay->Stats().StoppedAccepting("Too many open files");
  reporter.SetExit(1, "Error: proxy start failed! x");
  reporter.SetState(status::State::kStopped);
  s = status::ReadStatusFile(status::StatusPath(dir.path(), "office"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, status::State::kStopped);
  EXPECT_EQ(s->endpoints[0].open, 0u);
  EXPECT_EQ(s->endpoints[0].accepted, 1u);
  EXPECT_EQ(s->endpoints[0].dialFailures, 2u);
  EXPECT_EQ(s->endpoints[0].tlsHandshakeFailures, 1u);
  EXPECT_NE(s->endpoints[0].lastDialFailureMs, 0);
  EXPECT_EQ(s->endpoints[0].lastDialFailureError, "Connection refused");
  EXPECT_EQ(s->endpoints[0].tlsCertificateNotAfterMs, 1799892000000);
  EXPECT_EQ(s->endpoints[0].state, status::EndpointState::kStopped);
  EXPECT_EQ(s->endpoints[0].stopReason, "Too many open files");
  EXPECT_EQ(s->exitCode, 1u);
  EXPECT_EQ(s->lastError, "Error: proxy start failed! x");
  // The writer's process, for readers on this machine.
  EXPECT_EQ(s->processStart, status::CurrentProcessIdentity().start);
  EXPECT_NE(s->machine, 0u);
}

}  // namespace
}  // namespace gavo::manager
