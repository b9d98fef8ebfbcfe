/*
 * Checks where the WireGuard programs are looked for and how a registered command line is reduced
 * to its program. The folder search gets its file check as a function, so the test decides which
 * folders hold the program and sees what was asked, with no real files needed.
 */
#include <gtest/gtest.h>

#include <set>

#include "client/paths.h"
#include "client/platform/command_line.h"

namespace client {
namespace {

TEST(WireguardDir, FirstCandidateHoldingWireguardExeElseTheFirst) {
    const std::filesystem::path root = "/opt/pelora";
    // Joined by the platform's own separator, as the candidates are.
    const std::string bundled = (root / "wireguard").string();
    const std::string internal = (root / "_internal" / "wireguard").string();
    const std::string registered = "D:\\Tools\\WireGuard";
    const std::string installed = "C:\\Program Files\\WireGuard";
    const std::string installed32 = "C:\\Program Files (x86)\\WireGuard";
    const std::vector<std::filesystem::path> installs{registered, installed, installed32};
    // Candidates under the root come before the install folders, in the order given. With nothing
    // found the bundled folder is returned anyway, so a result does not prove that the program
    // exists.
    const struct {
        std::set<std::string> with_exe;
        std::string expected;
    } cases[] = {
        {{}, bundled},
        {{installed32}, installed32},
        {{installed, installed32}, installed},
        {{internal, installed32}, internal},
        {{registered, installed}, registered},
        {{bundled, internal, installed, installed32}, bundled},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        const auto dir = wireguard_dir(root, installs, [&](const std::filesystem::path& p) {
            asked.push_back(p.string());
            // parent_path() undoes the join with the file name, so the Windows paths match on
            // other platforms too, where a backslash is no separator.
            return c.with_exe.count(p.parent_path().string()) > 0 &&
                   p.filename() == "wireguard.exe";
        });
        EXPECT_EQ(dir.string(), c.expected);
        // The row with no hit is the one in which the search has to ask about all five folders.
        if (c.with_exe.empty()) {
            // Tried in order, each for wireguard.exe.
            std::vector<std::string> order;
            for (const auto& d : {bundled, internal, registered, installed, installed32})
                order.push_back((std::filesystem::path(d) / "wireguard.exe").string());
            EXPECT_EQ(asked, order);
        }
    }
}

TEST(WireguardDir, DefaultsBesideTheExecutable) {
    EXPECT_EQ(wireguard_dir(), app_root() / "wireguard");
}

TEST(WireguardDir, ProgramOfARegisteredCommandLine) {
    // A quoted program ends at the closing quote, or at the end of the line if there is none; an
    // unquoted one ends at the first blank after leading blanks are skipped. A blank line gives an
    // empty string.
    const struct {
        const char* line;
        const char* program;
    } cases[] = {
        {R"("C:\Program Files\WireGuard\wireguard.exe" /managerservice)",
         R"(C:\Program Files\WireGuard\wireguard.exe)"},
        {R"(  D:\wg\wireguard.exe /managerservice)", R"(D:\wg\wireguard.exe)"},
        {R"("D:\软件\[x] y\wireguard.exe")", R"(D:\软件\[x] y\wireguard.exe)"},
        {R"("unclosed)", "unclosed"},
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::program_of_command_line(c.line), c.program);
}

}  // namespace
}  // namespace client
