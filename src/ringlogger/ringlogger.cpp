#include "ringlogger/ringlogger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include "base/localtime.h"
#include "base/logger.h"
#include "base/text.h"
#include "ringlogger/log_format.h"

namespace gavo::ringlogger {

namespace {

// Length of the Unicode White_Space character that s starts with, or 0.
size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  uint32_t c = (uint32_t{b(0)} << 16) | (uint32_t{b(1)} << 8) | b(2);
  bool space = c == 0xE19A80 ||                     // U+1680
               (c >= 0xE28080 && c <= 0xE2808A) ||  // U+2000..U+200A
               c == 0xE280A8 || c == 0xE280A9 ||    // U+2028, U+2029
               c == 0xE280AF || c == 0xE2819F ||    // U+202F, U+205F
               c == 0xE38080;                       // U+3000
  return space ? 3 : 0;
}

// Length of the Unicode White_Space character that s ends with, or 0. UTF-8
// is self-synchronising, so matching the last one to three bytes suffices.
size_t spaceAtEnd(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (spaceAtStart(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

// One private copy of the ring, so that the writers are never held up and
// every later step sees one state of it. A slot that a writer rewrites while
// it is copied would show old and new bytes mixed: its time is read before
// and after its text, and the slot is copied as empty (time 0) when the two
// differ or the slot is being rewritten.
std::vector<uint8_t> CopyRing(uint8_t* view) {
  std::vector<uint8_t> copy(kFileBytes, 0);
  EncodeFixed32(copy.data() + kMagicOffset, DecodeFixed32(view + kMagicOffset));
  EncodeFixed32(copy.data() + kNextIndexOffset, NextIndexRef(view).load(std::memory_order_acquire));
  for (size_t slot = 0; slot < kSlotCount; ++slot) {
    uint8_t* out = copy.data() + SlotOffset(slot);
    uint64_t before = TimeRef(view, slot).load(std::memory_order_acquire);
    if (before == 0) continue;
    for (size_t w = 0; w < kLineWords; ++w) {
      EncodeFixed64(out + kTimeBytes + 8 * w,
                    LineWordRef(view, slot, w).load(std::memory_order_relaxed));
    }
    // Keeps the text loads above from moving past the second time load.
    std::atomic_thread_fence(std::memory_order_acquire);
    uint64_t after = TimeRef(view, slot).load(std::memory_order_relaxed);
    if (after != before) {
      std::memset(out + kTimeBytes, 0, kLineBytes);
      continue;
    }
    EncodeFixed64(out, before);
  }
  return copy;
}

}  // namespace

Ringlogger::Ringlogger(std::string tag, Mapping mapping, View view, bool read_only)
    : tag_(std::move(tag)),
      mapping_(std::move(mapping)),
      log_(std::move(view)),
      readOnly_(read_only) {}

Ringlogger::~Ringlogger() { Close(); }

Result<size_t> Ringlogger::Write(std::string_view p) {
  if (readOnly_) return Fail(Error::Msg("short write"));
  // The line's time is taken before its slot is claimed.
  int64_t now = UnixNanosNow();
  if (log_.data() == nullptr) return Fail(Error::Msg("EOF"));
  // The line that met the cut went into memory of this process only: it is
  // stored again once the file is back. A cut that left in place every page
  // the line touched raises no fault: the file's size tells.
  const bool stored = store(p, now);
  if ((!stored || cutShort()) && recover() && !stored) (void)store(p, now);
  return p.size();
}

bool Ringlogger::cutShort() const {
  if (!file_.valid() || gaveUp_.load(std::memory_order_relaxed)) return false;
  Result<uint64_t> size = file_.Size();
  return size && *size < kFileBytes;
}

bool Ringlogger::store(std::string_view p, int64_t now) {
  uint8_t* base = log_.data();
  uint32_t index = NextIndexRef(base).fetch_add(1, std::memory_order_seq_cst);
  size_t slot = SlotOf(index);
  // timeNs 0 tells readers that the slot is being rewritten. The fence keeps
  // the text stores below from being seen before that 0 by a reader that
  // checks the time again after copying the text.
  TimeRef(base, slot).exchange(0, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_release);

  // The line is formed privately, zero-padded, then stored word by word.
  uint64_t words[kLineWords] = {};
  char* line = reinterpret_cast<char*>(words);
  size_t n = 0;
  auto put = [&](std::string_view s) {
    size_t k = std::min(s.size(), kMaxTextBytes - n);
    std::memcpy(line + n, s.data(), k);
    n += k;
  };
  put("[");
  put(tag_);
  put("] ");
  put(trimSpace(p));
  // line[n] is still zero: the terminator.
  for (size_t w = 0; w < kLineWords; ++w) {
    LineWordRef(base, slot, w).store(words[w], std::memory_order_relaxed);
  }
  // The time is published only over the 0 stored above. Finding another
  // time means that a write 2048 lines later claimed this slot while this one
  // was still storing its text, so the two texts may be mixed: the slot is
  // left empty rather than holding a line that nobody wrote.
  uint64_t expected = 0;
  if (!TimeRef(base, slot)
           .compare_exchange_strong(expected, static_cast<uint64_t>(now),
                                    std::memory_order_seq_cst)) {
    TimeRef(base, slot).exchange(0, std::memory_order_seq_cst);
  }

  log_.Flush(kNextIndexOffset, 4);
  log_.Flush(SlotOffset(slot), kSlotBytes);
  return !log_.Lost() || gaveUp_.load(std::memory_order_relaxed);
}

bool Ringlogger::recover() {
  {
    std::lock_guard lock(recoverMu_);
    if (gaveUp_.load()) return false;
    if (!log_.Lost() && !cutShort()) return true;  // another writer was first
    Error err;
    Result<Mapping> mapping = Mapping();
    if (!file_.valid()) {
      err = Error::Msg("no file");
    } else if (++recoveries_ > kMaxRecoveries) {
      // A disk that stays full where blocks cannot be reserved would have
      // every line lose the mapping again.
      err = Error::Msg("lost too often");
    } else if (!(err = file_.SetLength(kFileBytes)) && !(err = file_.Reserve(kFileBytes))) {
      mapping = Mapping::Create(file_, true);
      if (!mapping) {
        err = mapping.error();
      } else {
        err = log_.MapAgain(*mapping);
      }
    }
    if (err) {
      gaveUp_ = true;
      std::fprintf(stderr,
                   "%sRing log %s lost its mapping (file cut short or disk full) and cannot be "
                   "made anew: %s\n",
                   log::Prefix().c_str(), file_.path().c_str(), err.Message().c_str());
      return false;
    }
    mapping_ = std::move(*mapping);
    uint8_t* base = log_.data();
    if (DecodeFixed32(base + kMagicOffset) != kMagic) {
      // Other writers may store meanwhile: word by word, as they do.
      auto word = [base](size_t off) {
        return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + off));
      };
      for (size_t off = kLinesOffset; off < kFileBytes; off += 8) {
        word(off).store(0, std::memory_order_relaxed);
      }
      word(kMagicOffset).store(kMagic, std::memory_order_seq_cst);  // nextIndex 0
      log_.Flush(0, kFileBytes);
    }
  }
  (void)store(log::Prefix() + "Ring log " + file_.path() +
                  " lost its mapping (file cut short or disk full); it is made anew",
              UnixNanosNow());
  return true;
}

WriteToResult Ringlogger::WriteTo(const Sink& out) const {
  if (log_.data() == nullptr) return {0, Error::Msg("EOF")};
  std::vector<uint8_t> copy = CopyRing(log_.data());
  if (log_.Lost()) return {0, Error::Msg("the file was cut short while it was read")};
  uint32_t next = DecodeFixed32(copy.data() + kNextIndexOffset);
  WriteToResult result;
  for (size_t i = 0; i < kSlotCount; ++i) {
    const uint8_t* slot = copy.data() + SlotOffset(SlotOf(next + static_cast<uint32_t>(i)));
    int64_t time_ns = static_cast<int64_t>(DecodeFixed64(slot));
    if (time_ns == 0) continue;
    const uint8_t* text = slot + kTimeBytes;
    const void* end = std::memchr(text, 0, kLineBytes);
    if (end == nullptr || end == text) continue;
    size_t len = static_cast<size_t>(static_cast<const uint8_t*>(end) - text);

    CivilTime t = ToLocalTime(time_ns);
    std::string out_line = Sprintf("%04d-%02d-%02d %02d:%02d:%02d.%06d: ", t.year, t.month, t.day,
                                   t.hour, t.minute, t.second, static_cast<int>(t.nanos / 1000));
    out_line.append(reinterpret_cast<const char*>(text), len);
    out_line += '\n';
    if (Error err = out(out_line)) {
      result.error = std::move(err);
      return result;
    }
    result.written += out_line.size();
  }
  return result;
}

WriteToResult Ringlogger::WriteTo(std::FILE* out) const { return WriteTo(FileSink(out)); }

WriteToResult Ringlogger::WriteTo(std::ostream& out) const { return WriteTo(StreamSink(out)); }

Error Ringlogger::Close() {
  file_.Close();
  log_.Unmap();
  mapping_.Close();
  return {};
}

bool Ringlogger::Initialised() const {
  return log_.data() != nullptr && DecodeFixed32(log_.data() + kMagicOffset) == kMagic;
}

void Ringlogger::WriteLine(std::string_view line) { (void)Write(line); }

Sink FileSink(std::FILE* out) {
  return [out](std::string_view s) -> Error {
    if (std::fwrite(s.data(), 1, s.size(), out) != s.size()) {
      return Error::Posix(errno ? errno : EIO, "write");
    }
    return {};
  };
}

Sink StreamSink(std::ostream& out) {
  return [&out](std::string_view s) -> Error {
    if (!out.write(s.data(), static_cast<std::streamsize>(s.size()))) {
      return Error::Msg("write: output stream failed");
    }
    return {};
  };
}

Result<std::shared_ptr<Ringlogger>> newRingloggerFromMappingHandle(Mapping mapping, std::string tag,
                                                                   uint32_t access) {
  Result<View> view = View::Map(mapping, access, kFileBytes);
  if (!view) return Fail(view.error());
  bool writable = (access & kFileMapWrite) != 0;
  if (writable && DecodeFixed32(view->data() + kMagicOffset) != kMagic) {
    std::memset(view->data(), 0, kFileBytes);
    EncodeFixed32(view->data() + kMagicOffset, kMagic);
    view->Flush(0, kFileBytes);
  }
  return std::shared_ptr<Ringlogger>(
      new Ringlogger(std::move(tag), std::move(mapping), std::move(*view), !writable));
}

Result<std::shared_ptr<Ringlogger>> NewRinglogger(const std::string& path, std::string tag) {
  Result<File> file = File::OpenReadWrite(path);
  if (!file) return Fail(file.error());
  Result<uint64_t> size = file->Size();
  if (!size) return Fail(Error::Wrap("truncate " + path, size.error()));
  // Only when it differs: Windows refuses to cut a file that is mapped, and
  // another process may have it mapped at the right length already.
  if (*size != kFileBytes) {
    if (Error err = file->SetLength(kFileBytes)) return Fail(err);
  }
  // A full disk now leaves the file as it is: a page that later finds no
  // block only loses the mapping, which Write then makes anew if it can.
  (void)file->Reserve(kFileBytes);
  Result<Mapping> mapping = Mapping::Create(*file, true);
  if (!mapping) return Fail(mapping.error());
  Result<std::shared_ptr<Ringlogger>> logger =
      newRingloggerFromMappingHandle(std::move(*mapping), std::move(tag), kFileMapWrite);
  if (!logger) return Fail(logger.error());
  (*logger)->file_ = std::move(*file);
  return logger;
}

}  // namespace gavo::ringlogger
