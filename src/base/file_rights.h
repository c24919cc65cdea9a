// Who besides the system may change a file: whoever may write it, change its
// rights, delete it, or replace it through its folder. The service reads its
// configuration with the system's rights, so such an account decides where
// it connects; the service and the check name them, and leave the decision
// to the administrator.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace gavo {

// The accounts that may change the file at utf8_path, or replace it through
// its folder, other than the system and its administrators (Windows: Local
// System and the Administrators group; Linux: root) and, when trust_self is
// set, the account this process runs as. Each named once, the file's first.
// Windows: from the owner (who may always rewrite the access list) and the
// access list of the file and of its folder, entries that grant writing,
// appending, deleting (a folder: adding or deleting what it holds) or
// changing rights or owner. Linux: from owner and mode bits, an owner
// other than those, a group ("group NAME") or everyone ("everyone") with
// write access; a folder with the sticky bit lets only owners remove or
// rename what it holds. Fails when the rights of either cannot be read.
Result<std::vector<std::string>> AccountsThatMayChange(const std::string& utf8_path,
                                                       bool trust_self);

// "Configuration PATH may be changed by: A, B": the line the service logs at
// each start and the check reports as a warning.
inline std::string MayBeChangedByLine(const std::string& path,
                                      const std::vector<std::string>& accounts) {
  std::string line = "Configuration " + path + " may be changed by: ";
  for (size_t i = 0; i < accounts.size(); ++i) line += (i ? ", " : "") + accounts[i];
  return line;
}

}  // namespace gavo
