// The accept loop of the control pipe: one session task per connection, until the service stops.
#pragma once

#include <chrono>
#include <memory>

#include "qv-base/async.h"
#include "qv-controller/controller.h"
#include "qv-service/client_limits.h"
#include "qv-service/session.h"
#include "qv-service/session_group.h"
#include "qv-service/windows/pipe.h"

namespace qv::server {

inline constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Serves until `shutdown` is cancelled; the sessions run in `sessions` and go on until the group is ended.
// At most `limits.max_clients` sessions run at once: a client beyond them is accepted at once and gets a
// place as client_limits.h shares them out between programs, or waits for one, or is turned away when too
// many wait.
async::awaitable<void> accept_loop(pipe::PipeListener& listener, async::CancellationToken shutdown,
                                   controller::ControllerHandle handle, std::shared_ptr<const Services> services,
                                   SessionGroup& sessions, ClientLimits limits = {});

}  // namespace qv::server
