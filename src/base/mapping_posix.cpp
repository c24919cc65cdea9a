#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/mapping.h"

namespace gavo {

namespace {

// MS_ASYNC, like FlushViewOfFile, does not wait for the disk: the shared
// pages are visible to every process at once and survive a crashed writer,
// and writers are never held up by a disk cache flush.
constexpr int kMsyncFlags = MS_ASYNC;

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// The views the SIGBUS handler may take over. The handler reads the table
// without a lock: an entry is filled before its start is published and its
// start is cleared before the view is unmapped.
struct Guarded {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> start{0};
  std::atomic<size_t> length{0};
  std::atomic<int> prot{0};
  std::atomic<bool> lost{false};
};
constexpr int kGuardedViews = 64;  // a view beyond these goes unguarded
Guarded guarded[kGuardedViews];
struct sigaction previousBus;
std::once_flag busHandlerInstalled;

void onBus(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (Guarded& g : guarded) {
    const uintptr_t start = g.start.load(std::memory_order_acquire);
    const size_t length = g.length.load(std::memory_order_relaxed);
    if (start == 0 || at - start >= length) continue;
    const int saved = errno;
    // Anonymous zero pages over the whole view: the faulting access runs
    // again on them when the handler returns, and so does every later one.
    void* p = ::mmap(reinterpret_cast<void*>(start), length, g.prot.load(std::memory_order_relaxed),
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    if (p == MAP_FAILED) break;
    g.lost.store(true, std::memory_order_release);
    return;
  }
  // Not ours: whatever would have happened without this handler.
  if (previousBus.sa_flags & SA_SIGINFO) {
    previousBus.sa_sigaction(sig, info, context);
  } else if (previousBus.sa_handler != SIG_DFL && previousBus.sa_handler != SIG_IGN) {
    previousBus.sa_handler(sig);
  } else if (previousBus.sa_handler == SIG_IGN && info->si_code <= 0) {
    // A sent signal that was ignored; a fault cannot be ignored, and ends the
    // process as below.
  } else {
    // The default action: a fault comes back as the access runs again; a
    // signal that someone sent is sent again.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGBUS, &dfl, nullptr);
    if (info->si_code <= 0) ::raise(SIGBUS);
  }
}

void installBusHandler() {
  std::call_once(busHandlerInstalled, [] {
    struct sigaction action {};
    action.sa_sigaction = onBus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previousBus);
  });
}

int guardView(uint8_t* data, size_t length, int prot) {
  installBusHandler();
  for (int i = 0; i < kGuardedViews; ++i) {
    Guarded& g = guarded[i];
    bool expected = false;
    if (!g.used.compare_exchange_strong(expected, true)) continue;
    g.length.store(length, std::memory_order_relaxed);
    g.prot.store(prot, std::memory_order_relaxed);
    g.lost.store(false, std::memory_order_relaxed);
    g.start.store(reinterpret_cast<uintptr_t>(data), std::memory_order_release);
    return i;
  }
  return -1;
}

void unguardView(int i) {
  if (i < 0) return;
  guarded[i].start.store(0, std::memory_order_release);
  guarded[i].used.store(false, std::memory_order_release);
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// As on Windows: a link named "log.bin" would have the service resize and
// clear whatever it leads to, so a symbolic link is not followed and a file
// with a second name is refused before a byte changes.
Result<File> File::OpenReadWrite(const std::string& path) {
  File file;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Posix(errno, "open " + path));
  file.handle_ = fd;
  file.path_ = path;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::Posix(errno, "open " + path));
  if (st.st_nlink > 1) {
    return Fail(Error::Wrap("open " + path, Error::Msg("file has more than one link")));
  }
  return file;
}

// Non-blocking: a FIFO under the file's name would otherwise hold the open
// until some writer came; it now opens at once and reads as empty.
Result<File> File::OpenReadOnly(const std::string& path) {
  File file;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Posix(errno, "open " + path));
  file.handle_ = fd;
  file.path_ = path;
  return file;
}

Result<uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    return Fail(Error::Posix(errno, "stat " + path_));
  return static_cast<uint64_t>(st.st_size);
}

Error File::SetLength(uint64_t length) {
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length)) != 0) {
    return Error::Posix(errno, "truncate " + path_);
  }
  return {};
}

// fallocate itself, not posix_fallocate: where the file system cannot
// reserve, the library would write zero bytes into the file in its place, over
// what another writer of the shared ring may have stored there meanwhile.
Error File::Reserve(uint64_t length) {
  if (::fallocate(static_cast<int>(handle_), 0, 0, static_cast<off_t>(length)) == 0) return {};
  if (errno == EOPNOTSUPP || errno == ENOSYS) return {};
  return Error::Posix(errno, "reserve " + path_);
}

Error File::lockOnce(bool& held) {
  held = false;
  if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) {
    locked_ = true;
    return {};
  }
  if (errno == EWOULDBLOCK) {
    held = true;
    return Error::Wrap("lock " + path_, Error::Msg("file is in use by another process"));
  }
  return Error::Posix(errno, "lock " + path_);
}

// The claim belongs to the open file, which a mapped view keeps alive after
// the descriptors are closed, and after the process has ended for as long as
// the kernel takes to tear its memory down: only an explicit unlock gives it
// back at once.
void File::Unlock() {
  if (locked_ && handle_ != kInvalid) (void)::flock(static_cast<int>(handle_), LOCK_UN);
  locked_ = false;
}

void File::Close() {
  Unlock();
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

Result<Mapping> Mapping::Create(const File& file, bool /*writable*/) {
  Result<uint64_t> size = file.Size();
  if (!size) return Fail(size.error());
  // Windows refuses to map an empty file; so do we, with the same meaning.
  if (*size == 0) return Fail(Error::Posix(EINVAL, "mmap " + file.path()));
  int fd = ::fcntl(static_cast<int>(file.native()), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Posix(errno, "dup " + file.path()));
  Mapping m;
  m.handle_ = fd;
  m.size_ = *size;
  return m;
}

void Mapping::Close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
  size_ = 0;
}

Result<View> View::Map(const Mapping& mapping, uint32_t access, size_t length) {
  // Pages past the end of the file would fault on first touch.
  if (!mapping.valid() || length == 0 || length > mapping.size()) {
    return Fail(Error::Msg("mapping is shorter than the view"));
  }
  int prot = PROT_READ | ((access & kFileMapWrite) ? PROT_WRITE : 0);
  void* p = ::mmap(nullptr, length, prot, MAP_SHARED, static_cast<int>(mapping.handle_), 0);
  if (p == MAP_FAILED) return Fail(Error::Posix(errno, "mmap"));
  View v;
  v.data_ = static_cast<uint8_t*>(p);
  v.size_ = length;
  v.access_ = access;
  v.guard_ = guardView(v.data_, length, prot);
  return v;
}

void View::Flush(size_t offset, size_t length) const {
  if (!data_ || length == 0) return;
  size_t start = offset / pageSize() * pageSize();
  (void)::msync(data_ + start, offset + length - start, kMsyncFlags);
}

void View::Unmap() {
  unguardView(guard_);
  guard_ = -1;
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

bool View::Lost() const {
  return guard_ >= 0 && guarded[guard_].lost.load(std::memory_order_relaxed);
}

Error View::MapAgain(const Mapping& mapping) {
  if (!data_ || !mapping.valid() || mapping.size() < size_) {
    return Error::Msg("mapping is shorter than the view");
  }
  // Cleared first: a fault on the new pages that comes in between marks the
  // view lost again rather than being forgotten.
  if (guard_ >= 0) guarded[guard_].lost.store(false, std::memory_order_release);
  int prot = PROT_READ | ((access_ & kFileMapWrite) ? PROT_WRITE : 0);
  void* p =
      ::mmap(data_, size_, prot, MAP_SHARED | MAP_FIXED, static_cast<int>(mapping.handle_), 0);
  if (p == MAP_FAILED) {
    Error err = Error::Posix(errno, "mmap");
    // A failed MAP_FIXED may have taken the old pages away: zero pages keep
    // the addresses usable.
    (void)::mmap(data_, size_, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (guard_ >= 0) guarded[guard_].lost.store(true, std::memory_order_release);
    return err;
  }
  return {};
}

}  // namespace gavo
