#pragma once

#include <memory>

#include "tools/dev_service/dev_service.h"

namespace test_support {

// The stand-in service in this process, on ports of its own choosing, started.
inline std::unique_ptr<dev_service::Service> start_stand_in() {
    dev_service::Options options;
    options.api_port = 0;
    auto service = std::make_unique<dev_service::Service>(options);
    service->start();
    return service;
}

}  // namespace test_support
