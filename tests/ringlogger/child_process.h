// Starts this test program again as a separate process that runs one chosen
// (disabled) test, with extra environment variables as its parameters: fork
// is not available on Windows, and re-running the same binary works alike on
// both builds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace gavo::ringlogger::testutil {

class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Runs `--gtest_filter=<test> --gtest_also_run_disabled_tests`.
  static Result<ChildProcess> StartSelf(const std::string& test, const Env& env);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();  // kills and reaps a child that still runs

  bool Running();
  // Exit code; 128 + signal number after a signal.
  int Wait();
  void Kill();

 private:
  ChildProcess() = default;
  intptr_t handle_ = -1;
  int exit_code_ = -1;
  bool done_ = false;
};

// Reads a parameter that the parent passed.
std::string ChildParam(const char* name);

}  // namespace gavo::ringlogger::testutil
