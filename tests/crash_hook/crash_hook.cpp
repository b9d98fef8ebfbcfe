// A file named crash-now in the data folder makes the program fail the way its text says:
// "segv" (a write through a null pointer), "throw" (an exception leaving a thread), "abort".
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "client/file_text.h"
#include "client/paths.h"
#include "test_hooks.h"

namespace client {
namespace {

[[noreturn]] void fail_as(const std::string& how) {
    if (how.starts_with("throw")) throw std::runtime_error("forced by the crash hook");
    if (how.starts_with("abort")) std::abort();
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    std::abort();
}

}  // namespace

void start_test_hooks() {
    std::thread([] {
        const auto cue = data_dir() / "crash-now";
        for (;;) {
            if (const auto how = read_file_text(cue)) {
                std::error_code ec;
                std::filesystem::remove(cue, ec);
                fail_as(*how);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }).detach();
}

}  // namespace client
