#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "base/text.h"
#include "elevate/privileges.h"

namespace gavo::elevate {

// Linux keeps capabilities and no-new-privileges per thread, and a new thread
// copies the creator's. The calling thread therefore drops its own, then has
// every other thread of the process do the same from a signal handler, pass
// after pass until no thread is left that has not done it. Everything the
// handler runs is a plain system call, so it is safe inside a handler.

namespace {

struct CapSets {
  uint64_t effective = 0;
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
};

constexpr uint64_t Bit(int cap) { return uint64_t{1} << cap; }

// Failure of one thread's drop: the step and its errno; step null means none.
struct DropFailure {
  const char* step = nullptr;
  int err = 0;
};

bool GetCaps(CapSets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  auto join = [](uint32_t low, uint32_t high) { return uint64_t{low} | (uint64_t{high} << 32); };
  sets.effective = join(data[0].effective, data[1].effective);
  sets.permitted = join(data[0].permitted, data[1].permitted);
  sets.inheritable = join(data[0].inheritable, data[1].inheritable);
  return true;
}

bool SetCaps(const CapSets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  for (int i = 0; i < 2; ++i) {
    data[i].effective = static_cast<uint32_t>(sets.effective >> (32 * i));
    data[i].permitted = static_cast<uint32_t>(sets.permitted >> (32 * i));
    data[i].inheritable = static_cast<uint32_t>(sets.inheritable >> (32 * i));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// The highest capability number this kernel knows: the bounding set answers
// for every known capability and refuses the first unknown one.
int LastCap() {
  int cap = 0;
  while (cap < 63 && prctl(PR_CAPBSET_READ, cap + 1, 0, 0, 0) >= 0) ++cap;
  return cap;
}

// Drops the calling thread's capabilities but `keep`, and sets
// no-new-privileges. Only system calls: safe in a signal handler.
DropFailure DropInThisThread(uint64_t keep, int last) {
  CapSets sets;
  if (!GetCaps(sets)) return {"capget", errno};
  for (int cap = 0; cap <= last; ++cap) {
    if ((keep & Bit(cap)) != 0) continue;
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1 &&
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, cap, 0, 0) != 0) {
      return {"prctl(PR_CAP_AMBIENT_LOWER)", errno};
    }
  }
  // Shrinking the bounding set needs CAP_SETPCAP in the effective set.
  if ((sets.permitted & Bit(CAP_SETPCAP)) != 0) {
    if ((sets.effective & Bit(CAP_SETPCAP)) == 0) {
      CapSets raised = sets;
      raised.effective |= Bit(CAP_SETPCAP);
      if (!SetCaps(raised)) return {"capset", errno};
    }
    for (int cap = 0; cap <= last; ++cap) {
      if ((keep & Bit(cap)) != 0) continue;
      if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
        return {"prctl(PR_CAPBSET_DROP)", errno};
      }
    }
  }
  if (!SetCaps({sets.effective & keep, sets.permitted & keep, sets.inheritable & keep})) {
    return {"capset", errno};
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return {"prctl(PR_SET_NO_NEW_PRIVS)", errno};
  return {};
}

// What the signal handler is asked to do, and its answer. It lives for the
// whole process: a thread that held the signal blocked may run the handler
// long after the call gave up on it, and then still drops its capabilities.
struct Request {
  std::atomic<uint64_t> keep{0};
  std::atomic<int> last{0};
  std::atomic<pid_t> answeredBy{0};
  std::atomic<const char*> step{nullptr};
  std::atomic<int> err{0};
};
Request g_request;

void OnDropSignal(int) {
  int savedErrno = errno;
  DropFailure failure = DropInThisThread(g_request.keep.load(), g_request.last.load());
  g_request.err.store(failure.err);
  g_request.step.store(failure.step);
  g_request.answeredBy.store(static_cast<pid_t>(syscall(SYS_gettid)));
  errno = savedErrno;
}

// A thread that blocks the signal never answers; it is given this long.
constexpr int kAnswerMillis = 5000;

// Whether thread `tid` blocks `signal`, as /proc shows its signal mask.
bool Blocks(pid_t tid, int signal) {
  std::string path = Sprintf("/proc/self/task/%d/status", static_cast<int>(tid));
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;  // the thread has ended
  bool blocked = false;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    unsigned long long mask = 0;
    if (std::sscanf(line, "SigBlk: %llx", &mask) == 1) {
      blocked = ((mask >> (signal - 1)) & 1) != 0;
      break;
    }
  }
  std::fclose(file);
  return blocked;
}

// Has thread `tid` run the drop. Returns an error when it failed or did not
// answer; a thread that ended meanwhile counts as done.
Error DropInThread(pid_t tid, int signal) {
  // Such a thread would never answer: say so at once rather than time out.
  if (Blocks(tid, signal)) {
    return Error::Msg(Sprintf("thread %d blocks signal %d and cannot drop its capabilities",
                              static_cast<int>(tid), signal));
  }
  g_request.answeredBy.store(0);
  if (syscall(SYS_tgkill, getpid(), tid, signal) != 0) {
    if (errno == ESRCH) return {};
    return Error::Posix(errno, "tgkill");
  }
  for (int waited = 0; g_request.answeredBy.load() != tid; ++waited) {
    if (waited >= kAnswerMillis * 10) {
      if (syscall(SYS_tgkill, getpid(), tid, 0) != 0 && errno == ESRCH) return {};
      return Error::Msg(Sprintf("thread %d did not drop its capabilities", static_cast<int>(tid)));
    }
    timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  }
  if (const char* step = g_request.step.load()) return Error::Posix(g_request.err.load(), step);
  return {};
}

// Every thread of this process not in `done`, read from /proc/self/task.
Error OtherThreads(const std::set<pid_t>& done, std::set<pid_t>& pending) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return Error::Posix(errno, "open /proc/self/task");
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    if (tid <= 0 || *end != '\0') continue;
    if (done.count(static_cast<pid_t>(tid)) == 0) pending.insert(static_cast<pid_t>(tid));
  }
  closedir(dir);
  return {};
}

}  // namespace

Error DropAllPrivileges(bool keepDriverLoading) {
  CapSets sets;
  if (!GetCaps(sets)) return Error::Posix(errno, "capget");
  // Ambient capabilities are always also permitted and inheritable, so these
  // three sets tell whether the process holds anything at all.
  if ((sets.effective | sets.permitted | sets.inheritable) == 0) return {};

  const uint64_t keep = keepDriverLoading ? Bit(CAP_SYS_MODULE) : 0;
  const int last = LastCap();
  if (DropFailure failure = DropInThisThread(keep, last); failure.step) {
    return Error::Posix(failure.err, failure.step);
  }

  // The handler stays installed after the call (it only ever drops more), so
  // that a late signal never meets the default action, which ends the process.
  g_request.keep.store(keep);
  g_request.last.store(last);
  const int signal = SIGRTMIN + 3;
  struct sigaction action = {};
  action.sa_handler = OnDropSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) != 0) return Error::Posix(errno, "sigaction");

  Error result;
  std::set<pid_t> done{static_cast<pid_t>(syscall(SYS_gettid))};
  // A thread created by one that has not dropped yet starts with the old
  // capabilities, so the list is read again until it holds no new thread.
  for (bool more = true; more && !result;) {
    std::set<pid_t> pending;
    result = OtherThreads(done, pending);
    more = !pending.empty();
    for (pid_t tid : pending) {
      if (result) break;
      result = DropInThread(tid, signal);
      done.insert(tid);
    }
  }
  return result;
}

}  // namespace gavo::elevate
