#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "elevate/privileges.h"

namespace gavo::elevate {

// Linux keeps capabilities and no-new-privileges per thread, and a new thread
// copies the creator's. The calling thread therefore drops its own, then has
// every other thread of the process do the same from a signal handler, pass
// after pass until /proc shows no thread that has not done it. Everything the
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

// A thread that does not answer is given this long before the call fails.
constexpr auto kAnswerLimit = std::chrono::seconds(5);
// A thread blocks every signal for a moment while the C library creates a
// thread (the new one and its creator) or ends one; the signal then waits
// until the mask is restored. Only a thread that keeps it blocked this long
// is taken to refuse it.
constexpr auto kBlockedLimit = std::chrono::seconds(1);
constexpr timespec kPoll{0, 200000};
// New threads keep appearing only while threads that have not dropped yet
// create them; the whole call gives up after this long.
constexpr auto kAllLimit = std::chrono::seconds(20);

// A thread as /proc shows it.
struct ThreadStatus {
  bool ended = true;  // gone, or a zombie that runs nothing any more
  uint64_t eff = 0, prm = 0, inh = 0, bnd = 0, amb = 0;
  bool noNewPrivs = false;
  uint64_t blocked = 0;
};

ThreadStatus ReadStatus(pid_t tid) {
  ThreadStatus status;
  std::string path = Sprintf("/proc/self/task/%d/status", static_cast<int>(tid));
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return status;
  status.ended = false;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    char state = 0;
    unsigned long long value = 0;
    if (std::sscanf(line, "State: %c", &state) == 1 && (state == 'Z' || state == 'X')) {
      status.ended = true;
    } else if (std::sscanf(line, "SigBlk: %llx", &value) == 1) {
      status.blocked = value;
    } else if (std::sscanf(line, "CapInh: %llx", &value) == 1) {
      status.inh = value;
    } else if (std::sscanf(line, "CapPrm: %llx", &value) == 1) {
      status.prm = value;
    } else if (std::sscanf(line, "CapEff: %llx", &value) == 1) {
      status.eff = value;
    } else if (std::sscanf(line, "CapBnd: %llx", &value) == 1) {
      status.bnd = value;
    } else if (std::sscanf(line, "CapAmb: %llx", &value) == 1) {
      status.amb = value;
    } else if (std::sscanf(line, "NoNewPrivs: %llu", &value) == 1) {
      status.noNewPrivs = value != 0;
    }
  }
  std::fclose(file);
  return status;
}

// Whether a thread holds nothing that `target` (the calling thread after its
// own drop) does not, and has no-new-privileges set.
bool Dropped(const ThreadStatus& s, const ThreadStatus& target) {
  auto within = [](uint64_t sets, uint64_t allowed) { return (sets & ~allowed) == 0; };
  return s.noNewPrivs && within(s.eff, target.eff) && within(s.prm, target.prm) &&
         within(s.inh, target.inh) && within(s.bnd, target.bnd) && within(s.amb, target.amb);
}

// Has thread `tid` run the drop. No error when it answered without failure
// or ended meanwhile. A signal that the thread blocks stays pending and runs
// the handler once the thread unblocks it, so a thread is only given up on
// when it keeps the signal blocked for kBlockedLimit or does not answer
// within kAnswerLimit.
Error DropInThread(pid_t tid, int signal) {
  g_request.answeredBy.store(0);
  if (syscall(SYS_tgkill, getpid(), tid, signal) != 0) {
    if (errno == ESRCH) return {};
    return Error::Posix(errno, "tgkill");
  }
  const auto start = std::chrono::steady_clock::now();
  auto unblocked = start;  // when the thread was last seen not blocking it
  for (;;) {
    if (g_request.answeredBy.load() == tid) {
      if (const char* step = g_request.step.load()) return Error::Posix(g_request.err.load(), step);
      return {};
    }
    ThreadStatus status = ReadStatus(tid);
    if (status.ended) return {};
    const auto now = std::chrono::steady_clock::now();
    if (((status.blocked >> (signal - 1)) & 1) == 0) unblocked = now;
    if (now - unblocked >= kBlockedLimit) {
      return Error::Msg(Sprintf("thread %d blocks signal %d and cannot drop its capabilities",
                                static_cast<int>(tid), signal));
    }
    if (now - start >= kAnswerLimit) {
      return Error::Msg(Sprintf("thread %d did not drop its capabilities", static_cast<int>(tid)));
    }
    nanosleep(&kPoll, nullptr);
  }
}

// Every thread of this process but the caller that has not dropped yet, as
// /proc/self/task lists them now.
Error PendingThreads(pid_t self, const ThreadStatus& target, std::vector<pid_t>& pending) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return Error::Posix(errno, "open /proc/self/task");
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    if (tid <= 0 || *end != '\0' || tid == self) continue;
    ThreadStatus status = ReadStatus(static_cast<pid_t>(tid));
    if (!status.ended && !Dropped(status, target)) pending.push_back(static_cast<pid_t>(tid));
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

  // The driver-loading right is a Windows matter: a Linux relay loads no
  // kernel module, and CAP_SYS_MODULE would hand the whole kernel to whoever
  // took over the process. Linux keeps nothing.
  (void)keepDriverLoading;
  const uint64_t keep = 0;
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

  // A thread created by one that has not dropped yet starts with the old
  // capabilities, so the threads are listed again until every one that is
  // left shows the dropped sets. Whether a thread is done is read from /proc,
  // not remembered, so a thread number that is used again is checked anew.
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  const ThreadStatus target = ReadStatus(self);
  if (target.ended) return Error::Msg("cannot read this thread's status");
  const auto deadline = std::chrono::steady_clock::now() + kAllLimit;
  for (;;) {
    std::vector<pid_t> pending;
    if (Error err = PendingThreads(self, target, pending)) return err;
    if (pending.empty()) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::Msg(
          Sprintf("thread %d did not drop its capabilities", static_cast<int>(pending.front())));
    }
    for (pid_t tid : pending) {
      if (Error err = DropInThread(tid, signal)) return err;
    }
  }
}

}  // namespace gavo::elevate
