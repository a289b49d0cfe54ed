// The tasks that belong to a phone session and report to the controller through the session-event channel.
// The status and metrics relays are the phone streams' own (qv-phone/phone_streams.h).
#include <utility>
#include <vector>

#include "qv-controller/controller_state.h"

namespace qv::controller {

void spawn_session_task(SessionTasks& tasks, const async::Executor& executor, awaitable<void> task) {
  std::erase_if(tasks, [](const async::AbortOnDrop<void>& t) { return t.handle().is_finished(); });
  tasks.emplace_back(async::spawn(executor, std::move(task)));
}

awaitable<void> report_when_done(awaitable<void> watch, SessionEventSender events, std::uint64_t session) {
  co_await std::move(watch);
  // Nobody listening any more is no failure: the session has ended anyway.
  SessionEvent event = SessionEvent::TaskEnded{session};
  co_await events.send(std::move(event));
}

awaitable<void> relay_battery(async::Receiver<battery::DetailsMessage> details, SessionEventSender events,
                              std::uint64_t session) {
  while (auto item = co_await details.recv()) {
    SessionEvent event = SessionEvent::Battery{session, std::move(*item)};
    if (!co_await events.send(std::move(event))) co_return;
  }
}

}  // namespace qv::controller
