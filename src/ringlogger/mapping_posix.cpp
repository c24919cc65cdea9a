#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ringlogger/mapping.h"

namespace gavo::ringlogger {

namespace {

// MS_ASYNC, like FlushViewOfFile, does not wait for the disk: the shared
// pages are visible to every process at once and survive a crashed writer,
// and writers are never held up by a disk cache flush.
constexpr int kMsyncFlags = MS_ASYNC;

size_t pageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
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
  return v;
}

void View::Flush(size_t offset, size_t length) const {
  if (!data_ || length == 0) return;
  size_t start = offset / pageSize() * pageSize();
  (void)::msync(data_ + start, offset + length - start, kMsyncFlags);
}

void View::Unmap() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace gavo::ringlogger
