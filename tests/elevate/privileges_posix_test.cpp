// Capabilities are dropped in a forked child, so the test process keeps its
// own. The child reports every thread's sets as /proc shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "elevate/privileges.h"

namespace gavo::elevate {
namespace {


struct ThreadSets {
  uint64_t eff = 0, prm = 0, inh = 0, bnd = 0, amb = 0;
  int noNewPrivs = -1;
};

struct Report {
  int setupError = 0;  // errno of the child's own preparation
  bool hadCaps = false;
  char error[200] = {};
  ThreadSets caller, other;
};

ThreadSets ReadSets(pid_t tid) {
  ThreadSets sets;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  std::string value;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    fields >> key >> value;
    uint64_t* slot = key == "CapEff:"   ? &sets.eff
                     : key == "CapPrm:" ? &sets.prm
                     : key == "CapInh:" ? &sets.inh
                     : key == "CapBnd:" ? &sets.bnd
                     : key == "CapAmb:" ? &sets.amb
                                        : nullptr;
    if (slot) *slot = std::stoull(value, nullptr, 16);
    if (key == "NoNewPrivs:") sets.noNewPrivs = std::stoi(value);
  }
  return sets;
}

bool HasCaps() {
  ThreadSets self = ReadSets(static_cast<pid_t>(syscall(SYS_gettid)));
  return (self.eff | self.prm | self.inh) != 0;
}

// Puts a capability into the ambient set (it must be permitted and inheritable).
bool RaiseAmbient(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[cap / 32].inheritable |= 1u << (cap % 32);
  if (syscall(SYS_capset, &header, data) != 0) return false;
  return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) == 0;
}

enum class Caps { kFull, kNone };
// What the second thread does while the caller drops: waits, keeps every
// signal blocked, or keeps creating and ending threads of its own.
enum class Other { kWaits, kBlocksSignals, kChurns };

// Runs DropAllPrivileges in a forked child that has a second thread running.
Report DropInChild(bool keep, Caps caps, Other other_does = Other::kWaits) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Report report;
    // Without capabilities of its own the child takes a user namespace, in
    // which it holds them all.
    if (caps == Caps::kFull && !HasCaps() && unshare(CLONE_NEWUSER) != 0) report.setupError = errno;
    if (caps == Caps::kFull && !report.setupError) {
      if (!RaiseAmbient(CAP_SYS_MODULE) || !RaiseAmbient(CAP_NET_BIND_SERVICE)) {
        report.setupError = errno;
      }
    }
    if (caps == Caps::kNone) {
      __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2] = {};
      if (syscall(SYS_capset, &header, data) != 0) report.setupError = errno;
    }
    report.hadCaps = HasCaps();

    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> finish = false;
    pid_t otherTid = 0;
    std::thread other([&] {
      if (other_does == Other::kBlocksSignals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      {
        std::lock_guard lock(mu);
        otherTid = static_cast<pid_t>(syscall(SYS_gettid));
      }
      cv.notify_all();
      if (other_does == Other::kChurns) {
        while (!finish) std::thread([] {}).join();
        return;
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return finish.load(); });
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return otherTid != 0; });
    }
    Error err = DropAllPrivileges(keep);
    snprintf(report.error, sizeof report.error, "%s", err.Message().c_str());
    report.caller = ReadSets(static_cast<pid_t>(syscall(SYS_gettid)));
    report.other = ReadSets(otherTid);
    {
      std::lock_guard lock(mu);
      finish = true;
    }
    cv.notify_all();
    other.join();
    ssize_t written = write(fds[1], &report, sizeof report);
    _exit(written == sizeof report ? 0 : 1);
  }
  close(fds[1]);
  Report report;
  EXPECT_EQ(read(fds[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return report;
}

void ExpectOnly(const ThreadSets& sets, uint64_t keep) {
  EXPECT_EQ(sets.eff, keep);
  EXPECT_EQ(sets.prm, keep);
  EXPECT_EQ(sets.inh, keep);
  EXPECT_EQ(sets.bnd, keep);
  EXPECT_EQ(sets.amb, keep);
  EXPECT_EQ(sets.noNewPrivs, 1);
}

// The driver-loading right that Windows keeps has no use on Linux, where it
// would hand the kernel to whoever takes over the process: every thread ends
// with nothing, whether or not the caller asks to keep driver loading.
TEST(DropAllPrivilegesTest, DropsEverythingInEveryThread) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "asked to keep driver loading" : "keeping nothing");
    Report r = DropInChild(keep, Caps::kFull);
    if (r.setupError) GTEST_SKIP() << "no capabilities to drop here: errno " << r.setupError;
    ASSERT_TRUE(r.hadCaps);
    EXPECT_STREQ(r.error, "");
    SCOPED_TRACE("calling thread");
    ExpectOnly(r.caller, 0);
    SCOPED_TRACE("other thread");
    ExpectOnly(r.other, 0);
  }
}

TEST(DropAllPrivilegesTest, ThreadThatBlocksTheSignalFailsTheCall) {
  auto started = std::chrono::steady_clock::now();
  Report r = DropInChild(true, Caps::kFull, Other::kBlocksSignals);
  if (r.setupError) GTEST_SKIP() << "no capabilities to drop here: errno " << r.setupError;
  EXPECT_THAT(r.error, ::testing::HasSubstr("cannot drop its capabilities"));
  // Refused once the signal has stayed blocked for a while, not after the
  // longer wait for an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  // The calling thread has dropped its own all the same.
  EXPECT_EQ(r.caller.prm, 0u);
}

// A thread that the C library is creating or ending has every signal blocked
// for a moment; that must not pass for a refusal. Repeated, because the drop
// has to meet such a moment to show the fault.
TEST(DropAllPrivilegesTest, ThreadsComingAndGoingDoNotFailTheCall) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    SCOPED_TRACE(attempt);
    Report r = DropInChild(true, Caps::kFull, Other::kChurns);
    if (r.setupError) GTEST_SKIP() << "no capabilities to drop here: errno " << r.setupError;
    ASSERT_STREQ(r.error, "");
    ExpectOnly(r.caller, 0);
    ExpectOnly(r.other, 0);
  }
}

TEST(DropAllPrivilegesTest, NothingToDropWithoutCapabilities) {
  Report r = DropInChild(true, Caps::kNone);
  ASSERT_EQ(r.setupError, 0);
  ASSERT_FALSE(r.hadCaps);
  EXPECT_STREQ(r.error, "");
  EXPECT_EQ(r.caller.noNewPrivs, 0);
  EXPECT_EQ(r.caller.prm, 0u);
}

}  // namespace
}  // namespace gavo::elevate
