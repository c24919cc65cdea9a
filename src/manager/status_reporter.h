// The service's side of its status file: one writer per run, fed from the relays'
// counters. The data path only adds to its counters; copying them into the
// file is done here, once a second and at every change of state.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "status/status_file.h"
#include "zum/libzum.h"

namespace gavo::manager {

// The version this program was built as ("0.0.1"), as the status file shows it.
const char* ProgramVersion();

class StatusReporter {
 public:
  using Source = std::function<std::vector<zum::StartedEndpoint>()>;
  static constexpr auto kInterval = std::chrono::seconds(1);

  explicit StatusReporter(Source source = zum::StartedEndpoints) : source_(std::move(source)) {}
  ~StatusReporter() { Stop(); }
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // Opens path for a run of the named configuration with room for `endpoints`
  // relays, all counters at zero and the state "starting". From then on a
  // thread renews the file every second until Stop: a start that takes long
  // still shows as alive. A failure is returned and the reporter stays idle:
  // the relays do not depend on it.
  Error Open(const std::string& path, const std::string& name, size_t endpoints);
  // Writes the new state with the counters as they are now.
  void SetState(status::State state);
  // The exit code and the error text (empty for none) that the "stopped"
  // record will carry.
  void SetExit(uint32_t code, const std::string& error);
  // Ends the renewals, writes the state "stopped" with the last counters
  // (nothing is open any more) and pushes the file towards the disk, then
  // gives it back for the next run. Idempotent.
  void Stop();

 private:
  void publishLocked();  // mu_ held

  Source source_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::thread ticker_;
  std::unique_ptr<status::StatusWriter> writer_;
  status::Snapshot snapshot_;
};

}  // namespace gavo::manager
