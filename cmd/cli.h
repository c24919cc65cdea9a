// The command line of the executable: which of the four command forms an
// argument list asks for, the usage text, and the rules that turn the outcome
// of a form into message boxes and an exit code. Portable; the entry points
// only convert their arguments and plug in the platform's actions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gavo::cmd {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

inline constexpr std::string_view kUsageTitle = "Command Line Options";

enum class Form { kUsage, kInstall, kUninstall, kService, kDumpLog };

struct Command {
  Form form = Form::kUsage;
  // The elements after the command word, unchanged: the configuration path
  // (install, service), the configuration name (uninstall), or the log
  // directory and the output path (dump). Empty for kUsage.
  std::vector<std::string> arguments;
};

// `args` holds every command-line element as UTF-8, the program path first.
// The second element must equal a command word byte for byte, and the count
// of all elements must be the form's (3, or 4 for "/dumplog"); anything else
// asks for the usage text.
Command ChooseForm(const std::vector<std::string>& args);

// "Usage: <program> [\n" followed by the five indented option lines and "]".
std::string UsageText(std::string_view program);

// The path resolved against the current directory and cleaned lexically
// (repeated separators, "." and ".." resolved, no trailing separator); the
// empty path stands for the current directory.
Result<std::string> AbsolutePath(std::string_view path);

// What the command forms do and how they report; the entry point plugs in
// the real operations, tests plug in fakes.
struct Actions {
  std::function<Error(const std::string& configPath)> install;
  std::function<Error(const std::string& name)> uninstall;
  std::function<Error(const std::string& configPath)> runService;
  // Writes the ring log in logDirectory (absolute) as text to outputPath.
  std::function<Error(const std::string& logDirectory, const std::string& outputPath)> dumpLog;
  // An error box, titled "Error".
  std::function<void(const std::string& text)> showError;
  // An information box with the given title.
  std::function<void(const std::string& title, const std::string& text)> showInfo;
};

// Chooses the form for `args`, carries it out and returns the process's exit
// code: 0 when the form succeeds; 1 after the usage box or an error box.
// The install path and the dump's log directory are made absolute; every
// other argument is passed on unchanged.
int RunCommandLine(const std::vector<std::string>& args, const Actions& actions);

}  // namespace gavo::cmd
