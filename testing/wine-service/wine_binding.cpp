// The bindings of the service program that Wine forces to differ (see CMakeLists.txt). They replace, at
// link time, the definitions the shipped program takes from qv-tunnel's factory.cpp and qv-service's
// exit_roots.cpp; nothing else of the program changes.
#include <cstdlib>
#include <string>

#include "qv-controller/controller.h"
#include "qv-service/windows/service.h"
#include "qv-tunnel/windows/backend.h"
#include "qv-tunnel/windows/leftovers.h"
#include "testing/wintun-standin/ipconfig_standin.h"

namespace qv {

namespace backend {
// The backend with the IP configuration stand-in in place of IP Helper's writes and the DNS call.
std::shared_ptr<controller::BackendFactory> make_factory() {
  return std::make_shared<WindowsBackendFactory>(standin::ipconfig_api());
}
}  // namespace backend

namespace leftovers {
qv::expected<void, IoError> clean_up() { return clean_up(standin::ipconfig_api()); }
}  // namespace leftovers

namespace windows {
// The exit check against the built-in roots plus the test CA given as PEM text in QV_TEST_ROOTS_PEM
// (the main job's local trace server has a certificate from it; no simulated phone can show a
// certificate from the built-in roots).
std::shared_ptr<const exit_check::ExitCheck> service_exit_check() {
  const char* pem = std::getenv("QV_TEST_ROOTS_PEM");
  return std::make_shared<const exit_check::HttpsExitCheck>(tls::testing::exit_check_target_with_roots(
      controller::kTraceHost, exit_check::kTracePath, pem ? std::string_view(pem) : std::string_view()));
}
}  // namespace windows

}  // namespace qv
