// Whether the service could open its ring log, found without writing it. The
// service opens "log.bin" in its configuration's folder for reading and
// writing, creating it when missing; the check must never create, cut or
// touch that file, since a running service may be writing it.
#pragma once

#include <string>

#include "base/error.h"

namespace gavo::check {

// dir joined with "log.bin" by the platform's separator, as the service
// names its log file.
std::string LogFilePath(const std::string& dir);

// No error when the service, run by this account, could open the log file at
// path. An existing file is opened for reading and writing without being
// created or cut, and closed at once; for a missing one a file of another
// name is created in the same folder (for a link to a missing file, in that
// file's folder, where the service would create it) and removed at once.
// The error reads as the service's would: "open PATH: <system text>", or for
// a special file that cannot be sized, "truncate PATH: <system text>".
Error ProbeLogFile(const std::string& path);

// Holds, while it lives, as many descriptors as the service's open files
// take before its first relay: the log file and the status file, each with
// its mapping. The check's relay threads and listeners then meet a
// descriptor limit where the service's would. (A service that cannot open
// its status file runs without it and holds two fewer: there the check
// errs on the side of a failure.) Holds nothing on Windows, which has no
// such limit.
class ServiceFilesStandIn {
 public:
  ServiceFilesStandIn();
  ~ServiceFilesStandIn();
  ServiceFilesStandIn(const ServiceFilesStandIn&) = delete;
  ServiceFilesStandIn& operator=(const ServiceFilesStandIn&) = delete;

 private:
  int held_[4];
};

}  // namespace gavo::check
