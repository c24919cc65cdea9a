// Linux-only cases: links, a folder reached through a linked parent, and the
// mode and owner that the data folder is given.
#include <sys/stat.h>
#include <unistd.h>

#include "conf/path.h"
#include "path_test_util.h"

namespace gavo::conf {
namespace {

// Uses lstat, so for a link it reports the link itself and not the target.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 040700 becomes
  // 0700.
  return st.st_mode & 07777;
}

TEST_F(DataDirTest, DefaultLocation) {
  // The real folder may already exist on this machine, so the test compares before and after
  // instead of expecting it to be absent.
  bool existed = fs::exists("/var/lib/gavo-client");
  Result<std::string> dir = RootDirectory(false);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, "/var/lib/gavo-client/data");
  EXPECT_EQ(fs::exists("/var/lib/gavo-client"), existed);
}

TEST_F(DataDirTest, NewFolderIsPrivate) {
  UseTempParent();
  ASSERT_TRUE(RootDirectory(true).has_value());
  EXPECT_EQ(ModeOf(data()), 0700u);
}

TEST_F(DataDirTest, ExistingFolderIsResetToPrivate) {
  UseTempParent();
  fs::create_directories(data());
  // An explicit chmod is not reduced by the umask, so the folder surely starts out open to
  // everyone.
  ASSERT_EQ(::chmod(data().c_str(), 0777), 0);
  // Giving a folder to another user needs root, so the ownership half is skipped for ordinary
  // users.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(data().c_str(), 1234, 1234), 0);
  }
  ASSERT_TRUE(RootDirectory(true).has_value());
  EXPECT_EQ(ModeOf(data()), 0700u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(data().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
}

TEST_F(DataDirTest, LinksAreRefused) {
  struct Case {
    // The lambdas capture nothing, which lets them convert to plain function pointers.
    const char* name;
    void (*arrange)(const fs::path& parent);
    const char* error;
  } cases[] = {
      {"data is a link to a folder",
       [](const fs::path& p) {
         fs::create_directories(p / "target");
         fs::create_directories(p / "gavo-client");
         fs::create_directory_symlink(p / "target", p / "gavo-client" / "data");
       },
       "Data directory is reparse point"},
      {"data is a dangling link",
       [](const fs::path& p) {
         fs::create_directories(p / "gavo-client");
         fs::create_directory_symlink(p / "nowhere", p / "gavo-client" / "data");
       },
       "Data directory is reparse point"},
      {"base is a link elsewhere",
       [](const fs::path& p) {
         fs::create_directories(p / "target" / "data");
         fs::create_directory_symlink(p / "target", p / "gavo-client");
       },
       "Data directory jumped to unexpected location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own parent, so folders and links from earlier cases cannot interfere.
    fs::path parent = parent_ / c.name;
    fs::create_directories(parent);
    c.arrange(parent);
    if (fs::exists(parent / "target")) {
      // A known mode other than 0700 makes it visible if the call changed the folder behind the
      // link.
      ASSERT_EQ(::chmod((parent / "target").c_str(), 0755), 0);
    }
    // This takes effect in later rounds because a failed call stores no path; a remembered one
    // would be returned instead.
    SetDefaultParentForTesting(parent.string());
    Result<std::string> dir = RootDirectory(true);
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().Message(), c.error);
    // The link's target was neither created nor changed.
    EXPECT_FALSE(fs::exists(parent / "nowhere"));
    if (fs::exists(parent / "target")) {
      EXPECT_EQ(ModeOf(parent / "target"), 0755u);
    }
  }
}

}  // namespace
}  // namespace gavo::conf
