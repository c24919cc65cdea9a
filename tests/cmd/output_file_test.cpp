#include "cmd/output_file.h"

#include <gtest/gtest.h>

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

TEST_F(OutputFileTest, EmptiesAnExistingFileAndWritesBytesUnchanged) {
  const fs::path path = dir_ / "out.txt";
  std::ofstream(path) << "old content that must go";
  auto file = CreateOutputFile(Utf8(path));
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(fs::file_size(path), 0u);
  std::fputs("line one\nline two\n", *file);
  std::fflush(*file);
  // Others may read the file while it is open.
  EXPECT_EQ(Read(path), "line one\nline two\n");
  std::fclose(*file);
  EXPECT_EQ(Read(path), "line one\nline two\n");
}

TEST_F(OutputFileTest, CreatesAMissingFile) {
  const fs::path path = dir_ / "new.txt";
  auto file = CreateOutputFile(Utf8(path));
  ASSERT_TRUE(file) << file.error().Message();
  std::fclose(*file);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(OutputFileTest, FailureNamesThePath) {
  const std::string path = Utf8(dir_ / "missing" / "out.txt");
  auto file = CreateOutputFile(path);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message().rfind("open " + path + ": ", 0), 0u) << file.error().Message();
#ifdef _WIN32
  EXPECT_EQ(file.error().Cause().WindowsCode(), 3u);  // ERROR_PATH_NOT_FOUND
#endif
}

}  // namespace
}  // namespace gavo::cmd
