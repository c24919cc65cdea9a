/*
 * Follows a command line from its words to an exit code. ChooseForm picks a form from the second
 * element and the number of elements, and RunCommandLine carries that form out through the
 * callbacks in Actions, so the tests need no real service or message box. The fixture's callbacks
 * write what they were asked into calls_, and the actions hand back result_, which lets a test
 * choose success or failure in advance. UsageText and AbsolutePath, on which those results depend,
 * are tested by themselves first.
 */
#include "cmd/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace gavo::cmd {
namespace {

using Args = std::vector<std::string>;

TEST(ChooseFormTest, FormsByWordAndCount) {
  struct Case {
    Args args;
    Form form;
    Args arguments;
  } cases[] = {
      {{"gz.exe", "/installzumservice", "c.json"}, Form::kInstall, {"c.json"}},
      {{"gz.exe", "/uninstallzumservice", "c"}, Form::kUninstall, {"c"}},
      {{"gz.exe", "/zumservice", "C:\\a b\\c.json"}, Form::kService, {"C:\\a b\\c.json"}},
      {{"gz.exe", "/dumplog", "dir", "out.txt"}, Form::kDumpLog, {"dir", "out.txt"}},
      // Empty arguments are arguments.
      {{"gz.exe", "/zumservice", ""}, Form::kService, {""}},
      // No word, or nothing at all.
      {{}, Form::kUsage, {}},
      {{"gz.exe"}, Form::kUsage, {}},
      // Other letter case, additions, near misses.
      {{"gz.exe", "/ZUMSERVICE", "c.json"}, Form::kUsage, {}},
      {{"gz.exe", "/zumService", "c.json"}, Form::kUsage, {}},
      {{"gz.exe", "/zumservice ", "c.json"}, Form::kUsage, {}},
      {{"gz.exe", "zumservice", "c.json"}, Form::kUsage, {}},
      {{"gz.exe", "-zumservice", "c.json"}, Form::kUsage, {}},
      {{"gz.exe", "/dumplogx", "d", "o"}, Form::kUsage, {}},
      {{"gz.exe", std::string("/dumplog\0", 9), "d", "o"}, Form::kUsage, {}},
      {{"gz.exe", "/installzumservice"}, Form::kUsage, {}},
      // Wrong number of elements for a known word.
      {{"gz.exe", "/zumservice", "a.json", "b.json"}, Form::kUsage, {}},
      {{"gz.exe", "/zumservice"}, Form::kUsage, {}},
      {{"gz.exe", "/uninstallzumservice", "a", "b"}, Form::kUsage, {}},
      {{"gz.exe", "/dumplog", "out.txt"}, Form::kUsage, {}},
      {{"gz.exe", "/dumplog", "d", "o", "x"}, Form::kUsage, {}},
      {{"gz.exe", "/installzumservice", "a.json", "b"}, Form::kUsage, {}},
  };
  // The row built with length 9 holds /dumplog and a NUL byte. It has to end in kUsage, which a
  // comparison as C strings would miss.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    Command got = ChooseForm(c.args);
    EXPECT_EQ(got.form, c.form);
    EXPECT_EQ(got.arguments, c.arguments);
  }
}

TEST(UsageTextTest, ExactText) {
  EXPECT_EQ(UsageText("C:\\Program Files\\gavozum.exe"),
            "Usage: C:\\Program Files\\gavozum.exe [\n"
            "    (no argument): elevate and install service\n"
            "    /installzumservice CONFIG_PATH\n"
            "    /uninstallzumservice TUNNEL_NAME\n"
            "    /zumservice CONFIG_PATH\n"
            "    /dumplog OUTPUT_PATH\n"
            "]");
  // The program path is printed as given, format characters included.
  EXPECT_EQ(UsageText("%s%d").substr(0, 13), "Usage: %s%d [");
}

std::string Native(const std::filesystem::path& p) {
  // The u8string call gives UTF-8 on every platform. Its character type depends on the language
  // standard, so the bytes are copied by iterator instead of assigned.
  auto text = p.u8string();
  return std::string(text.begin(), text.end());
}

TEST(AbsolutePathTest, ResolvesAgainstCurrentDirectoryAndCleans) {
  namespace fs = std::filesystem;
  // Read at run time, since relative rows are joined to whatever folder the tests were started in.
  const fs::path cwd = fs::current_path();
  struct Case {
    std::string in;
    fs::path want;
  } cases[] = {
      {"", cwd},
      {".", cwd},
      {"c.json", cwd / "c.json"},
      {"a/./b//c/../d.json", cwd / "a" / "b" / "d.json"},
      {"a/b/", cwd / "a" / "b"},
      {"a/..", cwd},
#ifdef _WIN32
      {"C:\\x\\..\\y\\c.json", "C:\\y\\c.json"},
      {"C:\\", "C:\\"},
      {"C:\\a b\\\\c.json", "C:\\a b\\c.json"},
#else
      {"/x/../y/c.json", "/y/c.json"},
      {"/", "/"},
      {"//a///b", "/a/b"},
      {"/a b/c.json", "/a b/c.json"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // For a/./b//c/../d.json the dot goes, the double slash becomes one and c/.. cancels out,
    // leaving a/b/d.json below the current folder. The parts need not exist.
    auto got = AbsolutePath(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Native(c.want));
  }
}

// Records what the command line asked of the actions.
class RunTest : public ::testing::Test {
 protected:
  // The lambdas keep a pointer to the fixture, which outlives each use of actions_ in a test.
  RunTest() {
    actions_.install = [this](const std::string& p) { return Call("install " + p); };
    actions_.uninstall = [this](const std::string& n) { return Call("uninstall " + n); };
    actions_.runService = [this](const std::string& p) { return Call("service " + p); };
    actions_.dumpLog = [this](const std::string& d, const std::string& o) {
      return Call("dump " + d + " " + o);
    };
    actions_.showError = [this](const std::string& t) { calls_.push_back("error " + t); };
    actions_.showInfo = [this](const std::string& title, const std::string& t) {
      calls_.push_back("info " + title + "|" + t);
    };
  }
  Error Call(std::string what) {
    calls_.push_back(std::move(what));
    // Read at the time of the call, so a test can set result_ after the constructor has wired the
    // actions. Left alone, it stands for success.
    return result_;
  }

  Actions actions_;
  Error result_;
  std::vector<std::string> calls_;
};

TEST_F(RunTest, SuccessfulFormsExitZeroWithoutBoxes) {
  const std::string cwd = *AbsolutePath("");
  // The native separator, because absolute paths come back in the platform's spelling:
  // sub/./c.json ends as sub\c.json on Windows.
  const std::string sep(1, std::filesystem::path::preferred_separator);
  struct Case {
    Args args;
    std::string call;
  } cases[] = {
      // Only the install path and the dump's directory are made absolute.
      {{"gz", "/installzumservice", "sub/./c.json"},
       "install " + cwd + sep + "sub" + sep + "c.json"},
      {{"gz", "/uninstallzumservice", "./office"}, "uninstall ./office"},
      {{"gz", "/zumservice", "./c.json"}, "service ./c.json"},
      {{"gz", "/dumplog", "logs/", "./out.txt"}, "dump " + cwd + sep + "logs ./out.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    calls_.clear();
    EXPECT_EQ(RunCommandLine(c.args, actions_), kExitSuccess);
    // Comparing the whole vector also shows that no error or info box was asked for.
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
  }
}

TEST_F(RunTest, FailuresShowTheErrorAndExitOne) {
  result_ = Error::Msg("Zum already installed and running");
  for (const Args& args :
       {Args{"gz", "/installzumservice", "/c.json"}, Args{"gz", "/uninstallzumservice", "c"},
        Args{"gz", "/zumservice", "/c.json"}, Args{"gz", "/dumplog", "/", "o"}}) {
    SCOPED_TRACE(args[1]);
    calls_.clear();
    EXPECT_EQ(RunCommandLine(args, actions_), kExitFailure);
    // Entry 0 is the action's own record and entry 1 the box; a third would mean the failure was
    // shown twice or something else ran.
    ASSERT_EQ(calls_.size(), 2u);
    EXPECT_EQ(calls_[1], "error Zum already installed and running");
  }
}

TEST_F(RunTest, UsageBoxExitsOneAndDoesNothingElse) {
  EXPECT_EQ(RunCommandLine({"C:\\gz.exe"}, actions_), kExitFailure);
  EXPECT_EQ(RunCommandLine({"C:\\gz.exe", "/dumplog", "out.txt"}, actions_), kExitFailure);
  EXPECT_EQ(RunCommandLine({}, actions_), kExitFailure);
  // The list is not cleared between the runs, so exactly three entries mean that each wrong
  // command line led to one box and no action.
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0], "info Command Line Options|" + UsageText("C:\\gz.exe"));
  EXPECT_EQ(calls_[1], calls_[0]);
  EXPECT_EQ(calls_[2], "info Command Line Options|" + UsageText(""));
}

}  // namespace
}  // namespace gavo::cmd
