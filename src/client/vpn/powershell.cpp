#include "client/vpn/powershell.h"

#include <stdexcept>

#include "client/vpn/vpn_constants.h"

namespace client::vpn {
namespace {

// U+2018 to U+201B in UTF-8: E2 80 98 .. E2 80 9B.
bool typographic_quote_at(std::string_view text, std::size_t i) {
    return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
           static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
           static_cast<unsigned char>(text[i + 2]) <= 0x9B;
}

std::string single_quoted(std::string_view text) { return "'" + ps_quote(text) + "'"; }

}  // namespace

std::string ps_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            out += "''";
        } else if (typographic_quote_at(text, i)) {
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
    std::string arg_list;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i > 1) arg_list += ',';
        arg_list += single_quoted(args[i]);
    }
    return "$p = Start-Process -FilePath " + single_quoted(args[0]) + " -ArgumentList @(" + arg_list +
           ") -WorkingDirectory " + single_quoted(cwd) +
           " -Verb RunAs -Wait -PassThru -WindowStyle Hidden; exit $p.ExitCode";
}

std::string install_script(const InstallScriptValues& v) {
    std::string script;
    script += "$wg=" + single_quoted(v.wireguard_exe) + ";$cli=" + single_quoted(v.wg_cli) +
              ";$cwd=" + single_quoted(v.cwd) + ";$conf=" + single_quoted(v.config_path) +
              ";$svc=" + single_quoted(SERVICE_NAME) + ";";
    script +=
        "$p=Start-Process -FilePath $wg -ArgumentList @('/installtunnelservice',$conf) "
        "-WorkingDirectory $cwd -Verb RunAs -Wait -PassThru -WindowStyle Hidden;";
    script += "if($p.ExitCode -ne 0){exit $p.ExitCode};";
    script += "Start-Sleep -Seconds 2;$run=0;";
    // The tunnel name goes in bare: it is a fixed word, never outside input.
    script += std::string(
                  "for($i=0;$i -lt 15;$i++){$q=sc.exe query $svc 2>$null;"
                  "if($q -match 'RUNNING'){$run++; if($run -ge 3){exit 0};"
                  "$hs=& $cli show ") +
              TUNNEL_NAME +
              " latest-handshakes 2>$null;if($hs -match '[1-9][0-9]{5,}'){exit 0};} "
              "else { $run=0 };Start-Sleep -Seconds 1};";
    script += "exit 1";
    return script;
}

std::vector<std::string> powershell_argv(std::string command) {
    return {"powershell", "-NoProfile", "-Command", std::move(command)};
}

}  // namespace client::vpn
