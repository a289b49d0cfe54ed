// The shipped service's exit check; kept apart so that the test link under Wine can bind its own.
#include "qv-controller/controller.h"
#include "qv-service/windows/service.h"

namespace qv::windows {

std::shared_ptr<const exit_check::ExitCheck> service_exit_check() {
  return exit_check::make_exit_check(controller::kTraceHost);
}

}  // namespace qv::windows
