// The Linux dispatcher: the service runs in the foreground. SIGTERM and SIGINT
// become stop requests, and each status report is printed on standard error.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "manager/dispatcher.h"

namespace gavo::manager {

namespace {

const char* StateName(uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "stopped";
    case kServiceStartPending:
      return "start pending";
    case kServiceStopPending:
      return "stop pending";
    case kServiceRunning:
      return "running";
    default:
      return "unknown";
  }
}

void PrintStatus(const std::string& name, const Status& s) {
  std::fprintf(stderr, "%s: %s (accepts %u, exit codes %u/%u)\n", name.c_str(), StateName(s.State),
               s.Accepts, s.Win32ExitCode, s.ServiceSpecificExitCode);
}

}  // namespace

Error StartDispatcher(const std::string& service_name, ZumService& service) {
  // Block the stop signals before any thread starts, so that every thread
  // inherits the mask and only the waiter below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old_mask);

  Channel<ChangeRequest> requests;
  Channel<Status> changes;
  std::mutex last_mu;
  Status last;
  std::atomic<bool> done{false};

  std::pair<bool, uint32_t> result{false, 0};
  std::exception_ptr failure;
  std::thread execute([&] {
    try {
      result = service.Execute({service_name}, requests, changes);
    } catch (...) {
      failure = std::current_exception();
    }
    changes.Close();
  });

  std::thread signals([&] {
    for (;;) {
      int sig = 0;
      sigwait(&stop_signals, &sig);
      if (done) return;
      ChangeRequest request;
      request.Cmd = kControlStop;
      {
        std::lock_guard lock(last_mu);
        request.CurrentStatus = last;
      }
      if (!requests.Send(request)) return;
    }
  });

  // Printed before the host goes on: a start that fails ends the process
  // right after its report.
  while (changes.ReceiveAndHandle([&](const Status& status) {
    PrintStatus(service_name, status);
    std::lock_guard lock(last_mu);
    last = status;
  })) {
  }
  execute.join();
  done = true;
  requests.Close();
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // An escaping failure ends the process, as it would on Windows.
  if (failure) std::rethrow_exception(failure);

  Status stopped{.State = kServiceStopped};
  if (result.second != 0) {
    stopped.Win32ExitCode = result.first ? 1066 : result.second;
    stopped.ServiceSpecificExitCode = result.first ? result.second : 0;
  }
  PrintStatus(service_name, stopped);
  if (result.second != 0) {
    return Error::Msg(Sprintf("service %s stopped with exit codes %u/%u", service_name.c_str(),
                              stopped.Win32ExitCode, stopped.ServiceSpecificExitCode));
  }
  return {};
}

std::optional<ScmLock> QueryScmLock() { return std::nullopt; }

}  // namespace gavo::manager
