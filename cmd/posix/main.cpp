// Entry point of the Linux build: the same command forms as on Windows, with
// message-box texts on standard error.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cmd/actions.h"

namespace {

// A process started with descriptor 0, 1 or 2 closed would hand that number
// to the first file it opens, and whatever is meant for standard error (the
// status lines) would then be written into that file: the ring log.
// Closed ones are given to /dev/null. False when that cannot be done.
bool OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so this one is the lowest free.
    int opened = open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened != fd) {
      if (opened >= 0) close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing may be opened before this: not even by a static initialiser of
  // ours (none opens a file).
  if (!OpenStandardDescriptors()) return gavo::cmd::kExitFailure;
  // A status line written to a pipe whose reader has gone must not end the
  // service: the write fails with EPIPE instead, and is dropped. Sockets do
  // not depend on this; every send of the relays passes MSG_NOSIGNAL.
  signal(SIGPIPE, SIG_IGN);
  return gavo::cmd::RunCommandLine(std::vector<std::string>(argv, argv + argc),
                                   gavo::cmd::ProductActions());
}
