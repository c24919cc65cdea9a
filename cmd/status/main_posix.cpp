// gavozum-status for Linux: the report on standard output, a usage or read
// error on standard error.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "status/report.h"

int main(int argc, char** argv) {
  auto write = [](std::FILE* f) {
    return [f](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), f);
      std::fflush(f);
    };
  };
  return gavo::status::RunStatus(
      std::vector<std::string>(argv, argv + argc), write(stdout), write(stderr), [](double s) {
        std::this_thread::sleep_for(std::chrono::duration<double>(s));
      });
}
