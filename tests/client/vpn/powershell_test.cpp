#include "client/vpn/powershell.h"

#include <gtest/gtest.h>

#include "support/fake_process_runner.h"

namespace client::vpn {
namespace {

using test_support::FakeProcessRunner;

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
        ASSERT_EQ(back.size(), 1u) << c.in;
        EXPECT_EQ(back[0], c.in);
    }
}

TEST(ElevatedCommand, QuotesProgramArgumentsAndFolder) {
    EXPECT_EQ(elevated_command({R"(C:\Users\it's\wireguard\wireguard.exe)",
                                "/uninstalltunnelservice", "Tarnvale"},
                               R"(C:\Users\it's\wireguard)"),
              R"($p = Start-Process -FilePath 'C:\Users\it''s\wireguard\wireguard.exe' )"
              R"(-ArgumentList @('/uninstalltunnelservice','Tarnvale') )"
              R"(-WorkingDirectory 'C:\Users\it''s\wireguard' )"
              R"(-Verb RunAs -Wait -PassThru -WindowStyle Hidden; exit $p.ExitCode)");
    EXPECT_EQ(elevated_command({"p.exe", "a'b", "c d"}, "C:\\"),
              R"($p = Start-Process -FilePath 'p.exe' -ArgumentList @('a''b','c d') )"
              R"(-WorkingDirectory 'C:\' -Verb RunAs -Wait -PassThru -WindowStyle Hidden; )"
              R"(exit $p.ExitCode)");
    EXPECT_EQ(elevated_command({"p.exe"}, "d"),
              "$p = Start-Process -FilePath 'p.exe' -ArgumentList @() -WorkingDirectory 'd' "
              "-Verb RunAs -Wait -PassThru -WindowStyle Hidden; exit $p.ExitCode");
    EXPECT_THROW(elevated_command({}, "d"), std::invalid_argument);
}

TEST(InstallScript, IsTheOneLineScriptWithQuotedValues) {
    const auto script =
        install_script({.wireguard_exe = R"(C:\it's\wg\wireguard.exe)",
                        .wg_cli = R"(C:\it's\wg\wg.exe)",
                        .cwd = R"(C:\it's\wg)",
                        .config_path = R"(C:\Users\o'neil\.tarnvale\Tarnvale.conf)"});
    EXPECT_EQ(
        script,
        R"($wg='C:\it''s\wg\wireguard.exe';$cli='C:\it''s\wg\wg.exe';$cwd='C:\it''s\wg';)"
        R"($conf='C:\Users\o''neil\.tarnvale\Tarnvale.conf';$svc='WireGuardTunnel$Tarnvale';)"
        R"($p=Start-Process -FilePath $wg -ArgumentList @('/installtunnelservice',$conf) )"
        R"(-WorkingDirectory $cwd -Verb RunAs -Wait -PassThru -WindowStyle Hidden;)"
        R"(if($p.ExitCode -ne 0){exit $p.ExitCode};)"
        R"(Start-Sleep -Seconds 2;$run=0;)"
        R"(for($i=0;$i -lt 15;$i++){$q=sc.exe query $svc 2>$null;)"
        R"(if($q -match 'RUNNING'){$run++; if($run -ge 3){exit 0};)"
        R"($hs=& $cli show Tarnvale latest-handshakes 2>$null;)"
        R"(if($hs -match '[1-9][0-9]{5,}'){exit 0};} else { $run=0 };Start-Sleep -Seconds 1};)"
        R"(exit 1)");
    EXPECT_EQ(script.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace client::vpn
