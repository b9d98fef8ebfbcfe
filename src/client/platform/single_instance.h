#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace client::platform {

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

    // Holder only: from now on calls on_knock on a thread of its own for every later start.
    // Throws std::system_error when the channel cannot be opened.
    void listen(std::function<void()> on_knock);

    // Later starts: asks the holder to come forward, retrying until `wait` has passed while it
    // is still starting up. Returns whether it answered. Never throws.
    bool knock(std::chrono::milliseconds wait) noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace client::platform
