// The ring log: a fixed ring of 2048 lines in the memory-mapped file
// "log.bin" (layout in log_format.h). Writers in any number of threads and
// processes claim slots through an atomic counter inside the file and never
// take a lock; a reader in another process maps the same file read-only and
// turns it into text, oldest line first.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "base/mapping.h"

namespace gavo::ringlogger {

// Where WriteTo puts its text: takes the whole chunk, or says why not.
using Sink = std::function<Error(std::string_view)>;

// Sinks over a C stream (open it in binary mode on Windows to keep "\n") and
// over a C++ stream. The stream must outlive the sink.
Sink FileSink(std::FILE* out);
Sink StreamSink(std::ostream& out);

// What WriteTo did: the bytes written, and the error that stopped it (none
// after a complete dump). Both are meaningful at once.
struct WriteToResult {
  uint64_t written = 0;
  Error error;
};

class Ringlogger : public log::Writer {
 public:
  ~Ringlogger() override;  // Close()
  Ringlogger(const Ringlogger&) = delete;
  Ringlogger& operator=(const Ringlogger&) = delete;

  // Stores one line: "[tag] " and p without its leading and trailing Unicode
  // white space, cut to 511 bytes, in the next slot with the current time.
  // Returns p.size() however much was stored. A read-only ring log gives
  // "short write", a closed one "EOF". Takes no lock; the only file calls are
  // two flushes, whose failures are ignored, and a look at the file's size. A
  // file cut short under the mapping (View::Lost, or a size short of the
  // ring) is made whole again and mapped anew, once a line says
  // so; when that fails, one line on standard error says so and the lines go
  // nowhere from then on.
  // Thread-safe, and safe against writers in other processes.
  Result<size_t> Write(std::string_view p);

  // Writes every stored line to out, oldest first, as
  // "YYYY-MM-DD HH:MM:SS.ffffff: text\n" in local time (microseconds cut, never
  // rounded), the text ending at its first zero byte. Works on a private copy
  // of the whole ring. Empty and half-written slots are skipped. Stops at the
  // first refused write and returns the bytes written until then with that
  // error. After Close: 0 and "EOF". A file cut short while it is copied
  // writes nothing and gives "the file was cut short while it was read".
  WriteToResult WriteTo(const Sink& out) const;
  WriteToResult WriteTo(std::FILE* out) const;
  WriteToResult WriteTo(std::ostream& out) const;

  // Releases the file, the view and the mapping. Always succeeds; a second
  // call does nothing.
  // REQUIRES: no Write or WriteTo of this object runs concurrently.
  Error Close();

  // True while the view begins with the magic value (a writer stores it when
  // it opens the file).
  bool Initialised() const;

  // log::Writer: the process-wide logger hands over one whole line per call.
  void WriteLine(std::string_view line) override;

 private:
  Ringlogger(std::string tag, Mapping mapping, View view, bool read_only);

  friend Result<std::shared_ptr<Ringlogger>> NewRinglogger(const std::string& path,
                                                           std::string tag);
  friend Result<std::shared_ptr<Ringlogger>> newRingloggerFromMappingHandle(Mapping mapping,
                                                                            std::string tag,
                                                                            uint32_t access);

  // Stores one line; false when the view was found lost meanwhile.
  bool store(std::string_view p, int64_t now);
  // After the file was cut short under the view: makes it whole again and
  // maps it over the view, or gives up for good. True when the view reaches
  // the file again.
  bool recover();
  // The file is shorter than the ring (a cut that raised no fault).
  bool cutShort() const;

  const std::string tag_;
  File file_;  // absent in the dump, which owns its file itself
  Mapping mapping_;
  View log_;  // the mapped logMem; absent after Close
  const bool readOnly_;
  std::mutex recoverMu_;
  std::atomic<bool> gaveUp_{false};  // the file could not be made anew
  static constexpr int kMaxRecoveries = 100;
  int recoveries_ = 0;  // recoverMu_ held
};

// Opens (creating when missing) the ring log file at path for writing: the
// file is cut or zero-extended to 1064968 bytes and mapped; a file without
// the magic value is cleared and given it, one with it is continued.
// Errors: "open <path>: ...", "truncate <path>: ...", or the mapping's error;
// nothing stays open after a failure.
Result<std::shared_ptr<Ringlogger>> NewRinglogger(const std::string& path, std::string tag);

// Maps the whole ring log through mapping (taken over: released on failure
// too) with access kFileMapWrite or kFileMapRead. A writable view without the
// magic value is cleared, given the magic and flushed. The result is
// read-only exactly when access lacks kFileMapWrite.
Result<std::shared_ptr<Ringlogger>> newRingloggerFromMappingHandle(Mapping mapping, std::string tag,
                                                                   uint32_t access);

}  // namespace gavo::ringlogger
