// Helpers shared by the fuzz targets: a private scratch folder that lives as
// long as the process, and whole-file writes into it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace gavo::fuzz {

// A folder of this process's own, on a memory file system when there is one
// (the targets write a file on every run), removed when the process ends.
inline const std::string& ScratchDir() {
  struct Scratch {
    std::string dir;
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static const Scratch scratch = [] {
    namespace fs = std::filesystem;
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("gavo-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return Scratch{d.string()};
  }();
  return scratch.dir;
}

// Replaces the file's content with the bytes; aborts when it cannot, which is
// the harness's fault, not the code's under test.
inline void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

}  // namespace gavo::fuzz
