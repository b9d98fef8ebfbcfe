#pragma once

#include "client/platform/process_runner.h"

namespace client::testing {

// The window owns its runner; this one lends it a runner the test keeps.
class LentRunner : public platform::ProcessRunner {
  public:
    explicit LentRunner(platform::ProcessRunner& inner) : inner_(inner) {}
    platform::ProcessResult run(const std::vector<std::string>& argv,
                                const platform::RunOptions& options) override {
        return inner_.run(argv, options);
    }

  private:
    platform::ProcessRunner& inner_;
};

}  // namespace client::testing
