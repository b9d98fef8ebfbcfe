// The worst answers the JSON limits let through, against nlohmann's plain parse of the same text
// into its sorted map, in one run:
//   widest:  4 MiB of objects with 256 keys each
//   wide:    one object of 100,000 keys (1.3 MB), which an ordered object's own insertion makes
//            quadratic
//   deepest: 4 MiB of arrays nested MAX_JSON_DEPTH deep
//   refused: the 3,000-level nesting that used to crash
//
// Usage: bench_outside_json [--rounds N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/json_text.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string object_of(std::size_t keys) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
    return text + "}";
}

// As many copies of item as fit in 4 MiB, in one array.
std::string fill(const std::string& item) {
    std::string text = "[";
    while (text.size() + item.size() + 2 < (4u << 20)) {
        if (text.size() > 1) text += ',';
        text += item;
    }
    return text + "]";
}

template <class F>
double best_ms(int rounds, F&& f) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        f();
        best =
            std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

void row(const char* name, const std::string& text, int rounds) {
    client::JsonFault fault = client::JsonFault::none;
    const double ordered = best_ms(
        rounds, [&] { (void)client::parse_outside_json<nlohmann::ordered_json>(text, &fault); });
    const double plain = best_ms(rounds, [&] {
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        (void)parsed;
    });
    std::printf(
        "%-8s %8zu bytes  limited ordered %8.1f ms  plain map %8.1f ms  %s\n", name, text.size(),
        ordered, plain,
        fault == client::JsonFault::none ? "accepted" : client::json_fault_text(fault).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[++i]);
    }
    const int depth = client::MAX_JSON_DEPTH - 1;
    row("widest", fill(object_of(256)), rounds);
    row("deepest", fill(std::string(depth, '[') + std::string(depth, ']')), rounds);
    row("wide", object_of(100000), rounds);
    row("refused", "{\"detail\": " + std::string(3000, '[') + std::string(3000, ']') + "}", rounds);
    return 0;
}
