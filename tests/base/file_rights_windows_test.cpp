// Who may change a file, from the descriptors Windows would give. Wine
// stores no access lists (it makes them up from mode bits), so a stand-in
// for GetNamedSecurityInfoW hands the code descriptors written in SDDL: one
// for the file, one for its folder.
#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <string>

#include "base/file_rights.h"
#include "base/file_rights_windows.h"
#include "base/text.h"

namespace gavo {
namespace {

const wchar_t* file_sddl = nullptr;
const wchar_t* folder_sddl = nullptr;
// The file's entry at this index becomes a callback (conditional) entry of
// the same kind: Wine's SDDL reader knows no conditions, and the walk reads
// only header, mask and SID, which both kinds share.
int file_callback_ace = -1;

DWORD WINAPI FakeGetNamedSecurityInfo(LPCWSTR name, SE_OBJECT_TYPE, SECURITY_INFORMATION,
                                      PSID* owner, PSID*, PACL* dacl, PACL*,
                                      PSECURITY_DESCRIPTOR* sd) {
  const bool file = std::wstring(name) == L"C:\\cfg\\office.json";
  PSECURITY_DESCRIPTOR made = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(file ? file_sddl : folder_sddl,
                                                            SDDL_REVISION_1, &made, nullptr)) {
    return GetLastError();
  }
  BOOL present = FALSE, defaulted = FALSE;
  GetSecurityDescriptorOwner(made, owner, &defaulted);
  GetSecurityDescriptorDacl(made, &present, dacl, &defaulted);
  if (!present) *dacl = nullptr;
  void* ace = nullptr;
  if (file && file_callback_ace >= 0 && *dacl && GetAce(*dacl, file_callback_ace, &ace)) {
    auto* header = static_cast<ACE_HEADER*>(ace);
    header->AceType = header->AceType == ACCESS_DENIED_ACE_TYPE ? ACCESS_DENIED_CALLBACK_ACE_TYPE
                                                                : ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
  }
  *sd = made;  // freed by the caller with LocalFree, as Windows' own
  return ERROR_SUCCESS;
}

TEST(FileRightsTest, AccessListsAndOwners) {
  // SY Local System, BA Administrators, BU Users, AU Authenticated Users,
  // WD Everyone. FA full access, FR read, FW write; 0x1301bf is "modify".
  constexpr const wchar_t* kLocked = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
  struct Case {
    const char* what;
    const wchar_t* file;
    const wchar_t* folder;
    std::vector<std::string> want;  // each name's end: Windows puts a domain before
    int callback_ace = -1;          // see file_callback_ace
  };
  const Case cases[] = {
      {"locked folder", kLocked, kLocked, {}},
      {"users may write the file",
       L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FW;;;BU)",
       kLocked,
       {"Users"}},
      {"a folder under C:\\ (authenticated users may modify)",
       kLocked,
       L"O:BAD:(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)",
       {"Authenticated Users"}},
      {"rights only for what the folder will hold",
       kLocked,
       L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;FA;;;BU)",
       {}},
      {"denied before granted", L"O:BAD:(D;;FA;;;WD)(A;;FA;;;SY)(A;;FA;;;WD)", kLocked, {}},
      {"the owner may rewrite the list", L"O:BUD:(A;;FA;;;SY)(A;;FA;;;BA)", kLocked, {"Users"}},
      {"no access list at all", L"O:BA", kLocked, {"Everyone"}},
      {"file and folder name the same account once",
       L"O:BAD:(A;;FA;;;SY)(A;;FW;;;BU)",
       L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BU)",
       {"Users"}},
      // A condition may hold for some of those the entry names.
      {"a conditional grant", L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FW;;;BU)", kLocked, {"Users"}, 2},
      {"a conditional denial takes nothing for sure",
       L"O:BAD:(D;;FA;;;BU)(A;;FA;;;SY)(A;;FW;;;BU)",
       kLocked,
       {"Users"},
       0},
      // Generic rights stand for the file rights they map to, in a denial too.
      {"denied all, generically", L"O:BAD:(D;;GA;;;BU)(A;;FA;;;SY)(A;;FA;;;BU)", kLocked, {}},
      {"denied writing, generically",
       L"O:BAD:(D;;GW;;;BU)(A;;FA;;;SY)(A;;0x120116;;;BU)",
       kLocked,
       {}},
      {"granted writing, generically", L"O:BAD:(A;;FA;;;SY)(A;;GW;;;BU)", kLocked, {"Users"}},
  };
  FileSecurityCalls calls;
  calls.GetNamedSecurityInfoW = FakeGetNamedSecurityInfo;
  SetFileSecurityCallsForTesting(calls);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    file_sddl = c.file;
    folder_sddl = c.folder;
    file_callback_ace = c.callback_ace;
    auto got = AccountsThatMayChange("C:\\cfg\\office.json", false);
    ASSERT_TRUE(got) << got.error().Message();
    if (got->size() != c.want.size()) {
      ADD_FAILURE() << got->size() << " accounts, want " << c.want.size()
                    << (got->empty() ? "" : ", first " + (*got)[0]);
      continue;
    }
    for (size_t i = 0; i < c.want.size(); ++i) {
      const std::string& name = (*got)[i];
      EXPECT_TRUE(name.size() >= c.want[i].size() &&
                  name.compare(name.size() - c.want[i].size(), std::string::npos, c.want[i]) == 0)
          << name;
    }
  }
  SetFileSecurityCallsForTesting(FileSecurityCalls{});
}

}  // namespace
}  // namespace gavo
