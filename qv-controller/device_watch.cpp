#include <algorithm>
#include <utility>

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"

namespace qv::controller {

namespace {

void record_usb(Controller& c, ipc::EventKind kind) {
  ipc::HealthEvent e;
  e.t = c.wall_now();
  e.kind = kind;
  c.health.record(e);
}

bool listed(const std::vector<UsbmuxDevice>& devices, std::uint32_t device_id) {
  return std::any_of(devices.begin(), devices.end(), [&](const UsbmuxDevice& d) { return d.device_id == device_id; });
}

void sort_by_serial(std::vector<UsbmuxDevice>& devices) {
  std::stable_sort(devices.begin(), devices.end(),
                   [](const UsbmuxDevice& a, const UsbmuxDevice& b) { return a.serial < b.serial; });
}

struct Watch {
  async::Receiver<UsbmuxEvent> events;
  std::vector<UsbmuxDevice> devices;
};

// Listen (which starts the listener task), then the device list. Attach events that usbmuxd queues between
// the two are applied afterwards and count as repeats.
awaitable<qv::expected<Watch, CoreError>> listen_and_list(mux::Endpoint address) {
  auto events = co_await mux::listen(address);
  if (!events) co_return qv::unexpected(std::move(events.error()));
  auto devices = co_await mux::list_devices(address);
  // A failed list drops the new receiver, which ends the new listener.
  if (!devices) co_return qv::unexpected(std::move(devices.error()));
  co_return Watch{std::move(*events), std::move(*devices)};
}

}  // namespace

awaitable<void> connect_usbmuxd(Controller& c, const SessionEventSender& events) {
  auto watch = co_await listen_and_list(c.config.usbmuxd);
  if (!watch) {
    QV_DEBUG(kLogTarget, "usbmuxd not reachable: {}", watch.error().text());
    c.usbmux_listening = false;
    c.no_phone_logged = false;
    c.next_usbmuxd_attempt = c.now() + c.config.usbmuxd_retry;
    co_return;
  }
  c.usbmux_events = std::move(watch->events);
  std::vector<UsbmuxDevice>& list = watch->devices;
  if (list.empty() && !c.no_phone_logged) QV_DEBUG(kLogTarget, "usbmuxd lists no iPhone");
  c.no_phone_logged = list.empty();
  for (const UsbmuxDevice& d : list) {
    if (!listed(c.devices, d.device_id)) record_usb(c, ipc::EventKind::UsbAttached);
  }
  c.devices = std::move(list);
  for (const std::string& serial : stale_phones(c, c.devices)) forget_phone(c, serial);
  describe_new_phones(c, events);
  c.usbmux_listening = true;
  c.arm_connect();
}

awaitable<void> handle_usbmux_event(Controller& c, std::optional<UsbmuxEvent> event, const SessionEventSender& events) {
  if (!event) {
    QV_WARN(kLogTarget, "usbmuxd connection closed");
    c.usbmux_events.reset();
    c.no_phone_logged = false;
    for (std::size_t i = 0; i < c.devices.size(); ++i) record_usb(c, ipc::EventKind::UsbDetached);
    c.devices.clear();
    c.labels.clear();
    for (auto& [serial, entry] : c.describing) entry.task.abort();
    c.describing.clear();
    co_await lose_session(c, std::nullopt);
    c.next_usbmuxd_attempt = c.now() + c.config.usbmuxd_retry;
    co_return;
  }

  if (auto* attached = std::get_if<UsbmuxEvent::Attached>(&event->kind)) {
    c.no_phone_logged = false;
    if (!listed(c.devices, attached->device.device_id)) {
      forget_phone(c, attached->device.serial);
      record_usb(c, ipc::EventKind::UsbAttached);
      c.devices.push_back(std::move(attached->device));
      if (c.devices.size() >= 2) sort_by_serial(c.devices);
      describe_new_phones(c, events);
    }
    c.arm_connect();
  } else if (auto* detached = std::get_if<UsbmuxEvent::Detached>(&event->kind)) {
    c.no_phone_logged = false;
    const std::uint32_t id = detached->device_id;
    auto first =
        std::find_if(c.devices.begin(), c.devices.end(), [&](const UsbmuxDevice& d) { return d.device_id == id; });
    const bool was_listed = first != c.devices.end();
    if (was_listed) {
      const std::string serial = first->serial;
      forget_phone(c, serial);
      record_usb(c, ipc::EventKind::UsbDetached);
      std::erase_if(c.devices, [&](const UsbmuxDevice& d) { return d.device_id == id; });
    }
    if (c.session && c.session->device_id == id) {
      co_await lose_session(c, std::nullopt);
      if (!c.settings.stored.auto_connect) c.connect_requested = false;
      c.last_error = ipc::ErrorReason(ipc::ErrorCode::PhoneGone);
      c.arm_connect();
    } else if (was_listed && !c.next_connect_attempt) {
      // One phone fewer may leave the one the choice was waiting for (the other of two): a connect that
      // found no clear choice cleared the retry time, so only this event can schedule the next attempt.
      // An attempt already scheduled keeps its time: another phone going cuts no back-off short.
      c.arm_connect();
    }
  }
}

void handle_described(Controller& c, SessionEvent::Described described) {
  auto entry = c.describing.find(described.serial);
  if (entry == c.describing.end() || entry->second.token != described.token) return;
  c.describing.erase(entry);  // the task has reported; its handle is released, not aborted
  const bool still_listed = std::any_of(c.devices.begin(), c.devices.end(),
                                        [&](const UsbmuxDevice& d) { return d.serial == described.serial; });
  if (!still_listed) return;
  c.labels[described.serial] = ipc::DeviceLabel{std::move(described.name), std::move(described.model)};
}

}  // namespace qv::controller
