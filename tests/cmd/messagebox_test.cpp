#include "cmd/messagebox.h"

#include <gtest/gtest.h>

#include "cmd/cli.h"

namespace gavo::cmd {
namespace {

// Without a display Wine's MessageBoxW returns at once (-1), so the boxes can
// run in a test; on Linux the texts go to standard error.
#ifdef _WIN32
#define STDERR_TEXT(text) ""
#else
#define STDERR_TEXT(text) text
#endif

TEST(MessageBoxDeathTest, FatalShowsTheErrorAndExitsOne) {
  EXPECT_EXIT(Fatal(Error::Msg("Zum name is not valid")), ::testing::ExitedWithCode(1),
              STDERR_TEXT("^Zum name is not valid\n$"));
}

TEST(MessageBoxDeathTest, UsageShowsTheUsageTextAndExitsOne) {
  EXPECT_EXIT(Usage("gz"), ::testing::ExitedWithCode(1),
              STDERR_TEXT("^Usage: gz \\[\n    \\(no argument\\)(.|\n)*OUTPUT_PATH\n\\]\n$"));
}

TEST(MessageBoxTest, InfoFormatsAndReturns) {
#ifndef _WIN32
  ::testing::internal::CaptureStderr();
#endif
  Info("Title", "%s has %d lines", "usage", 5);
  ShowError("plain");
#ifndef _WIN32
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "usage has 5 lines\nplain\n");
#endif
}

}  // namespace
}  // namespace gavo::cmd
