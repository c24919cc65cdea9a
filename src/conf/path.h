// The data directory: the folder that holds the system's data files (the ring
// log "log.bin"). A process-wide override, set during start-up, goes before
// the default location, which is created on demand and locked down so that
// only the local system account and the administrators can reach it.
#pragma once

#include <string>

#include "base/error.h"

namespace gavo::conf {

// The data directory.
//
// When the override is set (PresetRootDirectory with a non-empty text), returns
// it unchanged: nothing is appended, created or checked, whatever `create` says.
//
// Otherwise the default location is the program-files directory joined with
// "Gavo-Client" and "Data" on Windows, and /var/lib/gavo-client/data on Linux.
// Without `create` that path is returned and nothing is touched. With `create`
// both folders are created when missing; the data folder is opened without
// following links, refused when it is not a directory ("Data directory is
// actually a file"), a link ("Data directory is reparse point") or reached
// through a link elsewhere ("Data directory jumped to unexpected location"),
// then given its owner and access rules (Windows: owner and group Local System,
// full access for Local System and Administrators only, nothing inherited;
// Linux: mode 0700, owner root when running as root). On success the path
// becomes the override, so later calls touch nothing.
//
// On error the override is not changed.
// REQUIRES: not called concurrently with PresetRootDirectory; the override is
// written during start-up by a single thread.
Result<std::string> RootDirectory(bool create);

// Sets the override unconditionally; an empty text clears it.
void PresetRootDirectory(std::string root);

// For tests only; the product never calls it. Replaces the folder under which
// the default location lies (the program-files directory on Windows, /var/lib
// on Linux) so that tests can create and break data folders in a temporary
// place. An empty text restores the real location.
void SetDefaultParentForTesting(std::string parent);

}  // namespace gavo::conf
