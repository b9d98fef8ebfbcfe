/*
 * Tests write_file_atomic on real files: the content and folders it leaves, the access list it
 * sets, what a concurrent reader sees, and what remains after a failure. Each test works in a
 * TempDir of its own, so counting the folder's entries shows whether a temporary file was left
 * behind. The access tests read the list back through the Windows security calls and compare SIDs.
 */
#include <aclapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/atomic_file.h"

namespace client::platform {
namespace {

namespace fs = std::filesystem;

// The process id separates test programs running side by side, and the counter separates folders
// within one: process 4120 gets pelora-atomic-4120-0, then pelora-atomic-4120-1.
struct TempDir {
    TempDir() {
        static std::atomic<int> counter{0};
        path =
            fs::temp_directory_path() / ("pelora-atomic-" + std::to_string(GetCurrentProcessId()) +
                                         "-" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The overload with an error code does not throw, which a destructor must not do. A folder
        // that cannot be removed is simply left.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Reads the way another careful program would: sharing everything, so replacing stays possible.
std::string read_shared(const fs::path& p) {
    HANDLE h =
        CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // This text equals none of the contents the tests write, so a failed open counts as a wrong
    // read, also in the concurrent test.
    if (h == INVALID_HANDLE_VALUE) return "(cannot open)";
    std::string data;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
    CloseHandle(h);
    return data;
}

// Counts direct children only, files and folders alike, without going into subfolders.
std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFileWin, ReplacesContentCreatesFoldersLeavesNoTemporary) {
    TempDir dir;
    const fs::path file = dir.path / "a" / L"会话" / "session.json";
    write_file_atomic(file, "one");
    EXPECT_EQ(read_shared(file), "one");
    // The content grows from 3 to 300000 bytes and then shrinks to none, so bytes left over from
    // an earlier version would show.
    write_file_atomic(file, std::string(300000, 'x'));
    EXPECT_EQ(read_shared(file), std::string(300000, 'x'));
    write_file_atomic(file, "");
    EXPECT_EQ(read_shared(file), "");
    EXPECT_EQ(entries(file.parent_path()), 1u);
}

TEST(AtomicFileWin, OnlyTheCurrentUserHasAccess) {
    TempDir dir;
    const fs::path file = dir.path / "device_id";
    write_file_atomic(file, "id");
    PACL dacl = nullptr;
    // The list returned in dacl lies inside this descriptor, so only the descriptor is freed, and
    // only after the last entry has been read.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // A file with a null list is open to everyone, so this is part of the access check and not
    // just a guard for the loop.
    ASSERT_NE(dacl, nullptr);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    // The buffer takes a TOKEN_USER and, behind it, the SID it points to. A SID has at most 68
    // bytes, so 256 are enough. The buffer must outlive the SID pointer taken from it below.
    std::vector<BYTE> user(256);
    DWORD size = 0;
    ASSERT_TRUE(
        GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size));
    CloseHandle(token);

    // Windows keeps the one entry written; Wine derives the list from the file's mode and
    // always adds SYSTEM. Either way nobody else (Everyone, Users, Administrators) is listed.
    PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    ASSERT_TRUE(
        AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    int mine = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // All entry types begin with the same header, so the type can be read through this cast.
        // The SID at SidStart may be used only once the type is known.
        ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
        if (EqualSid(sid, me)) {
            ++mine;
        } else {
            EXPECT_TRUE(EqualSid(sid, system)) << "entry " << i << " is for someone else";
        }
    }
    EXPECT_EQ(mine, 1);
    FreeSid(system);
    LocalFree(descriptor);
}

// Whether the file's access list has an allowing entry for `sid`.
bool allows(const fs::path& file, PSID sid) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool found = false;
    // A null list has no entries, so the loop is skipped and the answer is false.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // Looks only for an entry naming this very SID. The rights it grants and access gained
        // through groups are not considered.
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sid))
            found = true;
    }
    LocalFree(descriptor);
    return found;
}

TEST(AtomicFileWin, InheritedAccessTakesWhatTheFolderHandsDown) {
    TempDir dir;
    // The folder hands Administrators full access down to its files, as the profile folder does.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
    EXPLICIT_ACCESSW grant{};
    grant.grfAccessPermissions = GENERIC_ALL;
    grant.grfAccessMode = SET_ACCESS;
    // Without this flag the entry would apply to the folder alone, and files created in it would
    // have nothing to inherit.
    grant.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    grant.Trustee.ptstrName = static_cast<LPWSTR>(admins);
    PACL acl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &grant, nullptr, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.path.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    LocalFree(acl);
    // Wine derives every access list from the file's mode and keeps none that is set.
    if (!allows(dir.path, admins)) {
        // GTEST_SKIP returns from the test, so the SID has to be freed first.
        FreeSid(admins);
        GTEST_SKIP() << "this system does not keep the access lists set";
    }

    // Both files go into the same folder and differ in the access argument, so the result for the
    // second shows that the default does not take on the folder's entry.
    write_file_atomic(dir.path / "Tarnvale.conf", "[Interface]", FileAccess::inherited);
    write_file_atomic(dir.path / "session.json", "{}");
    EXPECT_TRUE(allows(dir.path / "Tarnvale.conf", admins));
    EXPECT_FALSE(allows(dir.path / "session.json", admins));
    EXPECT_EQ(read_shared(dir.path / "Tarnvale.conf"), "[Interface]");
    FreeSid(admins);
}

TEST(AtomicFileWin, ReaderNeverSeesAMix) {
    TempDir dir;
    const fs::path file = dir.path / "f";
    // The contents differ in both letter and length, so a partial read or a mixture of the two
    // equals neither.
    const std::string a(100000, 'a'), b(200000, 'b');
    // Written before the thread starts, so the reader has a file to open from its first pass.
    write_file_atomic(file, a);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        // An exception leaving a thread's function would end the whole program. Caught here, it
        // becomes a test failure, and done is still set, without which the reader's loop would not
        // end.
        try {
            // Even rounds write b and odd ones a, so the first write already changes the content
            // and the last, round 39, leaves a.
            for (int i = 0; i < 40; ++i) write_file_atomic(file, i % 2 ? a : b);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            ++failures;
        }
        done = true;
    });
    int bad = 0;
    while (!done) {
        const auto s = read_shared(file);
        if (s != a && s != b) ++bad;
        Sleep(1);  // a reader that never lets go would block any replace on Windows
    }
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad, 0);
}

TEST(AtomicFileWin, FailureLeavesTargetAloneAndNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path / "target";
    // A folder that is not empty cannot be replaced by a file, which forces the write to fail at
    // its target.
    fs::create_directories(target / "inside");
    EXPECT_THROW(write_file_atomic(target, "lost"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    // The one entry is the target folder itself, so the failed write has removed its temporary
    // file.
    EXPECT_EQ(entries(dir.path), 1u);
}

}  // namespace
}  // namespace client::platform
