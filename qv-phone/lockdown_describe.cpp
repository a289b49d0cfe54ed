/*
 * Connects to a phone's lockdown service, reads its device name and product type, and reports them
 * as a Described session event. describe_task sends exactly one event, tagged with the caller's
 * serial and number, even when reading fails. A failure is only logged at debug level and leaves
 * name and model unset. read_names reads the name before the model over one stream and closes it
 * only after both reads succeed.
 */
#include "qv-phone/lockdown_describe.h"

#include <optional>
#include <utility>

#include "qv-base/log.h"
#include "qv-base/text.h"

namespace qv::lockdown {

namespace {

// Yields text only when the value is present and holds a string; any other plist kind becomes
// empty.
std::optional<std::string> string_of(const std::optional<plist::Value>& v) {
  if (!v) return std::nullopt;
  if (const std::string* s = v->as_string()) return *s;
  return std::nullopt;
}

// The name and model as read, or the error that ended the reading.
awaitable<qv::expected<std::pair<std::optional<std::string>, std::optional<std::string>>, CoreError>> read_names(
    const phone::PhoneTarget& target, const DescribeOptions& options) {
  auto plain = co_await phone::connect(target, kPort, options.mux);
  if (!plain) co_return qv::unexpected(std::move(plain.error()));
  LockdownStream stream(std::move(*plain));
  auto name = co_await get_value(stream, "DeviceName", options.lockdown);
  if (!name) co_return qv::unexpected(std::move(name.error()));
  auto model = co_await get_value(stream, "ProductType", options.lockdown);
  if (!model) co_return qv::unexpected(std::move(model.error()));
  co_await close(std::move(stream), options.lockdown);
  co_return std::pair{string_of(*name), string_of(*model)};
}

}  // namespace

awaitable<void> describe_task(phone::PhoneTarget target, std::string serial, SessionEventSender events,
                              std::uint64_t number, DescribeOptions options) {
  SessionEvent::Described described;
  described.serial = std::move(serial);
  described.token = number;
  auto names = co_await read_names(target, options);
  if (names) {
    if (names->first) {
      const std::string_view trimmed = text::trim(*names->first);
      // A whitespace-only name such as "  " trims to empty and stays unset.
      if (!trimmed.empty()) described.name = std::string(trimmed);
    }
    // The model is passed on untrimmed.
    described.model = std::move(names->second);
  } else {
    QV_DEBUG(kLogTarget, "lockdown describe failed: {}", names.error().text());
  }
  SessionEvent event(std::move(described));
  co_await events.send(std::move(event));
}

}  // namespace qv::lockdown
