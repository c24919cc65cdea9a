#include "cmd/output_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace gavo::cmd {
namespace {

namespace fs = std::filesystem;

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("gavo_out_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string Utf8(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
  }

  fs::path dir_;
};

// The file is not emptied on opening: the dump must first make sure that
// it is not the ring log.
TEST_F(OutputFileTest, KeepsAnExistingFileAndWritesBytesUnchanged) {
  const fs::path path = dir_ / "out.txt";
  std::ofstream(path) << "old content";
  auto file = OpenOutputFile(Utf8(path));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(Read(path), "old content");
  std::fputs("new\nline\n", *file);
  std::fflush(*file);
  // Others may read the file while it is open.
  EXPECT_EQ(Read(path), "new\nline\nnt");
  Error err = CloseOutputFile(*file, Utf8(path));
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(Read(path), "new\nline\nnt");
}

TEST_F(OutputFileTest, CreatesAMissingFile) {
  const fs::path path = dir_ / "new.txt";
  auto file = OpenOutputFile(Utf8(path));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_TRUE(CloseOutputFile(*file, Utf8(path)).ok());
  EXPECT_TRUE(fs::exists(path));
}

#ifndef _WIN32
// What the stream still buffers is written at the close; a refusal then is
// the dump's failure.
TEST_F(OutputFileTest, CloseReportsWhatCouldNotBeWritten) {
  auto file = OpenOutputFile("/dev/full");
  ASSERT_TRUE(file) << file.error().Message();
  std::fputs("a line\n", *file);
  Error err = CloseOutputFile(*file, "/dev/full");
  EXPECT_EQ(err.Message(), "write /dev/full: " + Error::Posix(ENOSPC).Message());
}
#endif

TEST_F(OutputFileTest, FailureNamesThePath) {
  const std::string path = Utf8(dir_ / "missing" / "out.txt");
  auto file = OpenOutputFile(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message().rfind("open " + path + ": ", 0), 0u) << file.error().Message();
#ifdef _WIN32
  EXPECT_EQ(file.error().Cause().WindowsCode(), 3u);  // ERROR_PATH_NOT_FOUND
#endif
}

}  // namespace
}  // namespace gavo::cmd
