// The service host's side of status.bin: when the host writes which state,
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
std::vector<std::string> Journal(bool drop_fails) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto note = [journal](std::string step) { journal->push_back(std::move(step)); };
  HostSteps steps;
  steps.PresetRootDirectory = [](std::string) {};
  steps.InitGlobalLogger = [](const std::string&) { return Error(); };
  steps.LoadFromPath = [](const std::string&) -> Result<conf::Config> {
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
  // 1 starting, 2 running, 3 stopping, 4 stopped.
  EXPECT_EQ(Journal(false), (std::vector<std::string>{"open office", "create", "state 1", "drop",
                                                      "state 2", "state 3", "state 4"}));
  EXPECT_EQ(Journal(true), (std::vector<std::string>{"open office", "create", "state 1", "drop",
                                                     "state 3", "state 4"}));
}

// From "running" on the file is renewed every second with the counters as
// they are; a stop writes "stopped" with the last ones.
TEST(StatusReporter, RenewsWhileRunningAndKeepsTheLastValuesAtStop) {
  TempDir dir;
  auto relay = std::make_shared<FakeRelay>();
  StatusReporter reporter([relay] {
    return std::vector<zum::StartedEndpoint>{{5, "tcp", "127.0.0.1:1", "127.0.0.1:2", relay}};
  });
  ASSERT_FALSE(reporter.Open(status::StatusPath(dir.path()), "office", 1));
  Result<status::Snapshot> s = status::ReadStatus(dir.path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->state, status::State::kStarting);
  EXPECT_EQ(s->name, "office");
  EXPECT_EQ(s->pid, status::CurrentProcessId());

  reporter.SetState(status::State::kRunning);
  relay->Stats().Opened();
  proxy::EndpointStats::Add(relay->Stats().bytesToNextHop, 1234);
  EXPECT_TRUE(WaitFor(
      [&] {
        s = status::ReadStatus(dir.path());
        return s && s->endpoints.size() == 1 && s->endpoints[0].bytesToNextHop == 1234;
      },
      5s));
  EXPECT_EQ(s->state, status::State::kRunning);
  EXPECT_EQ(s->endpoints[0].accepted, 1u);
  EXPECT_EQ(s->endpoints[0].open, 1u);

  relay->Stats().Closed();
  relay->Stats().DialFailed();
  reporter.SetState(status::State::kStopped);
  s = status::ReadStatus(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, status::State::kStopped);
  EXPECT_EQ(s->endpoints[0].open, 0u);
  EXPECT_EQ(s->endpoints[0].dialFailures, 1u);
  EXPECT_NE(s->endpoints[0].lastDialFailureMs, 0);
}

}  // namespace
}  // namespace gavo::manager
