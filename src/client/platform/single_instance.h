#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace client::platform {

// What one attempt at the Windows claim (a named mutex) says about other copies.
enum class MutexClaim { ours, another_copy, failed };

// CreateMutexW's outcome: whether it gave a handle, and the error it left. A copy that runs
// with other rights (elevated, from an installer) leaves a mutex this start may not open:
// that is a running copy too, never a reason to start a second one.
MutexClaim read_mutex_claim(bool handle_made, std::uint32_t last_error) noexcept;

// One running client per user. The first start holds a claim the system drops when the process
// ends, however it ends, so a crashed holder never blocks the next start; later starts knock on
// a small local channel of the holder's and leave.
class SingleInstance {
  public:
    // `name` names the claim; `folder` holds its lock file and socket where the platform needs
    // files (unused on Windows). Throws std::system_error when no claim can be made at all.
    SingleInstance(const std::string& name, const std::filesystem::path& folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True for the start that holds the claim.
    bool primary() const;

    // Holder only: from now on calls on_knock on a thread of its own for every later start,
    // and answers only when it returns true (the window came forward). Reading a knock and
    // sending the answer are each given up after `step`, so a later start that hangs never
    // blocks the next one. Throws std::system_error when the channel cannot be opened.
    void listen(std::function<bool()> on_knock,
                std::chrono::milliseconds step = std::chrono::seconds(3));

    // Later starts: asks the holder to come forward. Each step (reaching the channel, which the
    // holder may still be opening; sending; the answer) is given up after `step`. Returns
    // whether it answered. Never throws.
    bool knock(std::chrono::milliseconds step) noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace client::platform
