// Linux only: a network namespace whose TCP gives up, within seconds, a connection its program closed while
// the peer's shut window held back the rest (such a connection ends without a word to the peer; with the
// system's defaults that takes minutes). For tests of how a peer notices that.
#pragma once

#include <functional>
#include <string>

namespace qv::testing {

// Runs `body` on a thread of its own inside a new network namespace with its loopback up, one retry for a
// closed connection's last segments and retransmission back-off capped at 1 s. Whatever the thread
// starts (a runtime's workers, a child process) is inside too. The namespace has no name, so runs never
// meet, and it goes with its last thread. Empty when `body` ran; otherwise why it could not (not root,
// or a kernel without the settings).
std::string in_quick_netns(const std::function<void()>& body);

}  // namespace qv::testing
