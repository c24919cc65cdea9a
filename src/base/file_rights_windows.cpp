#include "base/file_rights_windows.h"

#include <sddl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/file_rights.h"
#include "base/filepath.h"
#include "base/text.h"

namespace gavo {

namespace {

FileSecurityCalls calls;

// What lets an account change the file itself, or, for its folder, put
// another file in its place. Entries are compared after their generic rights
// were mapped to these.
constexpr ACCESS_MASK kFileChange =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;
constexpr ACCESS_MASK kFolderChange =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;

// An entry's rights with its generic ones replaced by the file rights they
// stand for (for a folder the same).
ACCESS_MASK FileRights(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask;
}

std::string SidName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_len = 256, domain_len = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) {
    return domain_len > 0 && domain[0] ? WideToUtf8(domain) + "\\" + WideToUtf8(name)
                                       : WideToUtf8(name);
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = WideToUtf8(text);
  LocalFree(text);
  return out;
}

class Walk {
 public:
  Walk(bool trust_self) {
    HANDLE token = nullptr;
    if (trust_self && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      self_.resize(size);
      if (size == 0 || !GetTokenInformation(token, TokenUser, self_.data(), size, &size)) {
        self_.clear();
      }
      CloseHandle(token);
    }
  }

  Error Look(const std::string& path, ACCESS_MASK change) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring wide = Utf8ToWide(path);
    DWORD rc = calls.GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return Error::Wrap("rights of " + path, Error::Windows(rc));
    // The owner may always rewrite the access list.
    if (owner) Add(owner);
    if (!dacl) {
      // No access list at all grants everyone everything.
      SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
      PSID everyone = nullptr;
      if (AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
        Add(everyone);
        FreeSid(everyone);
      }
    } else {
      // Entries in their order: a denial seen first takes its rights from
      // a later grant to the same account.
      std::vector<std::pair<PSID, ACCESS_MASK>> denied;
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what the folder will hold
        if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
          auto* d = static_cast<ACCESS_DENIED_ACE*>(ace);
          denied.emplace_back(reinterpret_cast<PSID>(&d->SidStart), FileRights(d->Mask));
        } else if (header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                   header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
          // A conditional grant counts: its condition may hold for some of
          // those it names. (A conditional denial may not, and takes nothing.)
          auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);  // same layout up to the SID
          PSID sid = reinterpret_cast<PSID>(&a->SidStart);
          ACCESS_MASK mask = FileRights(a->Mask) & change;
          for (const auto& [d_sid, d_mask] : denied) {
            if (EqualSid(d_sid, sid)) mask &= ~d_mask;
          }
          if (mask) Add(sid);
        }
      }
    }
    LocalFree(sd);
    return Error();
  }

  std::vector<std::string> Take() { return std::move(names_); }

 private:
  void Add(PSID sid) {
    if (IsWellKnownSid(sid, WinLocalSystemSid) ||
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      return;
    }
    // Placeholders that stand for the owner, who is named on their own.
    if (IsWellKnownSid(sid, WinCreatorOwnerSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) {
      return;
    }
    if (!self_.empty() && EqualSid(sid, reinterpret_cast<TOKEN_USER*>(self_.data())->User.Sid)) {
      return;
    }
    std::string name = SidName(sid);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
      names_.push_back(std::move(name));
    }
  }

  std::vector<unsigned char> self_;  // TOKEN_USER, when this process's account is trusted
  std::vector<std::string> names_;
};

}  // namespace

Result<std::vector<std::string>> AccountsThatMayChange(const std::string& utf8_path,
                                                       bool trust_self) {
  Walk walk(trust_self);
  if (Error e = walk.Look(utf8_path, kFileChange)) return Fail(e);
  if (Error e = walk.Look(filepath::Dir(utf8_path), kFolderChange)) return Fail(e);
  return walk.Take();
}

void SetFileSecurityCallsForTesting(const FileSecurityCalls& replacement) { calls = replacement; }

}  // namespace gavo
