// The per-platform seam of the ring log: an open file, a mapping object over
// it and a mapped view, each owned and released by its destructor. Files are
// opened with read and write sharing, so that a dump in another process can
// read while a service writes. Windows: CreateFile, CreateFileMapping,
// MapViewOfFile, FlushViewOfFile. Linux: open, ftruncate, mmap(MAP_SHARED),
// msync. Nothing here knows the file's layout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gavo {

// View access rights, valued as the Windows constants FILE_MAP_WRITE and
// FILE_MAP_READ.
inline constexpr uint32_t kFileMapWrite = 2;
inline constexpr uint32_t kFileMapRead = 4;

// dir joined with name by the platform's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

class File {
 public:
  File() = default;
  ~File() { Close(); }
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Opens path for reading and writing, creating it when missing and keeping
  // its contents otherwise. Error text: "open <path>: <system text>".
  static Result<File> OpenReadWrite(const std::string& path);
  // Opens an existing file for reading only. Same error text.
  static Result<File> OpenReadOnly(const std::string& path);

  Result<uint64_t> Size() const;
  // Cuts or zero-extends the file. Error text: "truncate <path>: <system text>".
  Error SetLength(uint64_t length);
  // Gives the first length bytes their disk blocks now, so that a full disk
  // fails here rather than at a first write into a mapped page. Windows
  // allocates when a file is extended, so there this does nothing. Error text:
  // "reserve <path>: <system text>"; a file system that cannot reserve is no
  // error.
  Error Reserve(uint64_t length);
  // Takes this process's exclusive claim on the file without waiting, held
  // until the file is closed (or the process ends): a second writer is
  // refused with "lock <path>: file is in use by another process". Readers
  // are not held up; the claim covers no byte they read or map.
  Error TryLock();
  // TryLock, tried again while another holder has the claim, for up to
  // patience: a holder that has just ended may keep it a little longer (on
  // Linux its mapped view keeps the file open while the kernel tears the
  // process down; Windows frees a dead process's locks when it gets to it).
  Error Lock(std::chrono::milliseconds patience);
  // Gives the claim back at once, before the file is closed. Idempotent.
  void Unlock();
  // Idempotent; failures are ignored.
  void Close();

  bool valid() const { return handle_ != kInvalid; }
  intptr_t native() const { return handle_; }
  const std::string& path() const { return path_; }

 private:
  static constexpr intptr_t kInvalid = -1;  // INVALID_HANDLE_VALUE, or no descriptor
  // One attempt; held tells that another holder has the claim.
  Error lockOnce(bool& held);
  intptr_t handle_ = kInvalid;
  std::string path_;
  bool locked_ = false;
};

// A mapping object covering the whole file as it is when created (Windows: a
// file-mapping handle; Linux: a duplicate of the file's descriptor, which is
// all that mmap needs).
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { Close(); }
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;

  // writable: PAGE_READWRITE, else PAGE_READONLY. An empty file cannot be
  // mapped and fails here with the system's error.
  static Result<Mapping> Create(const File& file, bool writable);

  uint64_t size() const { return size_; }
  void Close();
  bool valid() const { return handle_ != kInvalid; }

 private:
  friend class View;
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
  uint64_t size_ = 0;
};

// A mapped view of the first `length` bytes of a mapping.
//
// Linux: a file cut short under a view would end the process with SIGBUS at
// the next touch of a page past its new end (so would a full disk at the
// first write into a page that has no block yet). Every view is registered
// with a process-wide SIGBUS handler that, for a fault inside a view, puts
// zero pages of memory in the file's place over the whole view and marks it
// lost, so that the access completes harmlessly; any other SIGBUS goes on to
// the handler that was there before. Code that reads or writes a view checks
// Lost() afterwards. Windows refuses to cut a file that has a view, so a view
// there is never lost.
class View {
 public:
  View() = default;
  ~View() { Unmap(); }
  View(View&& other) noexcept;
  View& operator=(View&& other) noexcept;

  // access is kFileMapWrite or kFileMapRead. Fails when the mapping is shorter
  // than length, so that no access can reach past the end of the file.
  static Result<View> Map(const Mapping& mapping, uint32_t access, size_t length);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Pushes the pages that hold [offset, offset + length) towards the disk.
  // Failures are ignored: the bytes are in the shared mapping already.
  void Flush(size_t offset, size_t length) const;
  // Idempotent.
  void Unmap();

  // True once the file was found shorter than the view: since then the view
  // holds memory of this process only, zeros and what was written after.
  // Thread-safe; a relaxed load.
  bool Lost() const;
  // Maps mapping (of the same file, at least as long as the view) over the
  // same addresses again, so that every user of data() reaches the file once
  // more, and clears Lost(). Users that write meanwhile reach either.
  Error MapAgain(const Mapping& mapping);

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int guard_ = -1;  // the handler's entry for this view, or none
  uint32_t access_ = 0;
};

}  // namespace gavo
