// A log writer for tests: keeps every line the process-wide logger delivers,
// from whichever thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace gavo::testutil {

class LogCapture : public log::Writer {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that start with prefix.
  std::vector<std::string> Matching(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace gavo::testutil
