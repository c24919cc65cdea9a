#include "status/status_file.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/fixed.h"
#include "base/logger.h"

#ifndef _WIN32
#include <sys/stat.h>

#include <cerrno>
#endif

namespace gavo::status {

namespace {

// Every word of the file is accessed as one aligned 8-byte atomic, in place in
// the mapped view: the view starts on a page boundary.
std::atomic_ref<uint64_t> wordRef(uint8_t* view, size_t offset) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(view + offset));
}

// Cut where a character starts, so that a long UTF-8 text stays UTF-8.
void putText(uint8_t* p, size_t field, const std::string& text) {
  size_t n = text.size();
  if (n > field - 1) {
    n = field - 1;
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(p, text.data(), n);
}

std::string getText(const uint8_t* p, size_t field) {
  const uint8_t* end = std::find(p, p + field, uint8_t{0});
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
}

Error notStatus(const std::string& why) { return Error::Msg("not a status file: " + why); }

// The writer stores times since 1970 from the system clock; one outside
// 1970..9999 comes from a corrupt file, and ages or dates made from it would
// overflow.
bool possibleTime(int64_t ms) { return ms >= 0 && ms <= 253402300799999; }

}  // namespace

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string StatusFileName(const std::string& name) { return "status-" + name + ".bin"; }

std::string StatusPath(const std::string& dir, const std::string& name) {
  return JoinPath(dir, StatusFileName(name));
}

Result<std::vector<std::string>> StatusNamesIn(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(fs::path(std::u8string(dir.begin(), dir.end())), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::u8string file = it->path().filename().u8string();
    const std::string base(file.begin(), file.end());
    constexpr std::string_view kLead = "status-", kTail = ".bin";
    if (base.size() > kLead.size() + kTail.size() && base.starts_with(kLead) &&
        base.ends_with(kTail)) {
      names.push_back(base.substr(kLead.size(), base.size() - kLead.size() - kTail.size()));
    }
  }
  if (ec) return Fail(Error::Msg(dir + ": " + ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> Encode(const Snapshot& s) {
  std::vector<uint8_t> out(kHeaderBytes + s.endpoints.size() * kRecordBytes, 0);
  uint8_t* h = out.data();
  EncodeFixed32(h + kMagicOffset, kStatusMagic);
  EncodeFixed32(h + kVersionOffset, kStatusVersion);
  EncodeFixed32(h + kHeaderBytesOffset, kHeaderBytes);
  EncodeFixed32(h + kRecordBytesOffset, kRecordBytes);
  EncodeFixed32(h + kRecordCountOffset, static_cast<uint32_t>(s.endpoints.size()));
  EncodeFixed32(h + kStateOffset, static_cast<uint32_t>(s.state));
  EncodeFixed32(h + kExitCodeOffset, s.exitCode);
  EncodeFixed64(h + kProcessStartOffset, s.processStart);
  EncodeFixed64(h + kMachineOffset, s.machine);
  putText(h + kLastErrorOffset, kLastErrorBytes, s.lastError);
  EncodeFixed64(h + kPidOffset, s.pid);
  EncodeFixed64(h + kStartedOffset, static_cast<uint64_t>(s.startedMs));
  EncodeFixed64(h + kHeartbeatOffset, static_cast<uint64_t>(s.heartbeatMs));
  putText(h + kNameOffset, kNameBytes, s.name);
  putText(h + kProgramVersionOffset, kProgramVersionBytes, s.version);
  for (size_t i = 0; i < s.endpoints.size(); ++i) {
    const EndpointRecord& e = s.endpoints[i];
    uint8_t* r = h + kHeaderBytes + i * kRecordBytes;
    EncodeFixed64(r + kEndpointNumOffset, static_cast<uint64_t>(e.endpointNum));
    putText(r + kTypeOffset, kTypeBytes, e.type);
    putText(r + kListenOffset, kAddressBytes, e.listen);
    putText(r + kNextHopOffset, kAddressBytes, e.nextHop);
    EncodeFixed64(r + kOpenOffset, e.open);
    EncodeFixed64(r + kAcceptedOffset, e.accepted);
    EncodeFixed64(r + kDialFailuresOffset, e.dialFailures);
    EncodeFixed64(r + kBytesToNextHopOffset, e.bytesToNextHop);
    EncodeFixed64(r + kBytesToClientsOffset, e.bytesToClients);
    EncodeFixed64(r + kDroppedOffset, e.dropped);
    EncodeFixed64(r + kLastDialFailureOffset, static_cast<uint64_t>(e.lastDialFailureMs));
    EncodeFixed64(r + kTlsEndsWithoutCloseNotifyOffset, e.tlsEndsWithoutCloseNotify);
    EncodeFixed32(r + kEndpointStateOffset, static_cast<uint32_t>(e.state));
    EncodeFixed64(r + kTlsHandshakeFailuresOffset, e.tlsHandshakeFailures);
    EncodeFixed64(r + kTlsCertificateNotAfterOffset,
                  static_cast<uint64_t>(e.tlsCertificateNotAfterMs));
    putText(r + kLastDialFailureErrorOffset, kLastDialFailureErrorBytes, e.lastDialFailureError);
    putText(r + kStopReasonOffset, kStopReasonBytes, e.stopReason);
  }
  return out;
}

Result<Snapshot> Decode(const uint8_t* d, size_t size) {
  if (size < kFirstHeaderBytes) return Fail(notStatus(std::to_string(size) + " bytes"));
  if (DecodeFixed32(d + kMagicOffset) != kStatusMagic) return Fail(notStatus("no magic value"));
  const uint32_t version = DecodeFixed32(d + kVersionOffset);
  if (version > kStatusVersion) {
    return Fail(Error::Msg("written by a newer version (format " + std::to_string(version) +
                           ", this reader knows up to " + std::to_string(kStatusVersion) + ")"));
  }
  const uint64_t header = DecodeFixed32(d + kHeaderBytesOffset);
  const uint64_t record = DecodeFixed32(d + kRecordBytesOffset);
  const uint64_t count = DecodeFixed32(d + kRecordCountOffset);
  const uint32_t state = DecodeFixed32(d + kStateOffset);
  if (version == 0 || header < kFirstHeaderBytes || record < kFirstRecordBytes || header > size ||
      count > (size - header) / record || state < 1 || state > 4) {
    return Fail(notStatus("impossible header"));
  }
  Snapshot s;
  s.state = static_cast<State>(state);
  s.pid = DecodeFixed64(d + kPidOffset);
  s.startedMs = static_cast<int64_t>(DecodeFixed64(d + kStartedOffset));
  s.heartbeatMs = static_cast<int64_t>(DecodeFixed64(d + kHeartbeatOffset));
  s.name = getText(d + kNameOffset, kNameBytes);
  s.exitCode = DecodeFixed32(d + kExitCodeOffset);
  s.processStart = DecodeFixed64(d + kProcessStartOffset);
  s.machine = DecodeFixed64(d + kMachineOffset);
  s.version = getText(d + kProgramVersionOffset, kProgramVersionBytes);
  if (header >= kHeaderBytes) s.lastError = getText(d + kLastErrorOffset, kLastErrorBytes);
  if (!possibleTime(s.startedMs) || !possibleTime(s.heartbeatMs)) {
    return Fail(notStatus("impossible time"));
  }
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* r = d + header + i * record;
    EndpointRecord e;
    e.endpointNum = static_cast<int64_t>(DecodeFixed64(r + kEndpointNumOffset));
    e.type = getText(r + kTypeOffset, kTypeBytes);
    e.listen = getText(r + kListenOffset, kAddressBytes);
    e.nextHop = getText(r + kNextHopOffset, kAddressBytes);
    e.open = DecodeFixed64(r + kOpenOffset);
    e.accepted = DecodeFixed64(r + kAcceptedOffset);
    e.dialFailures = DecodeFixed64(r + kDialFailuresOffset);
    e.bytesToNextHop = DecodeFixed64(r + kBytesToNextHopOffset);
    e.bytesToClients = DecodeFixed64(r + kBytesToClientsOffset);
    e.dropped = DecodeFixed64(r + kDroppedOffset);
    e.lastDialFailureMs = static_cast<int64_t>(DecodeFixed64(r + kLastDialFailureOffset));
    if (!possibleTime(e.lastDialFailureMs)) return Fail(notStatus("impossible time"));
    e.tlsEndsWithoutCloseNotify = DecodeFixed64(r + kTlsEndsWithoutCloseNotifyOffset);
    // Zero in older records: their writers left these bytes reserved.
    const uint32_t relay_state = DecodeFixed32(r + kEndpointStateOffset);
    e.state = relay_state <= 2 ? static_cast<EndpointState>(relay_state) : EndpointState::kUnknown;
    e.tlsHandshakeFailures = DecodeFixed64(r + kTlsHandshakeFailuresOffset);
    e.tlsCertificateNotAfterMs =
        static_cast<int64_t>(DecodeFixed64(r + kTlsCertificateNotAfterOffset));
    // A date from the next hop's certificate, not our clock: one out of
    // range reads as unknown rather than making the whole file unreadable.
    if (!possibleTime(e.tlsCertificateNotAfterMs)) e.tlsCertificateNotAfterMs = 0;
    if (record >= kRecordBytes) {
      e.lastDialFailureError = getText(r + kLastDialFailureErrorOffset, kLastDialFailureErrorBytes);
      if (e.state == EndpointState::kStopped) {
        e.stopReason = getText(r + kStopReasonOffset, kStopReasonBytes);
      }
    }
    s.endpoints.push_back(std::move(e));
  }
  return s;
}

Result<std::unique_ptr<StatusWriter>> StatusWriter::Open(const std::string& path, size_t records,
                                                         std::chrono::milliseconds patience) {
  std::unique_ptr<StatusWriter> w(new StatusWriter());
  Result<File> file = File::OpenReadWrite(path);
  if (!file) return Fail(file.error());
  w->file_ = std::move(*file);
  if (Error e = w->file_.Lock(patience)) return Fail(e);
  const size_t need = kHeaderBytes + records * kRecordBytes;
  Result<uint64_t> size = w->file_.Size();
  if (!size) return Fail(size.error());
  // Grown only: a reader may hold a view of the whole file as it was.
  if (*size < need) {
    if (Error e = w->file_.SetLength(need)) return Fail(e);
  }
  // A full disk now leaves the file as it is: a page that later finds no
  // block only loses the mapping, which Publish then makes anew if it can.
  (void)w->file_.Reserve(need);
  Result<Mapping> mapping = Mapping::Create(w->file_, true);
  if (!mapping) return Fail(mapping.error());
  w->mapping_ = std::move(*mapping);
  Result<View> view = View::Map(w->mapping_, kFileMapWrite, need);
  if (!view) return Fail(view.error());
  w->view_ = std::move(*view);
  w->records_ = records;
  // Carry on from the count a reader may have seen, so that it notices the
  // new content.
  uint64_t seen = wordRef(w->view_.data(), kSequenceOffset).load(std::memory_order_relaxed);
  w->sequence_ = (seen | 1) + 1;
  return w;
}

// A cut that keeps part of the view's last page raises no fault: the pages
// the writer touches are still there, but a reader sees the short size. Once
// a renewal, the size tells.
void StatusWriter::Publish(const Snapshot& snapshot) {
  if (view_.data() && !unnamed_ && !stillNamed()) reopen();
  if (!store(snapshot) || cutShort()) {
    if (remap()) (void)store(snapshot);
  }
}

bool StatusWriter::cutShort() const {
  if (!view_.data()) return false;
  Result<uint64_t> size = file_.Size();
  return size && *size < view_.size();
}

// Windows refuses to remove or rename over a file that is open without
// delete sharing, as this one is.
bool StatusWriter::stillNamed() const {
#ifdef _WIN32
  return true;
#else
  struct stat held {};
  struct stat named {};
  if (::fstat(static_cast<int>(file_.native()), &held) != 0) return true;
  if (::lstat(file_.path().c_str(), &named) != 0) return errno != ENOENT;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
#endif
}

// The file was removed or renamed over while the service ran (rm, a restore):
// readers find the folder's file, never this one, so that one is taken (made
// when missing) in its place. When that fails, one line says so and the
// writer goes on with the file it has.
void StatusWriter::reopen() {
  const std::string path = file_.path();
  Result<std::unique_ptr<StatusWriter>> fresh = Open(path, records_, std::chrono::milliseconds(0));
  if (!fresh) {
    log::Printf("Status file %s was removed or replaced and cannot be made anew: %s", path.c_str(),
                fresh.error().Message().c_str());
    unnamed_ = true;
    return;
  }
  view_ = std::move((*fresh)->view_);
  mapping_ = std::move((*fresh)->mapping_);
  file_ = std::move((*fresh)->file_);  // gives the lock on the old file back
  sequence_ = (*fresh)->sequence_;
  log::Printf("Status file %s was removed or replaced; it is made anew", path.c_str());
}

// The file was cut short under the view: grown back to what the view covers
// and mapped over it again, or given up (the service goes on without it).
bool StatusWriter::remap() {
  const std::string path = file_.path();
  Error err = file_.SetLength(view_.size());
  if (!err) err = file_.Reserve(view_.size());
  Result<Mapping> mapping = err ? Result<Mapping>(Fail(err)) : Mapping::Create(file_, true);
  if (mapping) err = view_.MapAgain(*mapping);
  if (!mapping || err) {
    log::Printf(
        "Status file %s lost its mapping (file cut short or disk full) and cannot be "
        "made anew, running without it: %s",
        path.c_str(), (mapping ? err : mapping.error()).Message().c_str());
    Close();
    return false;
  }
  mapping_ = std::move(*mapping);
  log::Printf("Status file %s lost its mapping (file cut short or disk full); it is made anew",
              path.c_str());
  return true;
}

bool StatusWriter::store(const Snapshot& snapshot) {
  Snapshot fitted = snapshot;
  if (fitted.endpoints.size() > records_) fitted.endpoints.resize(records_);
  std::vector<uint8_t> image = Encode(fitted);
  uint8_t* view = view_.data();
  if (view == nullptr) return true;  // closed
  auto sequence = wordRef(view, kSequenceOffset);
  sequence.store(sequence_ + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t off = 0; off < image.size(); off += 8) {
    if (off == kSequenceOffset) continue;
    uint64_t word;
    std::memcpy(&word, image.data() + off, 8);
    wordRef(view, off).store(word, std::memory_order_relaxed);
  }
  sequence_ += 2;
  sequence.store(sequence_, std::memory_order_release);
  return !view_.Lost();
}

void StatusWriter::Flush() { view_.Flush(0, view_.size()); }

void StatusWriter::Close() {
  file_.Unlock();
  view_.Unmap();
  mapping_.Close();
  file_.Close();
}

std::vector<uint8_t> StableCopy(const uint8_t* data, size_t size) {
  uint8_t* view = const_cast<uint8_t*>(data);  // only loaded from
  std::vector<uint8_t> copy;
  // A writer that died inside an update leaves the count odd for good: after
  // about a second the last copy is taken as it is (its heartbeat is old, so
  // it reads as not responding).
  for (int attempt = 0;; ++attempt) {
    const uint64_t before = wordRef(view, kSequenceOffset).load(std::memory_order_acquire);
    // Only as far as the header says the records go: the file may be longer
    // (it never shrinks, and anyone who can write the folder can grow it).
    // Sizes that do not fit the file leave the header alone, which Decode
    // then refuses.
    size_t length = size;
    if (size >= kFirstHeaderBytes) {
      uint8_t sizes[16];
      for (size_t k = 0; k < 2; ++k) {
        uint64_t word = wordRef(view, kHeaderBytesOffset + k * 8).load(std::memory_order_relaxed);
        std::memcpy(sizes + k * 8, &word, 8);
      }
      const uint64_t header = DecodeFixed32(sizes);
      const uint64_t record = DecodeFixed32(sizes + kRecordBytesOffset - kHeaderBytesOffset);
      const uint64_t count = DecodeFixed32(sizes + kRecordCountOffset - kHeaderBytesOffset);
      const uint64_t need = header + record * count;
      length = need <= size ? std::clamp<uint64_t>((need + 7) / 8 * 8, kFirstHeaderBytes, size)
                            : kFirstHeaderBytes;
    }
    const size_t words = length / 8;
    copy.resize(words * 8);
    for (size_t i = 0; i < words; ++i) {
      uint64_t word = wordRef(view, i * 8).load(std::memory_order_relaxed);
      std::memcpy(copy.data() + i * 8, &word, 8);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64_t after = wordRef(view, kSequenceOffset).load(std::memory_order_relaxed);
    if ((before == after && before % 2 == 0) || attempt >= 1000) return copy;
    if (attempt < 50) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

Result<Snapshot> ReadStatusFile(const std::string& path) {
  Result<File> file = File::OpenReadOnly(path);
  if (!file) return Fail(file.error());
  Result<uint64_t> size = file->Size();
  if (!size) return Fail(size.error());
  if (*size < kFirstHeaderBytes) {
    return Fail(Error::Wrap(path, notStatus(std::to_string(*size) + " bytes")));
  }
  // Mapping errors do not name the file (a folder in its place fails here).
  Result<Mapping> mapping = Mapping::Create(*file, false);
  if (!mapping) return Fail(Error::Wrap(path, mapping.error()));
  Result<View> view = View::Map(*mapping, kFileMapRead, static_cast<size_t>(*size));
  if (!view) return Fail(Error::Wrap(path, view.error()));
  std::vector<uint8_t> copy = StableCopy(view->data(), view->size());
  // Cut short while copied (rewritten by someone): the copy is partly zeros.
  if (view->Lost()) return Fail(Error::Wrap(path, Error::Msg("cut short while it was read")));
  Result<Snapshot> snapshot = Decode(copy.data(), copy.size());
  if (!snapshot) return Fail(Error::Wrap(path, snapshot.error()));
  // Only this system can say whether the writer still runs.
  if (snapshot->state != State::kStopped && snapshot->machine != 0 &&
      snapshot->machine == CurrentProcessIdentity().machine &&
      LookUpProcess(snapshot->pid, snapshot->processStart) == ProcessLook::kGone) {
    snapshot->processGone = true;
  }
  return snapshot;
}

}  // namespace gavo::status
