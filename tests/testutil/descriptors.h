// Descriptor limits for the tests that meet them (Linux only).
#pragma once

#ifdef __linux__
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace gavo::testutil {

// The highest descriptor open in this process.
inline int HighestDescriptor() {
  int highest = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  }
  return highest;
}

// Sets both limits of open descriptors so that exactly `room` more can be
// opened: the limit lies room above the highest open descriptor, and the
// gaps below it are filled with copies of descriptor 0, which stay open.
// For a process of its own (a death test's child): nothing is given back.
inline bool LeaveDescriptors(int room) {
  const int highest = HighestDescriptor();
  const rlimit limit{static_cast<rlim_t>(highest + 1 + room),
                     static_cast<rlim_t>(highest + 1 + room)};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  for (;;) {
    const int fd = fcntl(0, F_DUPFD, 0);
    if (fd < 0) return room == 0;
    if (fd > highest) {
      close(fd);
      return true;
    }
  }
}

}  // namespace gavo::testutil
#endif
