// Helpers shared by the ring log tests: a temporary folder, whole-file reads
// and writes, and a hand-built image of "log.bin".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ringlogger/log_format.h"

namespace gavo::ringlogger::testutil {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ =
        fs::temp_directory_path() / ("gavo-ring-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A "log.bin" image built byte by byte, independent of the writer's code.
class Image {
 public:
  Image() : bytes_(kFileBytes, 0) { SetU32(0, kMagic); }
  void SetU32(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[off + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void SetNextIndex(uint32_t v) { SetU32(4, v); }
  // Stores time and raw text bytes (no terminator is added).
  void SetSlot(size_t slot, int64_t time_ns, const std::string& text) {
    size_t off = 8 + 520 * slot;
    for (int i = 0; i < 8; ++i) {
      bytes_[off + i] = static_cast<uint8_t>(static_cast<uint64_t>(time_ns) >> (8 * i));
    }
    std::fill(bytes_.begin() + off + 8, bytes_.begin() + off + 520, 0);
    std::copy(text.begin(), text.end(), bytes_.begin() + off + 8);
  }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

inline uint32_t NextIndexOf(const std::vector<uint8_t>& b) { return DecodeFixed32(&b[4]); }
inline int64_t TimeOf(const std::vector<uint8_t>& b, size_t slot) {
  return static_cast<int64_t>(DecodeFixed64(&b[SlotOffset(slot)]));
}
// The 512 text bytes of a slot.
inline std::string LineBytesOf(const std::vector<uint8_t>& b, size_t slot) {
  const char* p = reinterpret_cast<const char*>(&b[SlotOffset(slot) + 8]);
  return std::string(p, 512);
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text after "YYYY-MM-DD HH:MM:SS.ffffff: " (28 bytes).
inline std::string TextOf(const std::string& dumped_line) {
  return dumped_line.size() >= 28 ? dumped_line.substr(28) : std::string();
}

}  // namespace gavo::ringlogger::testutil
