// The dump of an arbitrary "log.bin" of any size. Each input is dumped as the
// whole file; as the start of a file of at least the ring's size that carries
// the magic value, so that short inputs reach the slot decoding; and as the
// start of that file with the magic as the input has it.
//
// A dump that reaches the slots costs milliseconds in this build (it copies
// the whole megabyte ring), so each input reaches them once: the third dump
// is made only when its file differs from the second's. The ring-sized file
// stays from run to run and only the bytes that change are rewritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/fixed.h"
#include "fuzz/fuzz_util.h"
#include "ringlogger/dump.h"
#include "ringlogger/log_format.h"

namespace {

using gavo::ringlogger::kFileBytes;

// Dumps the folder's log.bin; every line printed ends in a line feed, and the
// count of lines never exceeds the ring.
void DumpAndCheck(const std::string& dir) {
  using namespace gavo;
  size_t lines = 0;
  bool whole = true;
  Error err = ringlogger::DumpTo(
      [&](std::string_view s) {
        ++lines;
        whole = whole && !s.empty() && s.back() == '\n';
        return Error();
      },
      dir, true);
  if (!whole || lines > ringlogger::kSlotCount) std::abort();
  if (err && err.Message().empty()) std::abort();
}

// A "log.bin" of at least the ring's size whose content is `head` followed by
// zero bytes. Between runs only the head and what the previous head covered
// are rewritten, and the length is changed in place.
class RingFile {
 public:
  explicit RingFile(const std::string& name) : dir_(gavo::fuzz::ScratchDir() + "/" + name) {
    if (::mkdir(dir_.c_str(), 0700) != 0) std::abort();
    fd_ = ::open((dir_ + "/log.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) std::abort();
  }
  ~RingFile() { ::close(fd_); }
  RingFile(const RingFile&) = delete;
  RingFile& operator=(const RingFile&) = delete;

  void Set(const uint8_t* head, size_t head_size, uint64_t length) {
    if (head_size > kFileBytes || length < kFileBytes) std::abort();
    if (length != length_ && ::ftruncate(fd_, static_cast<off_t>(length)) != 0) std::abort();
    length_ = length;
    PWrite(head, head_size, 0);
    if (written_ > head_size) {
      static const std::vector<uint8_t> zeros(kFileBytes, 0);
      PWrite(zeros.data(), written_ - head_size, head_size);
    }
    written_ = head_size;
  }

  const std::string& dir() const { return dir_; }

 private:
  void PWrite(const uint8_t* p, size_t n, size_t at) {
    while (n != 0) {
      ssize_t k = ::pwrite(fd_, p, n, static_cast<off_t>(at));
      if (k <= 0) std::abort();
      p += k;
      n -= static_cast<size_t>(k);
      at += static_cast<size_t>(k);
    }
  }

  std::string dir_;
  int fd_ = -1;
  uint64_t length_ = 0;
  size_t written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gavo::ringlogger;
  static const std::string dir = gavo::fuzz::ScratchDir();
  static const std::string path = dir + "/log.bin";
  gavo::fuzz::WriteFile(path, data, size);
  DumpAndCheck(dir);

  // The head of the input, at most a ring's worth, with the magic value, in a
  // file of the ring's size or up to 255 bytes longer (the input's last byte).
  static std::vector<uint8_t> head(kFileBytes);
  size_t n = std::max(std::min(size, kFileBytes), sizeof(uint32_t));
  std::memset(head.data(), 0, n);
  std::memcpy(head.data(), data, std::min(size, kFileBytes));
  bool has_magic = gavo::DecodeFixed32(head.data() + kMagicOffset) == kMagic;
  gavo::EncodeFixed32(head.data() + kMagicOffset, kMagic);
  uint64_t length = kFileBytes + (size == 0 ? 0 : data[size - 1]);
  static RingFile ring("ring");
  ring.Set(head.data(), n, length);
  DumpAndCheck(ring.dir());

  // The same file, magic as the input has it, when that differs. (With the
  // magic, the file would be the one just dumped.)
  if (!has_magic) {
    std::memcpy(head.data(), data, std::min(size, sizeof(uint32_t)));
    ring.Set(head.data(), n, length);
    DumpAndCheck(ring.dir());
  }
  return 0;
}
