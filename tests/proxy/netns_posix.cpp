#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/proxy/testutil.h"

extern char** environ;

namespace gavo::proxy::testing {
namespace {

// Set in the child's environment; its presence is what tells the child.
constexpr const char* kMarker = "GAVO_TEST_OWN_NETNS=1";
// How long the child may run the one test.
constexpr auto kChildLimit = std::chrono::seconds(120);

bool BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool InOwnNetworkNamespace() {
  static const bool inside = [] {
    const char* value = std::getenv("GAVO_TEST_OWN_NETNS");
    return value && std::string(value) == "1" && BringLoopbackUp();
  }();
  return inside;
}

namespace {
// In the child, loopback comes up before any test fixture (or helper process
// it starts) binds to it.
[[maybe_unused]] const bool kLoopbackUpAtStart = InOwnNetworkNamespace();
}  // namespace

void RunInOwnNetworkNamespace() {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char out_path[] = "/tmp/gavo-netns-XXXXXX";
  int out = ::mkstemp(out_path);
  ASSERT_GE(out, 0) << std::strerror(errno);
  ::unlink(out_path);

  // Everything the child needs is made before the fork: between fork and
  // exec a child of a threaded process may only make system calls.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // The child writes no report of its own and runs its one test unsharded.
    if (std::strncmp(*e, "GTEST_", 6) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back(kMarker);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv{exe.data(), const_cast<char*>(filter.c_str()), nullptr};

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(78);
  }
  ASSERT_GT(pid, 0) << std::strerror(errno);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string output;
  {
    char buf[4096];
    ::lseek(out, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) output.append(buf, n);
    ::close(out);
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == 77) GTEST_SKIP() << "no network namespace of its own could be made";
  if (code != 0) {
    ADD_FAILURE() << "in its own network namespace the test ended with " << code << ":\n"
                  << output;
    return;
  }
  if (output.find("[  SKIPPED ]") != std::string::npos) {
    GTEST_SKIP() << "skipped in its own network namespace:\n" << output;
  }
  if (output.find("[  PASSED  ] 1 test") == std::string::npos) {
    ADD_FAILURE() << "the test did not run in its own network namespace:\n" << output;
  }
}

}  // namespace gavo::proxy::testing
