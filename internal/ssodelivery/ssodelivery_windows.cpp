/*
 * Windows form of secureSSOArtifact: parses a fixed SDDL string into a security descriptor, takes
 * its DACL and sets it on the file as a protected DACL. The descriptor is freed on every path once
 * it has been parsed.
 */
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "internal/base/win32.h"
#include "internal/ssodelivery/ssodelivery.h"

namespace tq::ssodelivery {

Status secureSSOArtifact(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // In SDDL terms: full access for Administrators and SYSTEM, read for Users.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:PAI(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;BU)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(Wrap(Error(win32::MessageText(GetLastError())), "parsing sso acl sddl"));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || dacl == nullptr) {
    // The error code is read before LocalFree, which may overwrite it; a call that succeeded but
    // found no DACL leaves 0, reported as "no dacl".
    DWORD code = GetLastError();
    LocalFree(sd);
    return Fail(Wrap(Error(code != 0 ? win32::MessageText(code) : "no dacl"), "extracting sso dacl"));
  }
  std::wstring wide = win32::Widen(path);
  // The protected flag stops the file from inheriting entries from its directory.
  DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr);
  // dacl points into sd, so sd may only be freed after the DACL has been applied.
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    return Fail(Wrap(Error(win32::MessageText(rc)), fmt::format("applying sso dacl to {}", path)));
  }
  return Ok();
}

}  // namespace tq::ssodelivery
