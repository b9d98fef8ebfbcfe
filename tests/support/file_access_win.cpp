/*
 * Walks the file's access list and accepts it when each entry is a plain allow entry for the
 * current user or SYSTEM and at least one names the user. Failing to read the list, the token or
 * an entry yields false.
 */
#include <windows.h>

#include <aclapi.h>

#include <vector>

#include "support/file_access.h"

namespace test_support {

bool only_owner_can_access(const std::filesystem::path& file) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    // TokenUser data varies in length: the SID lies behind the struct in this same buffer, so the
    // buffer must outlive the loop.
    std::vector<BYTE> user(256);
    HANDLE token = nullptr;
    DWORD size = 0;
    const bool have_user =
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
        GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
    if (token) CloseHandle(token);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);

    bool ok = have_user && dacl && system;  // a missing list would let everyone in
    int mine = 0;
    for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ok = GetAce(dacl, i, &ace) &&
             static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE;
        if (!ok) break;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if (EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid)) {
            ++mine;
        } else {
            ok = EqualSid(sid, system);
        }
    }
    if (system) FreeSid(system);
    // The list points into the descriptor, so this may be freed only after the loop.
    LocalFree(descriptor);
    // An empty list passes the loop but grants nobody access, hence the count.
    return ok && mine > 0;
}

}  // namespace test_support
