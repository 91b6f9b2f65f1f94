// DeviceService: the local device as the UI commands see it, over the shared
// DeviceManager; it keeps no copy of its own. Thread-safe; calls that save block on the
// database, so async callers run them on the blocking pool.
#pragma once

#include <memory>
#include <string>

#include "corvane_core/models/device.hpp"
#include "corvane_core/result.hpp"
#include "corvane_services/managers/device.hpp"

namespace corvane_services::services::device {

class DeviceService {
public:
  explicit DeviceService(std::shared_ptr<managers::device::DeviceManager> devices)
      : devices_(std::move(devices)) {}

  // As DeviceManager::local_device.
  corvane_core::Result<corvane_core::models::Device> get_local_device() {
    return devices_->local_device();
  }

  // The name is taken exactly as given (empty allowed); see
  // DeviceManager::rename_local_device.
  corvane_core::Result<void> set_device_name(std::string name) {
    return devices_->rename_local_device(std::move(name));
  }

private:
  std::shared_ptr<managers::device::DeviceManager> devices_;
};

}  // namespace corvane_services::services::device
