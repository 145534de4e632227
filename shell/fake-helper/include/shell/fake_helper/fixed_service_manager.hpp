#pragma once
// Test-only: a service manager that always reports one status and registers without a word.

#include "shell/helper_client/service_manager.hpp"

namespace shell::fake_helper {

class FixedServiceManager final : public ServiceManager {
public:
    explicit FixedServiceManager(ServiceStatus status) : status_(status) {}
    ServiceStatus status() override { return status_; }
    common::Result<void> register_service() override { return {}; }

private:
    ServiceStatus status_;
};

}  // namespace shell::fake_helper
