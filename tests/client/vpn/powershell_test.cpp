#include "client/vpn/powershell.h"

#include <gtest/gtest.h>

#include "client/tunnel/codec.h"
#include "support/fake_process_runner.h"

namespace client::vpn {
namespace {

using test_support::FakeProcessRunner;

// PowerShell also takes the curly quotes U+2018, U+2019, U+201A and U+201B as single quotes, so an
// undoubled one would end the literal early. Dollar signs, backticks and double quotes stay as
// they are, since they have no special meaning inside single quotes.
TEST(PsQuote, DoublesEverySingleQuotePowerShellKnows) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain $x `y \"z\"", "plain $x `y \"z\""},
        {"it's", "it''s"},
        {"a''b", "a''''b"},
        {"it\u2019s", "it\u2019\u2019s"},
        {"\u2018x\u201b", "\u2018\u2018x\u201b\u201b"},
        {"\u201a", "\u201a\u201a"},
        {"\u201c\u201d \u2017 \u2020", "\u201c\u201d \u2017 \u2020"},  // neighbours stay
        {"中文'目录", "中文''目录"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ps_quote(c.in), c.out) << c.in;
        // Read back as PowerShell reads a single-quoted string, the value is whole again.
        const auto back = FakeProcessRunner::single_quoted_values("x '" + ps_quote(c.in) + "' y");
        // One value means that no quote inside the input closed the literal early.
        ASSERT_EQ(back.size(), 1u) << c.in;
        EXPECT_EQ(back[0], c.in);
    }
}

// The runas verb needs UseShellExecute. If the start fails, the script walks down to the innermost
// exception and exits with 1223 when that is its native error code, otherwise with 1; after a
// successful start it waits and passes on the program's own exit code.
TEST(ElevatedCommand, StartsTheProgramThroughThePromptAndPassesItsExitCode) {
    EXPECT_EQ(elevated_command({R"(C:\Users\it's\wireguard\wireguard.exe)",
                                "/uninstalltunnelservice", "Tarnvale"},
                               R"(C:\Users\it's\wireguard)"),
              R"($s=New-Object System.Diagnostics.ProcessStartInfo;)"
              R"($s.FileName='C:\Users\it''s\wireguard\wireguard.exe';)"
              R"($s.Arguments='/uninstalltunnelservice Tarnvale';)"
              R"($s.WorkingDirectory='C:\Users\it''s\wireguard';)"
              R"($s.Verb='runas';$s.UseShellExecute=$true;$s.WindowStyle='Hidden';)"
              R"(try{$p=[System.Diagnostics.Process]::Start($s)}catch{$e=$_.Exception;)"
              R"(while($e.InnerException){$e=$e.InnerException};)"
              R"(if($e.NativeErrorCode -eq 1223){exit 1223};exit 1};)"
              R"(if(-not $p){exit 1};$p.WaitForExit();exit $p.ExitCode)");
    // An empty list has no program to start.
    EXPECT_THROW(elevated_command({}, "d"), std::invalid_argument);
}

TEST(ElevatedCommand, EveryArgumentReachesTheProgramWhole) {
    // Read back as PowerShell reads the quoted values, then split as the program's C runtime
    // splits its command line.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"/installtunnelservice", R"(C:\Users\John Smith\.tarnvale\Tarnvale.conf)"},
        {R"(C:\Users\o'neil\[x]\a.conf)", "it\u2019s", ""},
        {R"(trailing\)", R"(C:\Program Files\)", R"(say "hi")", R"(back\\"slash)"},
        {"中文 目录", "tab\there", "$env:x `y"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{R"(C:\Users\John Smith\[1]\wg's.exe)"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto values =
            FakeProcessRunner::single_quoted_values(elevated_command(argv, R"(D:\[a] b\it's)"));
        // The literals come in the order program, arguments, folder, verb. More may follow, such
        // as the window style, so only a minimum is required before indexing.
        ASSERT_GE(values.size(), 4u);
        EXPECT_EQ(values[0], argv[0]);
        EXPECT_EQ(FakeProcessRunner::split_windows_arguments(values[1]), args) << values[1];
        EXPECT_EQ(values[2], R"(D:\[a] b\it's)");
        EXPECT_EQ(values[3], "runas");
    }
}

TEST(InstallScript, InstallsAndChecksElevatedWithinItsDeadline) {
    const auto script =
        install_script({.wireguard_exe = R"(C:\it's\wg\wireguard.exe)",
                        .wg_cli = R"(C:\it's\wg\wg.exe)",
                        .cwd = R"(C:\it's\wg)",
                        .config_path = R"(C:\Users\o'neil x\.tarnvale\Tarnvale.conf)",
                        .sc_exe = R"(C:\Windows\System32\sc.exe)",
                        .end_unix_ms = 1767225642000});
    EXPECT_EQ(
        script,
        R"($cwd='C:\it''s\wg';$end=1767225642000;)"
        R"(function Run($f,$a){try{$s=New-Object System.Diagnostics.ProcessStartInfo;)"
        R"($s.FileName=$f;$s.Arguments=$a;$s.WorkingDirectory=$cwd;$s.UseShellExecute=$false;)"
        R"($s.CreateNoWindow=$true;$s.RedirectStandardOutput=$true;)"
        R"($p=[System.Diagnostics.Process]::Start($s);$t=$p.StandardOutput.ReadToEnd();)"
        R"($p.WaitForExit();@{c=$p.ExitCode;t=$t}}catch{@{c=1;t=''}}};)"
        R"(function Now{[DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds()};)"
        R"(if((Now) -gt $end-5000){exit 1460};)"
        R"($r=Run 'C:\it''s\wg\wireguard.exe' )"
        R"('/installtunnelservice "C:\Users\o''neil x\.tarnvale\Tarnvale.conf"';)"
        R"(if($r.c -ne 0){exit $r.c};)"
        R"($d=Run 'C:\Windows\System32\sc.exe' 'config WireGuardTunnel$Tarnvale start= demand';)"
        R"(Start-Sleep -Seconds 2;$run=0;)"
        R"(for($i=0;$i -lt 15 -and (Now) -lt $end;$i++){)"
        R"($q=(Run 'C:\Windows\System32\sc.exe' 'query WireGuardTunnel$Tarnvale').t;)"
        R"(if($q -match 'RUNNING'){$run++;if($run -ge 3){exit 0};)"
        R"($hs=(Run 'C:\it''s\wg\wg.exe' 'show Tarnvale latest-handshakes').t;)"
        R"(if($hs -match '[1-9][0-9]{5,}'){exit 0}}else{$run=0};Start-Sleep -Seconds 1};)"
        R"(exit 1)");
    EXPECT_EQ(script.find('\n'), std::string::npos);
}

TEST(EncodedPowershell, CarriesTheScriptAsUtf16) {
    const struct {
        std::string script, utf16le;
    } cases[] = {
        {"", ""},
        {"a'", std::string("a\0'\0", 4)},
        {"中😀", std::string("\x2D\x4E\x3D\xD8\x00\xDE", 6)},
        {"\xFF"
         "b",
         std::string("\xFD\xFF"
                     "b\0",
                     4)},  // invalid UTF-8 as U+FFFD
    };
    for (const auto& c : cases) {
        const auto argv = encoded_powershell_argv("ps.exe", c.script);
        ASSERT_EQ(argv.size(), 4u);
        EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.begin() + 3)),
                  (std::vector<std::string>{"ps.exe", "-NoProfile", "-EncodedCommand"}));
        // Every script first sets PowerShell's output to UTF-8.
        const std::string prefix = UTF8_OUTPUT;
        std::string wide_prefix;
        for (char ch : prefix) wide_prefix += std::string{ch, '\0'};
        EXPECT_EQ(proxy::base64_decode(argv[3]), wide_prefix + c.utf16le) << c.script;
    }
}

}  // namespace
}  // namespace client::vpn
