// The accept loop of the control pipe: one session task per connection, until the service stops.
#pragma once

#include <chrono>
#include <memory>

#include "qv-base/async.h"
#include "qv-controller/controller.h"
#include "qv-service/session.h"
#include "qv-service/windows/pipe.h"

namespace qv::server {

inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Serves until `shutdown` is cancelled; sessions already running go on.
async::awaitable<void> accept_loop(pipe::PipeListener& listener, async::CancellationToken shutdown,
                                   controller::ControllerHandle handle, std::shared_ptr<const Services> services);

}  // namespace qv::server
