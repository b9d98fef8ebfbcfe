/*
 * Gives fuzz targets their process-wide state: one mutable scripted answer, and a per-process
 * scratch folder set as the client's data directory.
 */
#include "stubs/fuzz_input.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "client/paths.h"

namespace fuzz {

ScriptedAnswer& answer() {
    static ScriptedAnswer scripted;
    return scripted;
}

void use_scratch_data_dir() {
    static const bool done = [] {
        const auto dir =
            std::filesystem::temp_directory_path() / ("pelora-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        client::testing::set_data_dir_override(dir);
        // Static because an atexit callback cannot capture; built before registration, so it is
        // destroyed only after the callback has run.
        static const std::filesystem::path remove_at_exit = dir;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(remove_at_exit, ec);
        });
        return true;
    }();
    (void)done;
}

}  // namespace fuzz
