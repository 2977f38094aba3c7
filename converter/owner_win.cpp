#include "owner_win.h"

#include <aclapi.h>
#include <sddl.h>

#include "widechar_win.h"

// The owner of h as a string SID; "" on a volume that keeps no owners
// (FAT, exFAT), where anyone may write any file.
std::string owner_of(HANDLE h)
{
    DWORD flags = 0;
    if (GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        !(flags & FILE_PERSISTENT_ACLS))
        return "";
    PSID sid = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::string owner = "?";
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr, nullptr, &sd) ==
        ERROR_SUCCESS) {
        LPWSTR text = nullptr;
        if (sid && ConvertSidToStringSidW(sid, &text)) {
            owner = to_utf8(text);
            LocalFree(text);
        }
        LocalFree(sd);
    }
    return owner;
}

// The user this process runs as, as a string SID.
std::string own_sid()
{
    static std::string sid;
    HANDLE token;
    if (!sid.empty() || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return sid;
    unsigned char buf[256];
    DWORD len = 0;
    LPWSTR text = nullptr;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buf)->User.Sid, &text)) {
        sid = to_utf8(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}
