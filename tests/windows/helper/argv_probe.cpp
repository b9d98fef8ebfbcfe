// A child program for the process runner tests. It reads its arguments as the C runtime
// splits them, so what it prints shows exactly what CreateProcessW handed over.
//   argv_probe args ...            one line per argument: its UTF-8 bytes in hex
//   argv_probe emit OUT ERR CODE   writes the hex bytes OUT and ERR raw, exits with CODE
//   argv_probe flood N             N bytes to stderr, then N to stdout
//   argv_probe sleep MS
//   argv_probe cwd                 the working folder, as args prints it
//   argv_probe hold NAME MS        holds the named mutex NAME for MS milliseconds
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

void print_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string line;
    for (unsigned char c : bytes) {
        line += digits[c >> 4];
        line += digits[c & 15];
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 100;
    const std::string mode = utf8(argv[1]);
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) print_hex(utf8(argv[i]));
        return 0;
    }
    if (mode == "emit" && argc == 5) {
        // "-" stands for no bytes, since an empty argument is what args is there to test.
        const std::string out = utf8(argv[2]) == "-" ? "" : from_hex(utf8(argv[2]));
        const std::string err = utf8(argv[3]) == "-" ? "" : from_hex(utf8(argv[3]));
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fwrite(err.data(), 1, err.size(), stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        return std::wcstol(argv[4], nullptr, 10);
    }
    if (mode == "flood" && argc == 3) {
        const std::string block(std::wcstoul(argv[2], nullptr, 10), 'x');
        std::fwrite(block.data(), 1, block.size(), stderr);
        std::fflush(stderr);
        std::fwrite(block.data(), 1, block.size(), stdout);
        return 0;
    }
    if (mode == "sleep" && argc == 3) {
        Sleep(std::wcstoul(argv[2], nullptr, 10));
        return 0;
    }
    if (mode == "hold" && argc == 4) {
        if (!CreateMutexW(nullptr, FALSE, argv[2])) return 102;
        Sleep(std::wcstoul(argv[3], nullptr, 10));
        return 0;
    }
    if (mode == "cwd") {
        wchar_t folder[32768];
        const DWORD n = GetCurrentDirectoryW(32768, folder);
        if (n == 0 || n >= 32768) return 101;
        print_hex(utf8(folder));
        return 0;
    }
    return 100;
}
