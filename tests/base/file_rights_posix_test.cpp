// Who may change a file, read from real mode bits in a folder of the test's
// own.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/file_rights.h"

namespace gavo {
namespace {

namespace fs = std::filesystem;

std::string OwnName() {
  struct passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "uid " + std::to_string(geteuid());
}

TEST(FileRightsTest, WritersBesidesTheOwnerAreNamed) {
  std::random_device rd;
  const fs::path dir =
      fs::temp_directory_path() / ("gavo-rights-" + std::to_string(rd()) + std::to_string(rd()));
  ASSERT_TRUE(fs::create_directory(dir));
  const fs::path file = dir / "office.json";
  std::ofstream(file) << "{}";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const std::string group =
      "group " +
      std::string(getgrgid(st.st_gid) ? getgrgid(st.st_gid)->gr_name : std::to_string(st.st_gid));
  struct Case {
    const char* what;
    mode_t file_mode, dir_mode;
    bool trust_self;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"owner only", 0644, 0755, true, {}},
      {"group may write the file", 0664, 0755, true, {group}},
      {"everyone may write the file", 0646, 0755, true, {"everyone"}},
      {"everyone may replace it in the folder", 0644, 0757, true, {"everyone"}},
      {"sticky folder", 0644, 01777, true, {}},
      {"group and everyone", 0666, 0775, true, {group, "everyone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.dir_mode), 0);
    auto got = AccountsThatMayChange(file.string(), c.trust_self);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // An owner other than root, and this process's own account unless trusted.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  if (geteuid() == 0) {
    const uid_t nobody = getpwnam("nobody") ? getpwnam("nobody")->pw_uid : 65534;
    ASSERT_EQ(chown(file.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    auto got = AccountsThatMayChange(file.string(), true);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::vector<std::string>{getpwnam("nobody") ? "nobody" : "uid 65534"});
  } else {
    auto got = AccountsThatMayChange(file.string(), false);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::vector<std::string>{OwnName()});
  }
  auto missing = AccountsThatMayChange((dir / "none.json").string(), true);
  EXPECT_FALSE(missing);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(FileRightsTest, Line) {
  EXPECT_EQ(MayBeChangedByLine("/etc/gavo/office.json", {"group staff", "everyone"}),
            "Configuration /etc/gavo/office.json may be changed by: group staff, everyone");
}

}  // namespace
}  // namespace gavo
