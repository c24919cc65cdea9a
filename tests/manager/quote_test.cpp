/*
 * Checks how one argument is quoted for a command line and how several are joined with spaces. A
 * table of inputs and expected texts drives the first test. On Windows the same inputs are also
 * joined behind a program path and a switch, split again by the system and compared, so a new row
 * is tested both as text and as a round trip.
 */
#include "manager/quote.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// shellapi.h needs the types of windows.h.
#include <shellapi.h>

#include "base/text.h"
#endif

namespace gavo::manager {
namespace {

struct QuoteCase {
  const char* in;
  const char* out;
};

const QuoteCase kCases[] = {
    {"", "\"\""},
    {"/zumservice", "/zumservice"},
    {"plain.json", "plain.json"},
    {"C:\\dir\\c.json", "C:\\dir\\c.json"},
    {"C:\\dir\\", "C:\\dir\\"},
    {"a b", "\"a b\""},
    {"a\tb", "\"a\tb\""},
    {"C:\\Program Files\\Gavo\\gavozum.exe", "\"C:\\Program Files\\Gavo\\gavozum.exe\""},
    {"a\"b", "a\\\"b"},
    {"\"", "\\\""},
    {"a\\\"b", "a\\\\\\\"b"},        // a\"b   -> a\\\"b
    {"a\\\\\"b", "a\\\\\\\\\\\"b"},  // a\\"b  -> a\\\\\"b
    {"a\\b c", "\"a\\b c\""},        // backslashes before other characters stay single
    {"dir with space\\", "\"dir with space\\\\\""},        // trailing backslash doubled
    {"dir with space\\\\", "\"dir with space\\\\\\\\\""},  // two become four
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {" ", "\" \""},
    {"caf\xc3\xa9 x", "\"caf\xc3\xa9 x\""},
};

TEST(QuoteArgumentTest, Table) {
  for (const QuoteCase& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteArgument(c.in), c.out);
  }
}

TEST(QuoteArgumentTest, ServiceCommandLine) {
  EXPECT_EQ(ServiceCommandLine("C:\\Program Files\\gz.exe", "C:\\cfg\\c.json"),
            "\"C:\\Program Files\\gz.exe\" /zumservice C:\\cfg\\c.json");
  EXPECT_EQ(ServiceCommandLine("C:\\gz.exe", "C:\\my configs\\c.json"),
            "C:\\gz.exe /zumservice \"C:\\my configs\\c.json\"");
  EXPECT_EQ(JoinCommandLine({"a", "", "b c"}), "a \"\" \"b c\"");
}

#ifdef _WIN32
// The quoted form must come back unchanged when Windows splits it again.
TEST(QuoteArgumentTest, CommandLineToArgvWGivesTheArgumentsBack) {
  // A program path has to come first: CommandLineToArgvW reads the first argument by simpler
  // rules, without backslash escapes, so a table row in that place could come back changed.
  std::vector<std::string> args = {"C:\\Program Files\\Gavo Zum\\gavozum.exe", "/zumservice"};
  for (const QuoteCase& c : kCases) args.push_back(c.in);
  std::wstring line = Utf8ToWide(JoinCommandLine(args));
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < argc; ++i) back.push_back(WideToUtf8(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(back, args);
}
#endif

}  // namespace
}  // namespace gavo::manager
