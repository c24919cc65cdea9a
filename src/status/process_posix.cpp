#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "status/status_file.h"

namespace gavo::status {

namespace {

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The state letter and start time (field 22, clock ticks since boot) from
// /proc/PID/stat. The command name may hold spaces and parentheses: the
// fields that follow it start after its last ')'.
bool ReadStat(uint64_t pid, char& state, uint64_t& start) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = stat.c_str() + close + 1;
  unsigned long long ticks = 0;
  // Fields 3 (state) to 22 (starttime); the 18 between are skipped.
  if (std::sscanf(
          p, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
          &state, &ticks) != 2) {
    return false;
  }
  start = ticks;
  return true;
}

}  // namespace

uint64_t CurrentProcessId() { return static_cast<uint64_t>(::getpid()); }

ProcessIdentity CurrentProcessIdentity() {
  ProcessIdentity id;
  // Process ids and start times count from this boot, within this pid
  // namespace: a reader in another container or after a reboot cannot look
  // the writer up.
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  std::getline(boot, boot_id);
  char ns[64] = {};
  const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
  if (!boot_id.empty() && n > 0)
    id.machine = Fnv1a(boot_id + "/" + std::string(ns, static_cast<size_t>(n))) | 1;
  char state = 0;
  uint64_t start = 0;
  if (ReadStat(CurrentProcessId(), state, start)) id.start = start;
  return id;
}

ProcessLook LookUpProcess(uint64_t pid, uint64_t start) {
  if (pid == 0 || pid > 0x7FFFFFFF) return ProcessLook::kGone;
  char state = 0;
  uint64_t started = 0;
  if (!ReadStat(pid, state, started)) {
    // No such process, unless /proc itself is missing.
    return ::access("/proc/self/stat", R_OK) == 0 ? ProcessLook::kGone : ProcessLook::kUnknown;
  }
  if (state == 'Z' || state == 'X') return ProcessLook::kGone;
  if (start != 0 && started != start) return ProcessLook::kGone;
  return ProcessLook::kSame;
}

}  // namespace gavo::status
