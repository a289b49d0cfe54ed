// A one-permit semaphore whose waiters get the permit in the order they asked for it, owner by owner: the
// waiters of one owner first in, first out, and owners in turn (async::Semaphore). A waiter that is
// cancelled (its task aborted or dropped) leaves the queue; a permit is handed to the next waiter when
// its holder lets go of it, also when the holder's task ends abnormally.
#pragma once

#include "qv-base/semaphore.h"

namespace qv::diagnostics {

class FifoSemaphore : public async::Semaphore {
 public:
  FifoSemaphore() : Semaphore(1) {}
  // Whether a holder has it now.
  bool taken() const { return available() == 0; }
};

}  // namespace qv::diagnostics
