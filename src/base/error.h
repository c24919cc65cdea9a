// The error value every operation returns: a message text, optionally the bare
// system error number it stands for, optionally a cause that it wraps.
// An Error that holds nothing means success.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace gavo {

class Error {
 public:
  // No error.
  Error() = default;

  // A plain text error.
  static Error Msg(std::string text);
  // A bare Windows error number; its text is the system's message for it.
  static Error Windows(uint32_t code);
  // An error from a POSIX call: "context: strerror(err)" (or the errno text
  // alone when context is empty). Not a bare Windows error.
  static Error Posix(int err, std::string_view context = {});
  // "text: cause", keeping cause as the wrapped error.
  static Error Wrap(std::string text, Error cause);

  bool ok() const { return !impl_; }
  explicit operator bool() const { return static_cast<bool>(impl_); }

  // The full text, with the cause appended as "text: cause".
  std::string Message() const;
  // The number when this error is nothing but a Windows error number.
  std::optional<uint32_t> WindowsCode() const;
  // The wrapped error, or an empty Error.
  Error Cause() const;

 private:
  struct Impl {
    std::string text;
    std::optional<uint32_t> windows_code;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;  // immutable, so copies share it
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The system's message for a Windows error number: US English first, then the
// default language, without the trailing line break; "winapi error #N" when
// there is none (always so on a build that is not Windows).
std::string WindowsErrorText(uint32_t code);

}  // namespace gavo
