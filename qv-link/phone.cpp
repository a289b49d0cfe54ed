/*
 * Opens a stream to one port on a phone by handing the target's usbmuxd endpoint and device id to
 * mux::connect_port.
 */
#include "qv-link/phone.h"

namespace qv::phone {

awaitable<qv::expected<mux::PhoneStream, CoreError>> connect(PhoneTarget target, std::uint16_t port,
                                                             mux::Options options) {
  co_return co_await mux::connect_port(target.usbmuxd, target.device_id, port, options);
}

}  // namespace qv::phone
