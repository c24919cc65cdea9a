/*
 * Builds each log line from shared settings and hands it to the current writer. Setters take the
 * lock exclusively, readers share it. Print copies what it needs under the lock and writes after
 * releasing it, so a slow writer does not hold up a settings change. Printf formats its message
 * first, then goes through Print.
 */
#include "base/logger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "base/localtime.h"
#include "base/text.h"

namespace gavo::log {

namespace {

struct State {
  std::shared_mutex mu;  // guards the settings below, not the writes
  std::shared_ptr<Writer> writer = std::make_shared<StderrWriter>();
  std::string prefix;
  int flags = kStdFlags;
};

State& state() {
  static State* s = new State();  // never destroyed: logging works during exit
  return *s;
}

}  // namespace

void StderrWriter::WriteLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetOutput(std::shared_ptr<Writer> writer) {
  // Replaced here so that Print can call the writer without a null test.
  if (!writer) writer = std::make_shared<StderrWriter>();
  std::unique_lock lock(state().mu);
  state().writer = std::move(writer);
}

void SetPrefix(std::string prefix) {
  std::unique_lock lock(state().mu);
  state().prefix = std::move(prefix);
}

std::string Prefix() {
  std::shared_lock lock(state().mu);
  return state().prefix;
}

void SetFlags(int flags) {
  std::unique_lock lock(state().mu);
  state().flags = flags;
}

int Flags() {
  std::shared_lock lock(state().mu);
  return state().flags;
}

void Print(std::string_view message) {
  // This copy keeps the writer alive if SetOutput replaces it before WriteLine runs.
  std::shared_ptr<Writer> writer;
  std::string line;
  {
    std::shared_lock lock(state().mu);
    writer = state().writer;
    line = state().prefix;
    int flags = state().flags;
    if (flags & (kDate | kTime | kMicroseconds)) {
      CivilTime t = ToLocalTime(UnixNanosNow());
      if (flags & kDate) line += Sprintf("%04d/%02d/%02d ", t.year, t.month, t.day);
      if (flags & (kTime | kMicroseconds)) {
        line += Sprintf("%02d:%02d:%02d", t.hour, t.minute, t.second);
        // Cut, not rounded: 123456789 ns gives .123456.
        if (flags & kMicroseconds) line += Sprintf(".%06d", static_cast<int>(t.nanos / 1000));
        line += ' ';
      }
    }
  }
  line += message;
  // The empty test must come first, since back() needs at least one character.
  if (line.empty() || line.back() != '\n') line += '\n';
  writer->WriteLine(line);
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VSprintf(format, args);
  va_end(args);
  Print(message);
}

}  // namespace gavo::log
