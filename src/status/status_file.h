// Writing and reading "status-<name>.bin" (status_format.h). The service holds
// one StatusWriter for its whole run; gavozum-status reads with ReadStatusFile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mapping.h"
#include "status/status_format.h"

namespace gavo::status {

struct EndpointRecord {
  int64_t endpointNum = 0;
  std::string type, listen, nextHop;
  uint64_t open = 0, accepted = 0, dialFailures = 0;
  uint64_t bytesToNextHop = 0, bytesToClients = 0, dropped = 0;
  int64_t lastDialFailureMs = 0;  // 0 for none
  uint64_t tlsEndsWithoutCloseNotify = 0;
  EndpointState state = EndpointState::kUnknown;
  std::string stopReason;            // in EndpointState::kStopped
  std::string lastDialFailureError;  // empty for none
  uint64_t tlsHandshakeFailures = 0;
  int64_t tlsCertificateNotAfterMs = 0;  // 0 for none seen
  bool operator==(const EndpointRecord&) const = default;
};

struct Snapshot {
  std::string name;
  std::string version;  // of the service program; empty when not recorded
  uint64_t pid = 0;
  int64_t startedMs = 0;
  int64_t heartbeatMs = 0;
  State state = State::kStarting;
  uint32_t exitCode = 0;      // in kStopped
  std::string lastError;      // in kStopped; empty for none
  uint64_t processStart = 0;  // ProcessIdentity of the writer, 0 unknown
  uint64_t machine = 0;
  std::vector<EndpointRecord> endpoints;
  // Not stored: set by ReadStatusFile when this system shows that the
  // recorded process has ended (or its id now names another process).
  bool processGone = false;
  bool operator==(const Snapshot&) const = default;
};

// The whole file's bytes for a snapshot, with sequence 0. Texts longer than
// their field are cut, always leaving a zero byte at the end.
std::vector<uint8_t> Encode(const Snapshot& snapshot);
// Decodes a stable copy of the file. Errors: "not a status file" (too short,
// wrong magic, impossible sizes or times), "written by a newer version".
Result<Snapshot> Decode(const uint8_t* data, size_t size);

// Milliseconds since the Unix epoch, now.
int64_t NowMs();
// This process's id.
uint64_t CurrentProcessId();

// Which running system counts process ids here (Linux: this boot and pid
// namespace; Windows: this computer), and when it started this process. A
// reader with the same machine value may look the writer's process up.
struct ProcessIdentity {
  uint64_t machine = 0;  // 0 unknown
  uint64_t start = 0;    // 0 unknown
};
ProcessIdentity CurrentProcessIdentity();
enum class ProcessLook { kSame, kGone, kUnknown };
// kGone when no process pid runs here (an ended one that is not yet reaped
// counts as gone), or when the one that does started at another time than
// start; kUnknown when the system does not say (no access).
ProcessLook LookUpProcess(uint64_t pid, uint64_t start);

// The writing side: the status file open, locked and mapped for one service run.
class StatusWriter {
 public:
  // Opens (or creates) path under the ring log's rules (a link or a file with
  // a second name is refused), takes the file's lock so that a second service
  // whose configuration shares the folder cannot write over it, grows it to
  // hold `records` records (it never shrinks) and maps it. The file then
  // reads as starting with no endpoints until the first Publish.
  // A lock that another holder has is tried again for up to patience.
  static constexpr std::chrono::milliseconds kLockPatience{2000};
  static Result<std::unique_ptr<StatusWriter>> Open(
      const std::string& path, size_t records, std::chrono::milliseconds patience = kLockPatience);

  // Writes the snapshot under the sequence lock. Records beyond the room
  // given to Open are left out. Not for concurrent callers. A file cut short
  // under the mapping is grown back and mapped anew, and one log line says
  // so; when that fails, the line says so and the writer is closed. A file
  // removed or renamed over is made again at its path, with one line too.
  void Publish(const Snapshot& snapshot);
  // Pushes the mapped pages towards the disk.
  void Flush();
  // Gives the file back: the lock at once, then the view and the file, so that
  // a new run can take it the moment this one ends. Publish does nothing
  // afterwards. Idempotent.
  void Close();

 private:
  StatusWriter() = default;
  bool store(const Snapshot& snapshot);  // false when the view was lost meanwhile
  bool cutShort() const;                 // the file is shorter than the view
  bool stillNamed() const;               // the path names the file this writer holds
  void reopen();
  bool remap();
  File file_;
  Mapping mapping_;
  View view_;
  size_t records_ = 0;
  uint64_t sequence_ = 0;
  bool unnamed_ = false;  // removed or replaced, and not made anew
};

// Copies a stable view of the bytes at data (a mapped status file of size
// bytes): retries while the writer is inside an update.
std::vector<uint8_t> StableCopy(const uint8_t* data, size_t size);

// Reads the status file at path. Errors name the file: a missing file, one
// of another kind, one from a newer version.
Result<Snapshot> ReadStatusFile(const std::string& path);

// "status-<name>.bin": each configuration keeps a file of its own, so that
// services whose configurations share a folder do not share one.
std::string StatusFileName(const std::string& name);
// dir joined with StatusFileName(name).
std::string StatusPath(const std::string& dir, const std::string& name);
// The configuration names of the status files in dir, sorted. Errors name
// dir.
Result<std::vector<std::string>> StatusNamesIn(const std::string& dir);

}  // namespace gavo::status
