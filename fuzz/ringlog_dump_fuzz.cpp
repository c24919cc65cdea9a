// The dump of an arbitrary "log.bin" of any size. Each input is dumped three
// times: as the whole file; as the start of a file of the ring's full size
// that carries the magic value, so that short inputs reach the slot decoding;
// and as the start of a longer file, magic as the input has it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "ringlogger/dump.h"
#include "ringlogger/log_format.h"

namespace {

// Dumps the folder's log.bin; every line printed ends in a line feed, and the
// count of lines never exceeds the ring.
void DumpAndCheck(const std::string& dir) {
  using namespace gavo;
  size_t lines = 0, bytes = 0;
  bool whole = true;
  Error err = ringlogger::DumpTo(
      [&](std::string_view s) {
        ++lines;
        bytes += s.size();
        whole = whole && !s.empty() && s.back() == '\n';
        return Error();
      },
      dir, true);
  if (!whole || lines > ringlogger::kSlotCount) std::abort();
  if (err && err.Message().empty()) std::abort();
  (void)bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gavo::ringlogger;
  static const std::string dir = gavo::fuzz::ScratchDir();
  static const std::string path = dir + "/log.bin";
  gavo::fuzz::WriteFile(path, data, size);
  DumpAndCheck(dir);

  static std::vector<uint8_t> full(kFileBytes);
  std::memset(full.data(), 0, full.size());
  std::memcpy(full.data(), data, std::min(size, full.size()));
  EncodeFixed32(full.data() + kMagicOffset, kMagic);
  gavo::fuzz::WriteFile(path, full.data(), full.size());
  DumpAndCheck(dir);

  std::memcpy(full.data(), data, std::min(size, sizeof(uint32_t)));
  full.resize(kFileBytes + 1 + (size == 0 ? 0 : data[size - 1]));
  gavo::fuzz::WriteFile(path, full.data(), full.size());
  DumpAndCheck(dir);
  full.resize(kFileBytes);
  return 0;
}
