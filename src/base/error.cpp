#include "base/error.h"

#include <cstring>

namespace gavo {

Error Error::Msg(std::string text) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), std::nullopt, nullptr}));
}

Error Error::Windows(uint32_t code) {
  return Error(std::make_shared<const Impl>(Impl{{}, code, nullptr}));
}

Error Error::Posix(int err, std::string_view context) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  return Msg(std::move(text));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(text), std::nullopt, cause.impl_}));
}

std::string Error::Message() const {
  if (!impl_) return {};
  std::string text = impl_->windows_code ? WindowsErrorText(*impl_->windows_code) : impl_->text;
  if (impl_->cause) {
    text += ": ";
    text += Error(impl_->cause).Message();
  }
  return text;
}

std::optional<uint32_t> Error::WindowsCode() const {
  if (!impl_) return std::nullopt;
  return impl_->windows_code;
}

Error Error::Cause() const { return impl_ ? Error(impl_->cause) : Error(); }

}  // namespace gavo
