#include "client/vpn/powershell.h"

#include <stdexcept>

#include "client/platform/command_line.h"
#include "client/tunnel/codec.h"
#include "client/vpn/vpn_constants.h"

namespace client::vpn {
namespace {

// U+2018 to U+201B in UTF-8: E2 80 98 .. E2 80 9B.
bool typographic_quote_at(std::string_view text, std::size_t i) {
    // The length test comes first, so a character cut off at the end of the text is no match. E2
    // 80 99 matches; E2 80 9C, a double quote, does not.
    return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
           static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
           static_cast<unsigned char>(text[i + 2]) <= 0x9B;
}

std::string single_quoted(std::string_view text) { return "'" + ps_quote(text) + "'"; }

// -EncodedCommand takes UTF-16LE. Invalid UTF-8 becomes U+FFFD.
std::string utf16le(std::string_view utf8) {
    std::string out;
    // Writes the low byte first: U+4E2D becomes 2D 4E.
    auto unit = [&out](std::uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The number of continuation bytes the lead byte announces; -1 for a byte that cannot
        // start a character.
        const int extra = c < 0x80         ? 0
                          : (c >> 5) == 6  ? 1
                          : (c >> 4) == 14 ? 2
                          : (c >> 3) == 30 ? 3
                                           : -1;
        // The mask keeps the payload bits of the lead byte: with two bytes to follow it is 0x0F,
        // so E2 gives 2.
        std::uint32_t cp = extra <= 0 ? c : c & (0x7F >> (extra + 1));
        // A sequence that would run past the end of the text is refused before its bytes are read.
        bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < utf8.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            ok = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (!ok || cp > 0x10FFFF) {
            unit(0xFFFD);
            // Only one byte is skipped, so reading picks up again at the next one: E2 followed by
            // "A" gives U+FFFD and then "A".
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, which gives D83D
        // and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// Runs a program hidden in $cwd and hands back its exit code and standard output; code 1 and
// no text when it cannot start. .NET's process start takes paths literally, where PowerShell's
// own commands read [ and ] as wildcards.
constexpr const char* RUN_FUNCTION =
    "function Run($f,$a){try{$s=New-Object System.Diagnostics.ProcessStartInfo;"
    "$s.FileName=$f;$s.Arguments=$a;$s.WorkingDirectory=$cwd;$s.UseShellExecute=$false;"
    "$s.CreateNoWindow=$true;$s.RedirectStandardOutput=$true;"
    "$p=[System.Diagnostics.Process]::Start($s);$t=$p.StandardOutput.ReadToEnd();"
    "$p.WaitForExit();@{c=$p.ExitCode;t=$t}}catch{@{c=1;t=''}}};";

}  // namespace

// Only doubles the quotes; the surrounding ones are the caller's to add. The text it's becomes
// it''s, and other bytes pass through unchanged.
std::string ps_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            out += "''";
        } else if (typographic_quote_at(text, i)) {
            // All three bytes are doubled as a unit, and the index then skips the two that the
            // loop's own step does not.
            const auto quote = text.substr(i, 3);
            out.append(quote).append(quote);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string elevated_command(const std::vector<std::string>& args, std::string_view cwd) {
    if (args.empty()) throw std::invalid_argument("elevated_command: no program");
    // The program goes into FileName by itself, so only the remaining arguments are joined into
    // the command line.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Process.Start waits while the prompt is open; a declined prompt throws a Win32 error whose
    // native code is ERROR_CANCELLED.
    return "$s=New-Object System.Diagnostics.ProcessStartInfo;$s.FileName=" +
           single_quoted(args[0]) +
           ";$s.Arguments=" + single_quoted(platform::join_windows_arguments(rest)) +
           ";$s.WorkingDirectory=" + single_quoted(cwd) +
           ";$s.Verb='runas';$s.UseShellExecute=$true;$s.WindowStyle='Hidden';"
           "try{$p=[System.Diagnostics.Process]::Start($s)}catch{$e=$_.Exception;"
           "while($e.InnerException){$e=$e.InnerException};"
           "if($e.NativeErrorCode -eq 1223){exit 1223};exit 1};"
           "if(-not $p){exit 1};$p.WaitForExit();exit $p.ExitCode";
}

std::string install_script(const InstallScriptValues& v) {
    using platform::join_windows_arguments;
    std::string script;
    script += "$cwd=" + single_quoted(v.cwd) + ";$end=" + std::to_string(v.end_unix_ms) + ";";
    script += RUN_FUNCTION;
    script += "function Now{[DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds()};";
    script += "if((Now) -gt $end-" + std::to_string(INSTALL_LEAD_MS) + "){exit " +
              std::to_string(EXIT_ANSWERED_TOO_LATE) + "};";
    script += "$r=Run " + single_quoted(v.wireguard_exe) + " " +
              single_quoted(join_windows_arguments({"/installtunnelservice", v.config_path})) +
              ";if($r.c -ne 0){exit $r.c};";
    // WireGuard installs the service to start with Windows; ours comes up only when the user
    // connects, so a PC shut down while connected boots without it.
    script += "$d=Run " + single_quoted(v.sc_exe) + " " +
              single_quoted(join_windows_arguments({"config", SERVICE_NAME, "start=", "demand"})) +
              ";";
    script += "Start-Sleep -Seconds 2;$run=0;";
    script += "for($i=0;$i -lt 15 -and (Now) -lt $end;$i++){$q=(Run " + single_quoted(v.sc_exe) +
              " " + single_quoted(join_windows_arguments({"query", SERVICE_NAME})) + ").t;";
    script += "if($q -match 'RUNNING'){$run++;if($run -ge 3){exit 0};$hs=(Run " +
              single_quoted(v.wg_cli) + " " +
              single_quoted(join_windows_arguments({"show", TUNNEL_NAME, "latest-handshakes"})) +
              ").t;if($hs -match '[1-9][0-9]{5,}'){exit 0}}else{$run=0};Start-Sleep -Seconds 1};";
    script += "exit 1";
    return script;
}

std::string removal_script(const RemovalScriptValues& v) {
    using platform::join_windows_arguments;
    const auto sc = [&](std::initializer_list<std::string> args) {
        return single_quoted(v.sc_exe) + " " + single_quoted(join_windows_arguments(args));
    };
    std::string script = "$step='remove';$cwd=" + single_quoted(v.cwd) + ";";
    script += RUN_FUNCTION;
    if (!v.wireguard_exe.empty())
        script += "$u=Run " + single_quoted(v.wireguard_exe) + " " +
                  single_quoted(join_windows_arguments({"/uninstalltunnelservice", TUNNEL_NAME})) +
                  ";Start-Sleep -Milliseconds 500;";
    // sc query exits with 1060 once the service is gone.
    script += "for($i=0;$i -lt 3;$i++){$q=(Run " + sc({"query", SERVICE_NAME}) +
              ");if($q.c -eq 1060){exit 0};$s1=Run " + sc({"stop", SERVICE_NAME}) +
              ";Start-Sleep -Milliseconds 400;$s2=Run " + sc({"delete", SERVICE_NAME}) +
              ";Start-Sleep -Milliseconds 400};";
    script += "$f=(Run " + sc({"query", SERVICE_NAME}) + ");if($f.c -eq 1060){exit 0};exit 1";
    return script;
}

std::vector<std::string> powershell_argv(std::string powershell_exe, std::string command) {
    return {std::move(powershell_exe), "-NoProfile", "-Command", UTF8_OUTPUT + std::move(command)};
}

std::vector<std::string> encoded_powershell_argv(std::string powershell_exe,
                                                 std::string_view script) {
    return {std::move(powershell_exe), "-NoProfile", "-EncodedCommand",
            proxy::base64_encode(utf16le(UTF8_OUTPUT + std::string(script)))};
}

}  // namespace client::vpn
