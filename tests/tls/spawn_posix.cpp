/*
 * Starts a child process through posix_spawn and reports only whether the spawn succeeded.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/tls/next_hops.h"

extern char** environ;

namespace gavo::testing {

bool SpawnNative(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, which outlive the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be the executable's path.
  return posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0;
}

std::string NativePath(const std::string& path) { return path; }

}  // namespace gavo::testing
