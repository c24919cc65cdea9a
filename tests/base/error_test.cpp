#include "base/error.h"

#include <gtest/gtest.h>

namespace gavo {
namespace {

TEST(ErrorTest, EmptyMeansSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(e.WindowsCode());
}

TEST(ErrorTest, WrapPrintsTextThenCauseAndKeepsIt) {
  Error inner = Error::Windows(5);
  Error outer = Error::Wrap("Unable to start", Error::Wrap("step", inner));
  EXPECT_EQ(outer.Message(), "Unable to start: step: " + inner.Message());
  EXPECT_FALSE(outer.WindowsCode());
  EXPECT_EQ(outer.Cause().Cause().WindowsCode(), 5u);
}

TEST(ErrorTest, WindowsTextHasNoLineBreakAndFallsBackToNumber) {
  std::string text = Error::Windows(5).Message();
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  // No system has a message for this number.
  EXPECT_EQ(Error::Windows(0x2FFFFFFF).Message(), "winapi error #805306367");
}

TEST(ErrorTest, PosixCarriesContextAndErrnoText) {
  EXPECT_EQ(Error::Posix(2, "open x").Message(), "open x: No such file or directory");
}

}  // namespace
}  // namespace gavo
