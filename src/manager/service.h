// The service host: what runs when the service control manager starts the
// executable with "/zumservice CONFIG". Run hands the process to the platform's
// dispatcher, which calls ZumService::Execute on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "conf/config.h"
#include "manager/channel.h"
#include "manager/eventlog.h"
#include "status/status_format.h"

namespace gavo::manager {

// Windows service states, accepted controls and control codes.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// A status report: the SERVICE_STATUS fields that the dispatcher passes on.
// The host fills State and Accepts only.
struct Status {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  uint32_t ProcessId = 0;
  uint32_t Win32ExitCode = 0;
  uint32_t ServiceSpecificExitCode = 0;
  bool operator==(const Status&) const = default;
};

// A control request from the service control manager, with the last status
// the host reported.
struct ChangeRequest {
  uint32_t Cmd = 0;
  uint32_t EventType = 0;
  uintptr_t EventData = 0;
  Status CurrentStatus;
  uintptr_t Context = 0;
};

// "{128 0 0 {4 5 0 0 0 0 0} 0}": the fields in decimal, the status braced.
std::string FormatChangeRequest(const ChangeRequest& r);
// Whole seconds as 45s, 2m5s, 1h0m5s.
std::string FormatDuration(uint32_t seconds);

struct ScmLock {
  uint32_t DurationSeconds = 0;
  std::string Owner;
};

// The steps Execute takes in the rest of the system. Tests replace them.
struct HostSteps {
  std::function<void(std::string dir)> PresetRootDirectory;
  std::function<Error(const std::string& tag)> InitGlobalLogger;
  std::function<Result<conf::Config>(const std::string& path)> LoadFromPath;
  // The SCM database lock, when it is locked; nothing when it is not or the
  // query failed.
  std::function<std::optional<ScmLock>()> QueryScmLock;
  // The relays' threads are held back from before the relays are created
  // until privileges have been dropped: on Linux a new thread copies its
  // creator's capabilities, so threads started after the drop hold none by
  // construction, and the drop never meets a thread half created. After a
  // failed drop they are never started; the process ends soon after.
  std::function<void()> HoldRelayThreads;
  std::function<void(const conf::Config&)> CreateProxies;
  std::function<Error(bool keep_driver_loading)> DropAllPrivileges;
  std::function<void()> StartRelayThreads;
  // On a stop or shutdown request, before Execute returns: ends every stream
  // pair that still relays with a reset on both legs (the process's end would
  // otherwise close their sockets with an orderly FIN, so that a cut-off
  // stream looked complete). Optional.
  std::function<void()> EndStreamPairs;
  // The accounts besides the system, its administrators and the service's
  // own account that may change the configuration file or its folder, once
  // the file is loaded: they steer the service, which names them in one
  // line and leaves the decision to the administrator. Optional; a failure
  // to read the rights leaves no trace.
  std::function<Result<std::vector<std::string>>(const std::string& path)> AccountsThatMayChange;
  // The live status file beside the ring log, for gavozum-status. Optional.
  // OpenStatus is called once the configuration is loaded (or, when it does
  // not load, on the way out with only its name); it cannot fail the run: a
  // status file that cannot be opened costs the administrator the status,
  // never the relays (it logs why). ReportStatus writes a new state;
  // "stopped" is the last write of the run. ReportExit, just before the
  // stop, gives the exit code and the text of the error the run ends with.
  std::function<void(const conf::Config&)> OpenStatus;
  std::function<void(status::State)> ReportStatus;
  std::function<void(uint32_t code, const std::string& error)> ReportExit;
  // The system's event log (eventlog.h): the start, a normal stop and a
  // failed start, never a per-connection line. Optional.
  std::function<void(eventlog::Event, const std::vector<std::string>& inserts)> LogEvent;

  static HostSteps Real();
};

class ZumService {
 public:
  explicit ZumService(std::string path, HostSteps steps = HostSteps::Real())
      : Path(std::move(path)), steps_(std::move(steps)) {}

  // Runs the service until a stop or shutdown request; gives the
  // (service-specific flag, exit code) pair for the SCM. An exception that
  // escapes is logged with a stack trace and thrown on.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    Channel<ChangeRequest>& requests, Channel<Status>& changes);

  const std::string Path;  // as given on the command line

 private:
  HostSteps steps_;
};

// Derives the service name from the configuration path and runs the service
// under the platform's dispatcher. Returns once the service has stopped.
Error Run(const std::string& path);

}  // namespace gavo::manager
