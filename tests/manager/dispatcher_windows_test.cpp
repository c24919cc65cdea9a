// The Windows dispatcher against a fake service control manager. What the
// manager holds when a control's handler returns decides what it makes of the
// next control: Wine's ends a process that took a stop and still looks
// running, and Windows reports such a service as ignoring the stop. Only a fake
// can look at that moment exactly.
#include "manager/dispatcher_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "manager/dispatcher.h"
#include "tests/testutil/log_capture.h"

namespace gavo::manager {
namespace {

constexpr DWORD kRejected = 0;  // a control the manager refused to deliver

// The calling thread of StartServiceCtrlDispatcherW is the control thread, as
// on Windows: ServiceMain runs on a thread of its own, and the controls that
// the test queues are handed to the handler there, one at a time, each only
// when the state the manager holds lets it through.
struct FakeScm {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SERVICE_STATUS> reports;
  std::deque<DWORD> controls;
  struct Answer {
    DWORD control;
    DWORD state;  // the manager's state when the handler returned, or kRejected
  };
  std::vector<Answer> answers;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  DWORD control_thread = 0;
  bool in_handler = false;
  bool stop_taken = false;
  bool killed = false;
  bool main_done = false;

  DWORD state() const { return reports.empty() ? 0 : reports.back().dwCurrentState; }
};
FakeScm* scm = nullptr;

// A stop-pending report from the service's own threads reaches the manager
// only after the control being handled has been answered: the gap in which a
// second control finds a service that seems to ignore the stop.
BOOL WINAPI FakeSetServiceStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status) {
  std::unique_lock lock(scm->mu);
  if (status->dwCurrentState == SERVICE_STOP_PENDING &&
      GetCurrentThreadId() != scm->control_thread) {
    scm->cv.wait(lock, [] { return !scm->in_handler; });
  }
  scm->reports.push_back(*status);
  scm->cv.notify_all();
  return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI FakeRegister(LPCWSTR, LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  std::lock_guard lock(scm->mu);
  scm->handler = handler;
  scm->context = context;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(1);
}

BOOL WINAPI FakeStartDispatcher(const SERVICE_TABLE_ENTRYW* table) {
  scm->control_thread = GetCurrentThreadId();
  LPSERVICE_MAIN_FUNCTIONW service_main = table[0].lpServiceProc;
  std::thread main([service_main] {
    wchar_t name[] = L"GavoZum$office";
    LPWSTR argv[] = {name};
    service_main(1, argv);
    std::lock_guard lock(scm->mu);
    scm->main_done = true;
    scm->cv.notify_all();
  });
  std::unique_lock lock(scm->mu);
  for (;;) {
    scm->cv.wait(lock, [] { return !scm->controls.empty() || scm->main_done; });
    if (scm->controls.empty()) break;
    DWORD control = scm->controls.front();
    scm->controls.pop_front();
    if (scm->state() == SERVICE_STOP_PENDING || scm->state() == SERVICE_STOPPED) {
      scm->answers.push_back({control, kRejected});
      continue;
    }
    if (scm->stop_taken) {
      // Wine terminates the process here and leaves it stop-pending for good.
      scm->killed = true;
      scm->answers.push_back({control, kRejected});
      continue;
    }
    scm->in_handler = true;
    lock.unlock();
    scm->handler(control, 0, nullptr, scm->context);
    lock.lock();
    scm->in_handler = false;
    scm->answers.push_back({control, scm->state()});
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
      scm->stop_taken = true;
    }
    scm->cv.notify_all();
  }
  lock.unlock();
  main.join();
  return TRUE;
}

HostSteps QuietSteps() {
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
  steps.CreateProxies = [](const conf::Config&) {};
  steps.DropAllPrivileges = [](bool) { return Error(); };
  steps.StartRelayThreads = [] {};
  return steps;
}

// A stop or shutdown, and at once an interrogate: by the time the stop's
// handler returns the manager has been told STOP_PENDING, with a wait hint and
// no controls accepted, so the interrogate is refused rather than taken as a
// sign of a hung service; the run ends STOPPED with exit codes 0.
TEST(WindowsDispatcher, StopPendingIsReportedBeforeTheHandlerReturns) {
  for (DWORD stop : {DWORD{SERVICE_CONTROL_STOP}, DWORD{SERVICE_CONTROL_SHUTDOWN}}) {
    SCOPED_TRACE(stop);
    auto capture = std::make_shared<testutil::LogCapture>();
    log::SetOutput(capture);
    FakeScm fake;
    scm = &fake;
    DispatcherCalls calls;
    calls.StartServiceCtrlDispatcherW = FakeStartDispatcher;
    calls.RegisterServiceCtrlHandlerExW = FakeRegister;
    calls.SetServiceStatus = FakeSetServiceStatus;
    SetDispatcherCallsForTesting(calls);

    ZumService service("C:\\cfg\\office.json", QuietSteps());
    Error err;
    std::thread dispatcher([&] { err = StartDispatcher("GavoZum$office", service); });
    {
      std::unique_lock lock(fake.mu);
      bool running = fake.cv.wait_for(lock, std::chrono::seconds(20), [&] {
        return fake.state() == SERVICE_RUNNING &&
               (fake.reports.back().dwControlsAccepted & SERVICE_ACCEPT_STOP);
      });
      // A service that never runs leaves the dispatcher waiting: end here.
      if (!running) {
        ADD_FAILURE() << "the service never reported running";
        std::abort();
      }
      fake.controls = {stop, SERVICE_CONTROL_INTERROGATE};
      fake.cv.notify_all();
    }
    dispatcher.join();
    SetDispatcherCallsForTesting(DispatcherCalls{});
    log::SetOutput(nullptr);

    EXPECT_TRUE(err.ok()) << err.Message();
    ASSERT_EQ(fake.answers.size(), 2u);
    EXPECT_EQ(fake.answers[0].control, stop);
    // The run may even have ended by then: the handler hands the stop over
    // before it returns, and STOPPED is not held back.
    const DWORD at_return = fake.answers[0].state;
    EXPECT_TRUE(at_return == SERVICE_STOP_PENDING || at_return == SERVICE_STOPPED)
        << "state when the stop's handler returned: " << at_return;
    EXPECT_EQ(fake.answers[1].state, kRejected);
    EXPECT_FALSE(fake.killed) << "a control reached a service that took a stop and looked running";

    // Once stopping, never running again. Every stop report carries a hint,
    // and a later one counts as progress only with a higher checkpoint: one
    // that repeats the checkpoint with no time left reads as a stalled stop.
    bool stopping = false;
    const SERVICE_STATUS* previous_pending = nullptr;
    for (const SERVICE_STATUS& s : fake.reports) {
      if (s.dwCurrentState == SERVICE_STOP_PENDING && !stopping) {
        stopping = true;
        EXPECT_EQ(s.dwControlsAccepted, 0u);
        EXPECT_EQ(s.dwServiceType, DWORD{SERVICE_WIN32_OWN_PROCESS});
      }
      if (s.dwCurrentState == SERVICE_STOP_PENDING) {
        EXPECT_GT(s.dwWaitHint, 0u);
        if (previous_pending) {
          EXPECT_GT(s.dwCheckPoint, previous_pending->dwCheckPoint) << "no progress shown";
        }
        previous_pending = &s;
      }
      if (stopping) {
        EXPECT_NE(s.dwCurrentState, DWORD{SERVICE_RUNNING});
      }
    }
    EXPECT_TRUE(stopping);
    const SERVICE_STATUS& last = fake.reports.back();
    EXPECT_EQ(last.dwCurrentState, DWORD{SERVICE_STOPPED});
    EXPECT_EQ(last.dwWin32ExitCode, 0u);
    EXPECT_EQ(last.dwServiceSpecificExitCode, 0u);
    scm = nullptr;
  }
}

// While the host is still starting (here its relays take their time, after
// it reported running early for a locked database), the manager's controls
// are answered at once: the manager sends no control to any other service
// until this handler returns. The host takes them once it reaches its control
// loop: an interrogate then tells the status the host has by then, and a stop
// given during the start still ends the run.
TEST(WindowsDispatcher, ControlsDoNotWaitForTheHost) {
  const DWORD kUserControl = 128;
  struct Case {
    const char* what;
    std::deque<DWORD> while_busy;
    bool stop_later;  // else the stop came while busy
  };
  const Case cases[] = {
      {"stop while starting",
       {SERVICE_CONTROL_INTERROGATE, kUserControl, SERVICE_CONTROL_STOP},
       false},
      {"interrogate while starting", {SERVICE_CONTROL_INTERROGATE, kUserControl}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto capture = std::make_shared<testutil::LogCapture>();
    log::SetOutput(capture);
    FakeScm fake;
    scm = &fake;
    DispatcherCalls calls;
    calls.StartServiceCtrlDispatcherW = FakeStartDispatcher;
    calls.RegisterServiceCtrlHandlerExW = FakeRegister;
    calls.SetServiceStatus = FakeSetServiceStatus;
    SetDispatcherCallsForTesting(calls);

    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool creating = false, open = false;
    HostSteps steps = QuietSteps();
    steps.QueryScmLock = [] { return std::optional<ScmLock>(ScmLock{45, "admin"}); };
    steps.CreateProxies = [&](const conf::Config&) {
      std::unique_lock lock(gate_mu);
      creating = true;
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return open; });
    };
    ZumService service("C:\\cfg\\office.json", steps);
    Error err;
    std::thread dispatcher([&] { err = StartDispatcher("GavoZum$office", service); });
    {
      std::unique_lock lock(gate_mu);
      if (!gate_cv.wait_for(lock, std::chrono::seconds(20), [&] { return creating; })) {
        ADD_FAILURE() << "the host never came to its relays";
        std::abort();
      }
    }
    {
      std::unique_lock lock(fake.mu);
      fake.controls = c.while_busy;
      fake.cv.notify_all();
      EXPECT_TRUE(fake.cv.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return fake.answers.size() == c.while_busy.size(); }))
          << "a control's handler waited for the host; answered: " << fake.answers.size();
    }
    {
      std::lock_guard lock(gate_mu);
      open = true;
      gate_cv.notify_all();
    }
    auto running_reports = [&] {
      int n = 0;
      for (const SERVICE_STATUS& s : fake.reports) {
        n += s.dwCurrentState == SERVICE_RUNNING && s.dwControlsAccepted == 5;
      }
      return n;
    };
    if (c.stop_later) {
      std::unique_lock lock(fake.mu);
      // The interrogate's echo: the status after the start, not the one the
      // host had when the manager asked.
      EXPECT_TRUE(
          fake.cv.wait_for(lock, std::chrono::seconds(20), [&] { return running_reports() == 2; }))
          << "running reports with stop accepted: " << running_reports();
      fake.controls = {SERVICE_CONTROL_STOP};
      fake.cv.notify_all();
    }
    {
      std::unique_lock lock(fake.mu);
      if (!fake.cv.wait_for(lock, std::chrono::seconds(20), [&] { return fake.main_done; })) {
        ADD_FAILURE() << "the host never took the stop";
        std::abort();
      }
    }
    dispatcher.join();
    SetDispatcherCallsForTesting(DispatcherCalls{});
    log::SetOutput(nullptr);

    EXPECT_TRUE(err.ok()) << err.Message();
    ASSERT_FALSE(fake.answers.empty());
    EXPECT_EQ(fake.answers.back().control, DWORD{SERVICE_CONTROL_STOP});
    EXPECT_EQ(fake.answers.back().state, DWORD{SERVICE_STOP_PENDING});
    int unexpected = 0;
    for (const std::string& line : capture->Lines()) {
      unexpected += line.find("Unexpected service control request #{128 ") != std::string::npos;
    }
    EXPECT_EQ(unexpected, 1);
    const SERVICE_STATUS& last = fake.reports.back();
    EXPECT_EQ(last.dwCurrentState, DWORD{SERVICE_STOPPED});
    EXPECT_EQ(last.dwWin32ExitCode, 0u);
    EXPECT_EQ(last.dwServiceSpecificExitCode, 0u);
    scm = nullptr;
  }
}

}  // namespace
}  // namespace gavo::manager
