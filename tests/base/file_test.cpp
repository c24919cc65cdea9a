#include "base/file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace gavo {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gavo_file_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return Path(name);
  }

  fs::path dir_;
};

// Only a regular file is read, and only up to the limit. Anything else is
// refused at once: a folder (which used to be read until the stream threw),
// a FIFO without a writer (which blocked the open), an endless device (which
// filled memory).
TEST_F(FileTest, ReadsRegularFilesUpToTheLimitOnly) {
  std::string ten = Write("ten.txt", "0123456789");
  auto whole = ReadWholeFile(ten, 10);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(*whole, "0123456789");

  struct Case {
    std::string path;
    uint64_t limit;
    std::string message_start;
  };
  std::vector<Case> cases = {
      {ten, 9, "read " + ten + ": the file is longer than 9 bytes"},
#ifndef _WIN32
      {dir_.string(), kMaxReadFileBytes, "read " + dir_.string() + ": "},
      {Path("fifo"), kMaxReadFileBytes, "read " + Path("fifo") + ": not a regular file"},
      {"/dev/zero", kMaxReadFileBytes, "read /dev/zero: not a regular file"},
#else
      {dir_.string(), kMaxReadFileBytes, "open " + dir_.string() + ": "},
      {"NUL", kMaxReadFileBytes, "read NUL: not a regular file"},
#endif
  };
#ifndef _WIN32
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = ReadWholeFile(c.path, c.limit);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message().rfind(c.message_start, 0), 0u) << read.error().Message();
  }
}

TEST_F(FileTest, FileIdTellsFilesApartByTheFileNotTheName) {
  std::string a = Write("a.txt", "a");
  std::string b = Write("b.txt", "b");
  fs::create_directory(dir_ / "sub");
  fs::create_hard_link(a, dir_ / "link.txt");
  auto id = [](const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) return std::optional<FileId>();
    auto result = FileIdOfStream(f);
    std::fclose(f);
    EXPECT_TRUE(result) << result.error().Message();
    return result ? *result : std::optional<FileId>();
  };
  std::optional<FileId> of_a = id(a);
  ASSERT_TRUE(of_a.has_value());
  EXPECT_EQ(id(Path("sub") + "/../a.txt"), of_a);
  EXPECT_EQ(id(Path("link.txt")), of_a);
  EXPECT_NE(id(b), of_a);
}

TEST_F(FileTest, EmptyStreamCutsAFileAndLeavesADeviceAlone) {
  std::string path = Write("out.txt", "old content");
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(EmptyStream(f, path).ok());
  std::fputs("new", f);
  std::fclose(f);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");

#ifdef _WIN32
  const char* device = "NUL";
#else
  const char* device = "/dev/null";
#endif
  std::FILE* null = std::fopen(device, "r+b");
  ASSERT_NE(null, nullptr);
  Error err = EmptyStream(null, device);
  EXPECT_TRUE(err.ok()) << err.Message();
  std::fclose(null);
}

}  // namespace
}  // namespace gavo
