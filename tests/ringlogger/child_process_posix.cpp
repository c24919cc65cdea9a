/*
 * Spawns the running executable again and tracks the child by its pid until waitpid has collected
 * it. Running polls and Wait blocks; whichever sees the end first stores the exit code and sets
 * done_, after which neither calls waitpid again. Kill only sends the signal, so the destructor
 * follows it with Wait to leave no zombie.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "child_process.h"

extern char** environ;

namespace gavo::ringlogger::testutil {

Result<ChildProcess> ChildProcess::StartSelf(const std::string& test, const Env& env) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test,
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // The pointers refer into args and vars, so both must be complete before this point and outlive
  // the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid;
  int err = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data());
  if (err != 0) return Fail(Error::Posix(err, "posix_spawn"));
  ChildProcess child;
  child.handle_ = pid;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), exit_code_(other.exit_code_), done_(other.done_) {}

ChildProcess::~ChildProcess() {
  if (handle_ >= 0 && Running()) {
    Kill();
    Wait();
  }
}

bool ChildProcess::Running() {
  if (done_) return false;
  int status;
  pid_t r = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
  if (r == 0) return true;
  done_ = true;
  // An exit with 3 gives 3, a SIGKILL gives 128 + 9 = 137, a failed waitpid gives -1.
  exit_code_ = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int ChildProcess::Wait() {
  if (!done_) {
    int status;
    pid_t r;
    do {
      r = ::waitpid(static_cast<pid_t>(handle_), &status, 0);
    } while (r < 0 && errno == EINTR);
    done_ = true;
    exit_code_ = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exit_code_;
}

void ChildProcess::Kill() {
  // Once reaped, the pid may already belong to another process.
  if (!done_) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

std::string ChildParam(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace gavo::ringlogger::testutil
