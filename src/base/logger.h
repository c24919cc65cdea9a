// The process-wide line logger. Every log line of the system goes through it.
// Its output, prefix and flags can be changed at any time; by default it writes
// to standard error with date and time. Thread-safe: each line reaches the
// output in one WriteLine call, so whole lines never interleave.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace gavo::log {

// Destination of whole log lines. WriteLine may be called from several
// threads at once and must deliver each line whole.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

enum Flag : int {
  kDate = 1,          // 2009/01/23
  kTime = 2,          // 01:23:23
  kMicroseconds = 4,  // 01:23:23.123123 (with kTime)
  kStdFlags = kDate | kTime,
};

// nullptr restores standard error.
void SetOutput(std::shared_ptr<Writer> writer);
void SetPrefix(std::string prefix);
std::string Prefix();
void SetFlags(int flags);
int Flags();

// Writes prefix, date/time as the flags say, then the message; a line feed is
// added when the message does not end in one.
void Print(std::string_view message);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes every line to standard error with one write each.
class StderrWriter : public Writer {
 public:
  void WriteLine(std::string_view line) override;
};

}  // namespace gavo::log
