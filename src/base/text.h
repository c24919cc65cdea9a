// Text helpers shared by every package: printf-style formatting into a
// std::string, and UTF-8 <-> wide conversion for Windows calls.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace gavo {

// printf-style formatting; the result is never cut.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// UTF-8 to the platform's wide text (UTF-16 on Windows, UTF-32 elsewhere).
// Invalid UTF-8 sequences become U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
// The reverse; unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::wstring_view text);

}  // namespace gavo
