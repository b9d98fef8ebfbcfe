/*
 * Gives the VPN tests a machine of their own: scratch folders, a fake process runner, and an
 * options object whose hooks read and write the fixture's fields. A test sets fields such as
 * `admin` or `counters`, calls options() and hands the result to the code under test, then reads
 * back what the hooks recorded. Waits are recorded instead of slept and the clock is fixed, so
 * checks that span seconds finish at once. GateRunner wraps a runner to stop one call at a known
 * point and so play two threads against each other.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/vpn/vpn_options.h"
#include "support/fake_process_runner.h"
#include "support/scratch_dir.h"

namespace client::vpn::testing {

using namespace std::chrono_literals;
using test_support::FakeProcessRunner;
using test_support::ProgramOutcome;
using test_support::ServiceState;

// Holds a finished run back until released, so a poll can be caught half-way.
class GateRunner : public platform::ProcessRunner {
  public:
    explicit GateRunner(platform::ProcessRunner& inner) : inner_(inner) {}
    platform::ProcessResult run(const std::vector<std::string>& argv,
                                const platform::RunOptions& options) override {
        // The inner run finishes before the mutex is taken, so its call is already recorded when
        // wait_entered() returns, and arm() and release() are not blocked by a slow program.
        auto result = inner_.run(argv, options);
        std::unique_lock lock(mutex_);
        if (armed_) {
            // Disarming here holds one run per arm(); runs from other threads pass straight
            // through meanwhile.
            armed_ = false;
            entered_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
        }
        return result;
    }
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    void wait_entered() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Stays set, so a gate holds one run in its life: after release() a newly armed run would
        // not wait.
        released_ = true;
        cv_.notify_all();
    }

  private:
    platform::ProcessRunner& inner_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool armed_ = false, entered_ = false, released_ = false;
};

// A scratch folder that stands for the application and profile folders. The WireGuard folder
// sits below a name with an apostrophe, as a user folder may.
class VpnFixture : public ::testing::Test {
  protected:
    VpnFixture() : root(scratch.path()) {
        wg_dir = root / "it's" / "wireguard";
        config_dir = root / "home" / ".tarnvale";
        // config_dir is left uncreated, so the code under test has to make it.
        std::filesystem::create_directories(wg_dir);
    }

    void add_program(const char* name) { std::ofstream(wg_dir / name).put('\0'); }
    void add_wireguard() {
        add_program("wireguard.exe");
        add_program("wg.exe");
    }

    // The runner plays a process with the rights `admin` says.
    VpnOptions options() {
        // Taken from `admin` at the time of this call, while is_admin reads the field when asked,
        // so set `admin` first. It reaches the fixture's own runner; a test with another runner
        // sets the rights there itself.
        runner.set_elevated(admin);
        VpnOptions o;
        o.wireguard_dir = [this] { return wg_dir; };
        o.config_dir = [this] { return config_dir; };
        o.is_admin = [this] { return admin; };
        o.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        o.system_dir = [] { return std::filesystem::path("C:\\Windows\\System32"); };
        o.now = [] { return NOW; };
        o.adapter_counters = [this](const std::string& name) {
            adapter_names.push_back(name);
            return counters;
        };
        o.poll_interval = 2ms;
        return o;
    }

    std::string wireguard_exe() const { return (wg_dir / "wireguard.exe").string(); }
    std::string wg_exe() const { return (wg_dir / "wg.exe").string(); }
    static std::string system_exe(const char* name) {
        return (std::filesystem::path("C:\\Windows\\System32") / name).string();
    }
    static std::string sc_exe() { return system_exe("sc.exe"); }
    static std::string powershell_exe() {
        return (std::filesystem::path("C:\\Windows\\System32") / "WindowsPowerShell" / "v1.0" /
                "powershell.exe")
            .string();
    }
    std::string sc_query() const { return sc_exe() + " query WireGuardTunnel$Tarnvale"; }

    // 2026-01-01T00:00:00Z.
    static inline const std::chrono::system_clock::time_point NOW{
        std::chrono::milliseconds(1'767'225'600'000)};

    test_support::ScratchDir scratch;  // declared first: made before, removed after the rest
    std::filesystem::path root, wg_dir, config_dir;
    FakeProcessRunner runner;
    bool admin = false;
    std::vector<std::chrono::milliseconds> sleeps;
    std::optional<platform::AdapterCounters> counters;  // none: no tunnel adapter
    std::vector<std::string> adapter_names;
};

}  // namespace client::vpn::testing
