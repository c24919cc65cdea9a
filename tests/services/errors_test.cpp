/*
 * Checks how the service's numbered errors become texts, error values and exit codes. Message and
 * AsError turn a code into its text, DetermineErrorCode chooses between a failed step's own error
 * and the code, and CombineErrors joins the two into one error. Inside this namespace Error means
 * the service's code, so the general error type is written gavo::Error throughout.
 */
#include "services/errors.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace gavo::services {
namespace {

// The table fixes numbers as well as texts, so renumbering a code fails here. Values above 17
// share the text of 17, which shows that a number outside the list still gets a message.
TEST(ServiceErrorTest, EveryCodeHasItsMessage) {
  struct Case {
    uint32_t code;
    const char* message;
  } cases[] = {
      {0, "No error"},
      {1, "Unable to open log file"},
      {2, "Unable to load configuration from path"},
      {3, "Unable to create tunnel interface"},
      {4, "Unable to listen on named pipe"},
      {5, "Unable to resolve one or more DNS hostname endpoints"},
      {6, "Unable to enable firewall rules"},
      {7, "Unable to set device configuration"},
      {8, "Unable to bind sockets to default route"},
      {9, "Unable to set interface addresses, routes, dns, and/or interface settings"},
      {10, "Unable to determine path of running executable"},
      {11, "Unable to open NUL file"},
      {12, "Unable to track existing tunnels"},
      {13, "Unable to enumerate current sessions"},
      {14, "Unable to drop privileges"},
      {15, "An error occurred while running a configuration script command"},
      {16, "An internal Windows error has occurred"},
      {17, "An unknown error has occurred"},
      {1066, "An unknown error has occurred"},
      {4294967295u, "An unknown error has occurred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Message(static_cast<Error>(c.code)), c.message);
    EXPECT_EQ(AsError(static_cast<Error>(c.code)).Message(), c.message);
  }
  // Ties three names to their numbers: together with the table, these texts allow only 14, 2 and
  // 1.
  EXPECT_EQ(Message(Error::kDropPrivileges), "Unable to drop privileges");
  EXPECT_EQ(Message(Error::kLoadConfiguration), "Unable to load configuration from path");
  EXPECT_EQ(Message(Error::kOpenLogFile), "Unable to open log file");
}

// The order of choice is: a bare Windows number in the step is returned as it is, with
// serviceSpecific false; otherwise a code other than kNone is returned with serviceSpecific true;
// otherwise the result is {false, 0}, even when the step holds a text error.
TEST(ServiceErrorTest, DetermineErrorCode) {
  const gavo::Error none;
  const gavo::Error text = gavo::Error::Msg("x");
  struct Case {
    const char* name;
    gavo::Error step;
    Error code;
    // Written in the table as {serviceSpecific, code}: {true, 14} is the service's own code 14,
    // {false, 5} the Windows number 5.
    ExitCode want;
  } cases[] = {
      {"clean stop", none, Error::kNone, {false, 0}},
      {"bare number wins over the code",
       gavo::Error::Windows(5),
       Error::kDropPrivileges,
       {false, 5}},
      {"bare number without a code", gavo::Error::Windows(1063), Error::kNone, {false, 1063}},
      {"large bare number",
       gavo::Error::Windows(0xC0000005u),
       Error::kOpenLogFile,
       {false, 0xC0000005u}},
      {"text error and code", text, Error::kDropPrivileges, {true, 14}},
      {"text error, no code", text, Error::kNone, {false, 0}},
      {"code, no step error", none, Error::kLoadConfiguration, {true, 2}},
      // Wrapping a number gives a text of its own: reported by the code.
      {"wrapped number",
       gavo::Error::Wrap("open log.bin", gavo::Error::Windows(5)),
       Error::kOpenLogFile,
       {true, 1}},
      {"posix error", gavo::Error::Posix(13, "open"), Error::kOpenLogFile, {true, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitCode got = DetermineErrorCode(c.step, c.code);
    EXPECT_EQ(got.serviceSpecific, c.want.serviceSpecific);
    EXPECT_EQ(got.code, c.want.code);
  }
}

// With neither part the result is ok; with one part it is that part alone; with both, the code's
// text comes first and the step becomes the cause.
TEST(ServiceErrorTest, CombineErrors) {
  EXPECT_TRUE(CombineErrors(gavo::Error(), Error::kNone).ok());

  gavo::Error step = gavo::Error::Windows(5);
  gavo::Error same = CombineErrors(step, Error::kNone);
  // Without a code the step comes back unwrapped, so its Windows number can still be read
  // directly.
  EXPECT_EQ(same.WindowsCode(), 5u);
  EXPECT_EQ(same.Message(), step.Message());

  gavo::Error alone = CombineErrors(gavo::Error(), Error::kLoadConfiguration);
  EXPECT_EQ(alone.Message(), "Unable to load configuration from path");
  // An ok cause means there is none: the code's text stands alone, with no empty step behind it.
  EXPECT_TRUE(alone.Cause().ok());

  gavo::Error wrapped = CombineErrors(gavo::Error::Msg("x"), Error::kDropPrivileges);
  EXPECT_EQ(wrapped.Message(), "Unable to drop privileges: x");
  EXPECT_EQ(wrapped.Cause().Message(), "x");
  EXPECT_FALSE(wrapped.WindowsCode());

  // A bare number inside stays reachable as the cause.
  gavo::Error number = CombineErrors(gavo::Error::Windows(5), Error::kDropPrivileges);
  // The system supplies the text for number 5, so the expectation asks for it instead of spelling
  // it out.
  EXPECT_EQ(number.Message(), "Unable to drop privileges: " + gavo::Error::Windows(5).Message());
  EXPECT_EQ(number.Cause().WindowsCode(), 5u);
}

}  // namespace
}  // namespace gavo::services
