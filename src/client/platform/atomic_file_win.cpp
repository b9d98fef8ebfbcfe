/*
 * Writes the data to a new file beside the target, flushes and closes it, then moves it over the
 * target, trying again while another program holds the target. Owner-only access is set as the
 * file is created, so there is no moment at which it has wider rights.
 */
#include <windows.h>

#include <atomic>
#include <string>
#include <system_error>
#include <vector>

#include "client/platform/atomic_file.h"

namespace client::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD code) {
    throw fs::filesystem_error(what, path,
                               std::error_code(static_cast<int>(code), std::system_category()));
}

// A security descriptor whose only entry gives the current user full access, not inherited
// from the folder: the Windows form of mode 0600.
class OwnerOnly {
  public:
    // A failed step leaves valid_ false and get() null. The caller must check for that, because
    // CreateFileW takes a null pointer to mean default rights, not owner-only ones.
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        // This call only asks for the length: it fails for want of a buffer and puts the bytes
        // needed in size.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        const bool ok =
            size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!ok) return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so the sum is four
        // more than needed. A 28-byte SID gives 8 + 12 + 28 = 48, of which 44 are used.
        acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return;
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        valid_ = true;
    }
    SECURITY_ATTRIBUTES* get() { return valid_ ? &attributes_ : nullptr; }

  private:
    std::vector<BYTE> user_;
    std::vector<BYTE> acl_;
    // attributes_ points to descriptor_, which points into acl_, so the object must stay in place
    // until the file is created.
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool valid_ = false;
};

// Sharing violations and denied access on replace are usually another program (a virus
// scanner, the search indexer) holding the target for a moment.
bool transient(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED;
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view data, FileAccess access) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());

    OwnerOnly owner_only;
    if (access == FileAccess::owner_only && !owner_only.get())
        fail("cannot build owner-only permissions", path, GetLastError());
    // No descriptor: the new file takes what its folder hands down, and a rename within the
    // folder keeps it.
    SECURITY_ATTRIBUTES* security = access == FileAccess::owner_only ? owner_only.get() : nullptr;

    static std::atomic<unsigned> counter{0};
    fs::path temp = path;
    // The process id and the counter keep concurrent writers apart: a.json in process 1234 first
    // becomes a.json.1234-0.tmp.
    temp += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter.fetch_add(1)) + L".tmp";
    // CREATE_NEW fails on an existing file instead of reusing it; the security attributes would
    // not apply to a file already there.
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot create temporary file", path, GetLastError());

    auto abandon = [&](const char* what) {
        // The code is read first because the cleanup calls may change it. The handle is closed
        // before the delete, which would fail while a handle without delete sharing is open.
        const DWORD code = GetLastError();
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileW(temp.c_str());
        fail(what, path, code);
    };
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // WriteFile takes a 32-bit length, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, nullptr)) abandon("cannot write temporary file");
        p += written;
        left -= written;
    }
    if (!FlushFileBuffers(file)) abandon("cannot write temporary file");
    const BOOL closed = CloseHandle(file);
    // Keeps abandon() from closing the handle a second time.
    file = INVALID_HANDLE_VALUE;
    if (!closed) abandon("cannot write temporary file");

    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(temp.c_str(), path.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        // Attempts 0 to 50 make 51 moves with 50 pauses of 20 ms, about a second in all.
        if (!transient(GetLastError()) || attempt == 50) abandon("cannot replace file");
        Sleep(20);
    }
}

}  // namespace client::platform
