/*
 * Starts the same executable with CreateProcessW and holds its process handle until the destructor
 * closes it. Parameters are set in this process's own environment and remain there after the
 * start. Running polls with a zero timeout and leaves storing the exit code to Wait, which sets
 * done_.
 */
#include <windows.h>

#include <utility>

#include "base/text.h"
#include "child_process.h"

namespace gavo::ringlogger::testutil {

Result<ChildProcess> ChildProcess::StartSelf(const std::string& test, const Env& env) {
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // A result of MAX_PATH means the path was cut.
  if (n == 0 || n == MAX_PATH) return Fail(Error::Windows(GetLastError()));
  // The child inherits this process's environment block.
  for (const auto& [k, v] : env) {
    SetEnvironmentVariableW(Utf8ToWide(k).c_str(), Utf8ToWide(v).c_str());
  }
  // CreateProcessW may write to its command line, hence a mutable string; the quotes keep a path
  // with spaces in one argument.
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=" + Utf8ToWide(test) +
                     L" --gtest_also_run_disabled_tests";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return Fail(Error::Windows(GetLastError()));
  }
  CloseHandle(pi.hThread);
  ChildProcess child;
  child.handle_ = reinterpret_cast<intptr_t>(pi.hProcess);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), exit_code_(other.exit_code_), done_(other.done_) {}

ChildProcess::~ChildProcess() {
  if (handle_ == -1) return;
  if (Running()) {
    Kill();
    Wait();
  }
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ChildProcess::Running() {
  if (done_) return false;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT) return true;
  return Wait(), false;
}

int ChildProcess::Wait() {
  if (!done_) {
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    exit_code_ = GetExitCodeProcess(h, &code) ? static_cast<int>(code) : -1;
    done_ = true;
  }
  return exit_code_;
}

void ChildProcess::Kill() {
  // 137 is 128 + 9, what the POSIX build reports after SIGKILL.
  if (!done_) TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
}

std::string ChildParam(const char* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(Utf8ToWide(name).c_str(), buf, 1024);
  // On success n excludes the terminator, otherwise it is the size needed: 1023 characters fit,
  // longer values read as empty.
  return n > 0 && n < 1024 ? WideToUtf8(std::wstring(buf, n)) : "";
}

}  // namespace gavo::ringlogger::testutil
