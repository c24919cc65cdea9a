/*
 * Checks which tunnel names ServiceNameOfZum accepts, giving "GavoZum$" plus the unchanged name,
 * and which it refuses with one fixed message.
 */
#include "services/names.h"

#include <gtest/gtest.h>

namespace gavo::services {
namespace {

// The last name has 32 characters, the longest accepted; CON.x and COM10 only resemble reserved
// device names.
TEST(ServiceNameTest, ValidNamesGetThePrefix) {
  struct Case {
    const char* name;
    const char* service;
  } cases[] = {
      {"office", "GavoZum$office"},
      {"Office-2_a.b+c=d", "GavoZum$Office-2_a.b+c=d"},
      {"CON.x", "GavoZum$CON.x"},
      {"COM10", "GavoZum$COM10"},
      {"abcdefghijklmnopqrstuvwxyz012345", "GavoZum$abcdefghijklmnopqrstuvwxyz012345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ServiceNameOfZum(c.name);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.service);
  }
}

TEST(ServiceNameTest, InvalidNamesAreRefused) {
  // "con" and "Lpt9" show that reserved names are matched whatever their case; the long name has
  // 33 characters.
  for (const char* name : {"", "con", "Lpt9", "a$b", "a b", "a/b", "a\\b",
                           "abcdefghijklmnopqrstuvwxyz0123456", "caf\xc3\xa9"}) {
    SCOPED_TRACE(name);
    auto got = ServiceNameOfZum(name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Zum name is not valid");
  }
}

}  // namespace
}  // namespace gavo::services
