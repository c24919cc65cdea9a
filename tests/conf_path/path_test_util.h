// Fixture for the data-directory tests: a temporary parent folder for the
// default location, and a clean override before and after every test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "conf/path.h"

namespace gavo::conf {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PresetRootDirectory("");
    SetDefaultParentForTesting("");
    std::random_device rd;
    // The canonical form: the final-path check compares against it.
    fs::path tmp = fs::canonical(fs::temp_directory_path());
    parent_ = tmp / ("gavo-path-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(parent_);
  }
  void TearDown() override {
    PresetRootDirectory("");
    SetDefaultParentForTesting("");
    std::error_code ec;
    fs::remove_all(parent_, ec);
  }

#ifdef _WIN32
  static constexpr const char* kBaseName = "Gavo-Client";
  static constexpr const char* kDataName = "Data";
#else
  static constexpr const char* kBaseName = "gavo-client";
  static constexpr const char* kDataName = "data";
#endif
  fs::path base() const { return parent_ / kBaseName; }
  fs::path data() const { return base() / kDataName; }
  void UseTempParent() { SetDefaultParentForTesting(parent_.string()); }

  fs::path parent_;
};

}  // namespace gavo::conf
