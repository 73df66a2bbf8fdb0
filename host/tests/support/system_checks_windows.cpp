#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#include <psapi.h>

#include <vector>

#include "hostile_peers.h"
#include "platform/windows/wide_text.h"
#include "testing/test_support.h"

namespace qorva::testing {

long own_peak_memory_kb() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

namespace {

std::vector<unsigned char> own_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  std::vector<unsigned char> out(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

}  // namespace

std::string why_not_owner_only(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD r =
      ::GetNamedSecurityInfoW(windows::widen_or_throw(path).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
  if (r != ERROR_SUCCESS) return "GetNamedSecurityInfoW: " + std::to_string(r);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  std::vector<unsigned char> user = own_sid();
  // Wine keeps no descriptor of a file: it gives one made from the file's mode, the owner's
  // bits for the user and for SYSTEM, without the protection. Another user or Everyone named
  // there is still a file others may read.
  const bool wine = under_wine();
  std::string why;
  if (!dacl) {
    why = "no DACL: everyone may open it";
  } else if (!(control & SE_DACL_PROTECTED) && !wine) {
    why = "the DACL takes what the folder grants";
  } else {
    bool granted = false;
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) {
        why = "unreadable entry";
        break;
      }
      const auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      if (::EqualSid(sid, user.data())) {
        granted = true;
      } else if (!(wine && ::IsWellKnownSid(sid, WinLocalSystemSid))) {
        why = "the DACL grants someone other than the user";
      }
    }
    if (why.empty() && !granted) why = "the DACL does not grant the user";
    if (why.empty() && !wine && dacl->AceCount != 1) {
      why = std::to_string(dacl->AceCount) + " entries in the DACL";
    }
  }
  ::LocalFree(sd);
  return why;
}

}  // namespace qorva::testing
