/*
 * Turns an argument list into one call on Actions and an exit code. ChooseForm looks the command
 * word up in kForms and hands back the remaining elements, and RunCommandLine switches on the
 * form. A path that cannot be resolved takes the same route as a failed action: one error box and
 * exit code 1, with the action not called.
 */
#include "cmd/cli.h"

#include <array>
#include <filesystem>

#include "base/text.h"

namespace gavo::cmd {

namespace {

struct FormWord {
  std::string_view word;
  Form form;
  size_t elements;  // all command-line elements, the program path included
};

constexpr std::array<FormWord, 4> kForms = {{
    {"/installzumservice", Form::kInstall, 3},
    {"/uninstallzumservice", Form::kUninstall, 3},
    {"/zumservice", Form::kService, 3},
    {"/dumplog", Form::kDumpLog, 4},
}};

constexpr std::array<std::string_view, 5> kUsageLines = {
    "(no argument): elevate and install service",
    "/installzumservice CONFIG_PATH",
    "/uninstallzumservice TUNNEL_NAME",
    "/zumservice CONFIG_PATH",
    "/dumplog OUTPUT_PATH",
};

std::string ToUtf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

Command ChooseForm(const std::vector<std::string>& args) {
  if (args.size() < 2) return {};
  for (const FormWord& form : kForms) {
    if (args[1] != form.word) continue;
    // "/dumplog DIR OUT" makes 4 elements with the program path and matches; a fifth element leads
    // to the usage text.
    if (args.size() != form.elements) return {};
    return {form.form, std::vector<std::string>(args.begin() + 2, args.end())};
  }
  return {};
}

std::string UsageText(std::string_view program) {
  std::string lines;
  for (std::string_view line : kUsageLines) {
    // A string_view need not end in NUL, so its length is passed as the precision.
    lines += Sprintf("    %.*s\n", static_cast<int>(line.size()), line.data());
  }
  return Sprintf("Usage: %.*s [\n%s]", static_cast<int>(program.size()), program.data(),
                 lines.c_str());
}

Result<std::string> AbsolutePath(std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path absolute;
  if (path.empty()) {
    absolute = fs::current_path(ec);
    if (ec) return Fail(Error::Msg("getwd: " + ec.message()));
  } else {
    // Going through u8string makes the path read the bytes as UTF-8 and not in the platform's
    // narrow encoding.
    absolute = fs::absolute(fs::path(std::u8string(path.begin(), path.end())), ec);
    if (ec) return Fail(Error::Msg("abs " + std::string(path) + ": " + ec.message()));
  }
  // "/tmp/a/../b/" becomes "/tmp/b/" here and "/tmp/b" below.
  absolute = absolute.lexically_normal();
  // "dir/" keeps an empty last element after normalising; drop it, but never
  // the separator of a root.
  if (!absolute.has_filename() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return ToUtf8(absolute);
}

int RunCommandLine(const std::vector<std::string>& args, const Actions& actions) {
  Command command = ChooseForm(args);
  // ChooseForm has checked the count, so a[0] exists for every form but kUsage, and a[1] for
  // kDumpLog.
  const std::vector<std::string>& a = command.arguments;
  Error err;
  switch (command.form) {
    case Form::kUsage:
      actions.showInfo(std::string(kUsageTitle), UsageText(args.empty() ? "" : args[0]));
      return kExitFailure;
    case Form::kInstall: {
      auto path = AbsolutePath(a[0]);
      err = path ? actions.install(*path) : path.error();
      break;
    }
    case Form::kUninstall:
      err = actions.uninstall(a[0]);
      break;
    case Form::kService:
      err = actions.runService(a[0]);
      break;
    case Form::kDumpLog: {
      auto directory = AbsolutePath(a[0]);
      err = directory ? actions.dumpLog(*directory, a[1]) : directory.error();
      break;
    }
  }
  if (err) {
    actions.showError(err.Message());
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace gavo::cmd
