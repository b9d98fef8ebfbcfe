#include "client/platform/command_line.h"

namespace client::platform {

std::string quote_windows_argument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
        return std::string(arg);
    // Backslashes are literal unless they precede a quote, so those before a quote and those
    // before the closing quote are doubled.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string join_windows_arguments(const std::vector<std::string>& args) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line += ' ';
        line += quote_windows_argument(args[i]);
    }
    return line;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    const auto& program = argv.front();
    // Windows file names hold no quotes, so quoting the program whole is enough.
    std::string line = program.empty() || program.find_first_of(" \t") != std::string::npos
                           ? "\"" + program + "\""
                           : program;
    for (std::size_t i = 1; i < argv.size(); ++i) line += ' ' + quote_windows_argument(argv[i]);
    return line;
}

std::string program_of_command_line(std::string_view line) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return {};
    line.remove_prefix(start);
    if (line.front() == '"') {
        line.remove_prefix(1);
        return std::string(line.substr(0, line.find('"')));
    }
    return std::string(line.substr(0, line.find_first_of(" \t")));
}

}  // namespace client::platform
