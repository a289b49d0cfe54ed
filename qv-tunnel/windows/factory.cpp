// Kept apart from the backend so that only the service, never a test, links the system's table.
#include "qv-tunnel/windows/backend.h"

namespace qv::backend {

std::shared_ptr<controller::BackendFactory> make_factory() {
  return std::make_shared<WindowsBackendFactory>(os::real_api());
}

}  // namespace qv::backend

#include "qv-tunnel/windows/leftovers.h"

namespace qv::leftovers {

qv::expected<void, IoError> clean_up() { return clean_up(os::real_api()); }

}  // namespace qv::leftovers
