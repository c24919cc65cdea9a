#include "manager/service.h"

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "base/file_rights.h"
#include "base/filepath.h"
#include "base/logger.h"
#include "base/mapping.h"
#include "base/stacktrace.h"
#include "base/text.h"
#include "conf/path.h"
#include "conf/store.h"
#include "elevate/privileges.h"
#include "manager/dispatcher.h"
#include "manager/status_reporter.h"
#include "net/pair.h"
#include "net/runtime.h"
#include "ringlogger/global.h"
#include "services/errors.h"
#include "services/names.h"
#include "zum/libzum.h"

namespace gavo::manager {

namespace {

constexpr const char* kVersion = "0.0.1";
constexpr const char* kLogTag = "ZUM";
// How long a stop waits for the stream pairs to end: each takes two socket
// closes on its relay thread, so thousands end in well under this.
constexpr auto kEndPairsLimit = std::chrono::milliseconds(1000);

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Logs an escaping failure: its message, then the stack, one line per frame,
// leaving out lines that are blank.
void LogPanic(std::exception_ptr failure) {
  std::string message = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  std::string text = message + "\n" + CurrentStackTrace();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!TrimSpace(line).empty()) log::Print(line);
    start = end + 1;
  }
}

// The end of a run in the event log: a failed start with its error and exit
// code, or a normal stop. The name comes from the path: a start may fail
// before the configuration is loaded.
void LogRunEnd(const HostSteps& steps, const std::string& path, const Error& step_error,
               services::Error code) {
  if (!steps.LogEvent) return;
  std::string name = conf::NameFromPath(path).value_or(path);
  if (Error combined = services::CombineErrors(step_error, code)) {
    uint32_t exit = services::DetermineErrorCode(step_error, code).code;
    steps.LogEvent(eventlog::Event::kStartFailed, {name, combined.Message(), std::to_string(exit)});
  } else {
    steps.LogEvent(eventlog::Event::kStopped, {name});
  }
}

}  // namespace

std::string FormatChangeRequest(const ChangeRequest& r) {
  const Status& s = r.CurrentStatus;
  return Sprintf("{%u %u %llu {%u %u %u %u %u %u %u} %llu}", r.Cmd, r.EventType,
                 static_cast<unsigned long long>(r.EventData), s.State, s.Accepts, s.CheckPoint,
                 s.WaitHint, s.ProcessId, s.Win32ExitCode, s.ServiceSpecificExitCode,
                 static_cast<unsigned long long>(r.Context));
}

std::string FormatDuration(uint32_t seconds) {
  uint32_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) return Sprintf("%uh%um%us", h, m, s);
  if (m > 0) return Sprintf("%um%us", m, s);
  return Sprintf("%us", s);
}

HostSteps HostSteps::Real() {
  HostSteps steps;
  steps.PresetRootDirectory = [](std::string dir) { conf::PresetRootDirectory(std::move(dir)); };
  steps.InitGlobalLogger = [](const std::string& tag) { return ringlogger::InitGlobalLogger(tag); };
  steps.LoadFromPath = [](const std::string& path) { return conf::LoadFromPath(path); };
  steps.QueryScmLock = [] { return manager::QueryScmLock(); };
  steps.HoldRelayThreads = [] { proxy::HoldRelayThreads(); };
  steps.CreateProxies = [](const conf::Config& config) { zum::CreateProxies(config); };
  steps.DropAllPrivileges = [](bool keep) { return elevate::DropAllPrivileges(keep); };
  steps.StartRelayThreads = [] { proxy::StartRelayThreads(); };
  steps.EndStreamPairs = [] { proxy::EndAllStreamPairs(kEndPairsLimit); };
  // One run per process; never destroyed, since the process ends with it.
  static StatusReporter* reporter = new StatusReporter();
  static std::string* run_name = new std::string;  // for the event of a failed relay start
  steps.OpenStatus = [](const conf::Config& config) {
    *run_name = config.Name;
    // The ring log's folder, found as the ring log found it; each
    // configuration's file of its own there.
    Result<std::string> dir = conf::RootDirectory(true);
    Error err = dir ? reporter->Open(JoinPath(*dir, status::StatusFileName(config.Name)),
                                     config.Name, config.Endpoints.size())
                    : dir.error();
    if (err)
      log::Printf("Unable to open status file, running without it: %s", err.Message().c_str());
  };
  steps.ReportStatus = [](status::State state) { reporter->SetState(state); };
  steps.AccountsThatMayChange = [](const std::string& path) {
    return gavo::AccountsThatMayChange(path, true);
  };
  steps.ReportExit = [](uint32_t code, const std::string& error) {
    reporter->SetExit(code, error);
  };
  // A relay that cannot start ends the process at once: its fatal line is
  // the last the file records.
  // It ends the run in the system's event log too.
  zum::OnStartFailure([](const std::string& line) {
    reporter->SetExit(1, line);
    reporter->Stop();
    eventlog::Report(eventlog::Event::kStartFailed, {*run_name, line, "1"});
  });
  steps.LogEvent = eventlog::Report;
  return steps;
}

std::pair<bool, uint32_t> ZumService::Execute(const std::vector<std::string>& /*args*/,
                                              Channel<ChangeRequest>& requests,
                                              Channel<Status>& changes) {
  changes.Send({.State = kServiceStartPending});

  Error step_error;
  services::Error code = services::Error(0);
  bool panic_armed = false;
  bool status_opened = false;
  std::string panic_text;

  // Runs on every way out, also while an escaping failure passes through.
  auto report = [&](status::State state) {
    if (steps_.ReportStatus) steps_.ReportStatus(state);
  };
  auto exit_path = [&] {
    services::ExitCode exit = services::DetermineErrorCode(step_error, code);
    const Error combined = services::CombineErrors(step_error, code);
    if (combined) log::Print(combined.Message());
    // A configuration that does not load still has a name (its file's): its
    // status file says why the service stopped. Without the ring log's
    // folder there is none.
    if (!status_opened && panic_armed && steps_.OpenStatus) {
      if (Result<std::string> name = conf::NameFromPath(Path)) {
        conf::Config named;
        named.Name = *name;
        steps_.OpenStatus(named);
      }
    }
    if (steps_.ReportExit) {
      if (combined) {
        steps_.ReportExit(exit.code, combined.Message());
      } else if (!panic_text.empty()) {
        steps_.ReportExit(1, panic_text);
      } else {
        steps_.ReportExit(exit.code, "");
      }
    }
    report(status::State::kStopping);
    changes.Send({.State = kServiceStopPending});
    log::Print("Shutting down");
    report(status::State::kStopped);
    return std::make_pair(exit.serviceSpecific, exit.code);
  };

  try {
    [&] {
      steps_.PresetRootDirectory(filepath::Dir(Path));
      if (Error e = steps_.InitGlobalLogger(kLogTag)) {
        step_error = e;
        code = services::Error(1);
        return;
      }
      panic_armed = true;

      Result<conf::Config> loaded = steps_.LoadFromPath(Path);
      if (!loaded) {
        step_error = loaded.error();
        code = services::Error(2);
        return;
      }
      conf::Config& config = *loaded;
      config.DeduplicateNetworkEntries();
      log::SetPrefix(Sprintf("[%s] ", config.Name.c_str()));
      log::Printf("Starting %s", kVersion);
      if (steps_.AccountsThatMayChange) {
        Result<std::vector<std::string>> writers = steps_.AccountsThatMayChange(Path);
        if (writers && !writers->empty()) log::Print(MayBeChangedByLine(Path, *writers));
      }
      if (steps_.OpenStatus) steps_.OpenStatus(config);
      status_opened = true;

      if (std::optional<ScmLock> lock = steps_.QueryScmLock()) {
        log::Printf("SCM locked for %s by %s, marking service as started",
                    FormatDuration(lock->DurationSeconds).c_str(), lock->Owner.c_str());
        changes.Send({.State = kServiceRunning});
      }

      log::Print("Creating zum endpoints");
      steps_.HoldRelayThreads();
      steps_.CreateProxies(config);
      report(status::State::kStarting);  // the endpoints' records

      log::Print("Dropping privileges");
      if (Error e = steps_.DropAllPrivileges(true)) {
        step_error = e;
        code = services::Error(14);
        return;
      }
      steps_.StartRelayThreads();

      changes.Send({.State = kServiceRunning, .Accepts = kAcceptStop | kAcceptShutdown});
      report(status::State::kRunning);
      log::Print("Startup complete");
      if (steps_.LogEvent) {
        steps_.LogEvent(eventlog::Event::kStarted,
                        {config.Name, std::to_string(config.Endpoints.size())});
      }

      while (std::optional<ChangeRequest> request = requests.Receive()) {
        switch (request->Cmd) {
          case kControlStop:
          case kControlShutdown:
            if (steps_.EndStreamPairs) steps_.EndStreamPairs();
            return;
          case kControlInterrogate:
            changes.Send(request->CurrentStatus);
            break;
          default:
            log::Printf("Unexpected service control request #%s\n",
                        FormatChangeRequest(*request).c_str());
        }
      }
    }();
  } catch (...) {
    panic_text = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      panic_text = e.what();
    } catch (...) {
    }
    if (panic_armed) LogPanic(std::current_exception());
    exit_path();
    throw;
  }
  LogRunEnd(steps_, Path, step_error, code);
  return exit_path();
}

Error Run(const std::string& path) {
  Result<std::string> name = conf::NameFromPath(path);
  if (!name) return name.error();
  Result<std::string> service_name = services::ServiceNameOfZum(*name);
  if (!service_name) return service_name.error();
  ZumService service(path);
  return StartDispatcher(*service_name, service);
}

}  // namespace gavo::manager
