// Lexical path handling with the rules of either platform, so that both builds
// can be tested on both rule sets.
#pragma once

#include <string>
#include <string_view>

namespace gavo::filepath {

// The shortest path equal to `path` by purely lexical processing: repeated
// separators, "." elements and ".." elements after a name are removed; "." for
// an empty result. Windows rules accept `\` and `/` and write `\`.
std::string CleanWindows(std::string_view path);
std::string CleanPosix(std::string_view path);

// The leading volume of a Windows path: "C:" or "\\server\share"; else empty.
std::string_view VolumeNameWindows(std::string_view path);

// All but the last element of `path`, cleaned; "." when there is no folder.
std::string DirWindows(std::string_view path);
std::string DirPosix(std::string_view path);

// The rules of the platform this build runs on.
std::string Dir(std::string_view path);

}  // namespace gavo::filepath
