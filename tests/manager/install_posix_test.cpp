/*
 * Checks that installing and uninstalling both return the Windows-only error on POSIX, even for a
 * well-formed path or name.
 */
#include <gtest/gtest.h>

#include "manager/install.h"

namespace gavo::manager {
namespace {

TEST(InstallPosixTest, InstallationIsWindowsOnly) {
  EXPECT_EQ(InstallZum("/etc/gavo/office.json").Message(),
            "Service installation is only available on Windows");
  EXPECT_EQ(UninstallZum("office").Message(), "Service installation is only available on Windows");
}

}  // namespace
}  // namespace gavo::manager
