// The short task that names a newly listed phone: it reads the phone's DeviceName and ProductType on a
// plain lockdown connection (no pairing record, no session, no TLS) and reports them to the controller
// as one Described event. It never fails as a whole: a failure is logged and gives an event without
// name and model.
#pragma once

#include <cstdint>
#include <string>

#include "qv-base/async.h"
#include "qv-link/lockdown.h"
#include "qv-link/phone.h"
#include "qv-phone/session_event.h"

namespace qv::lockdown {

struct DescribeOptions {
  Limits lockdown;  // every send, reply read and the close
  mux::Options mux;
};

// Sends exactly one SessionEvent::Described with `serial`, the trimmed DeviceName (absent when not a
// string or empty after trimming), the ProductType as received and `number`, waiting for room in the
// channel; a closed channel drops it. An aborted task sends nothing.
awaitable<void> describe_task(phone::PhoneTarget target, std::string serial, SessionEventSender events,
                              std::uint64_t number, DescribeOptions options = {});

}  // namespace qv::lockdown
