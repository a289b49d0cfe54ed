/*
 * Watches the System event log for the Kernel-Power query and hands each delivered record,
 * rendered as XML, to a StandbyContext. subscribe builds a shared CallbackContext and passes its
 * raw pointer, with on_record as the callback, to the table's subscribe function. On success it
 * pins a copy for the rest of the process, so the pointer stays valid however late Windows calls
 * back. The returned Subscription closes the handle and then the context. system_event_log binds
 * the table to wevtapi.dll once and caches the result, null included.
 */
#include "qv-service/windows/standby.h"

#include <mutex>
#include <vector>

#include "qv-base/log.h"
#include "qv-service/utf16.h"
#include "qv-service/windows/win_error.h"

namespace qv::power::standby {

namespace {

// Contexts Windows may still call back with; never released.
void keep_forever(std::shared_ptr<CallbackContext> held) {
  // Guards the list, since separate subscribe calls may pin contexts at the same time.
  static std::mutex mu;
  // Grows by one entry per successful subscribe and is never cleared, so each pinned
  // CallbackContext outlives every callback.
  static std::vector<std::shared_ptr<CallbackContext>> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::move(held));
}

// Owns the subscription handle and shares the context with the pinned copy, so wake() can reach
// the StandbyContext.
class Subscription final : public StandbySubscription {
 public:
  Subscription(const EventLogApi* api, std::shared_ptr<CallbackContext> held, EVT_HANDLE handle)
      : api_(api), held_(std::move(held)), handle_(handle) {}
  // Closes the handle before the context; a failed close is only logged, and the context is closed
  // regardless.
  ~Subscription() override {
    if (!api_->close(handle_)) {
      QV_WARN(kStandbyTarget, "can't close the Modern Standby subscription: {}", win_error::text(GetLastError()));
    }
    held_->context->close();
    QV_DEBUG(kStandbyTarget, "stopped watching for Modern Standby");
  }
  const async::Notify& wake() const override { return held_->context->wake(); }

 private:
  const EventLogApi* api_;
  std::shared_ptr<CallbackContext> held_;
  EVT_HANDLE handle_;
};

}  // namespace

const EventLogApi* system_event_log() {
  // Runs once, on the first call, under static initialisation; its result, null included, is
  // cached, so a missing library is never looked for again. The module is never freed, so the
  // bound pointers stay valid.
  static const EventLogApi* table = []() -> const EventLogApi* {
    HMODULE lib = LoadLibraryExW(L"wevtapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (lib == nullptr) return nullptr;
    // Static so the returned pointer outlives the lambda.
    static EventLogApi api;
    api.subscribe =
        reinterpret_cast<decltype(api.subscribe)>(reinterpret_cast<void*>(GetProcAddress(lib, "EvtSubscribe")));
    api.render = reinterpret_cast<decltype(api.render)>(reinterpret_cast<void*>(GetProcAddress(lib, "EvtRender")));
    api.close = reinterpret_cast<decltype(api.close)>(reinterpret_cast<void*>(GetProcAddress(lib, "EvtClose")));
    // One missing export makes the whole table unusable, so callers see null rather than a partly
    // bound table.
    if (api.subscribe == nullptr || api.render == nullptr || api.close == nullptr) return nullptr;
    return &api;
  }();
  return table;
}

std::optional<std::string> render_record(const EventLogApi& api, EVT_HANDLE event) {
  DWORD used = 0;
  DWORD count = 0;
  // The first call passes no buffer and only learns the size: it should fail with
  // ERROR_INSUFFICIENT_BUFFER and set `used` to the bytes needed. Success or any other error gives
  // nothing.
  if (api.render(nullptr, event, EvtRenderEventXml, 0, nullptr, &used, &count)) return std::nullopt;
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  // Bytes become whole UTF-16 units; as the test shows, an odd count gains a unit, so 9 bytes give
  // 5 units and a 10-byte buffer.
  const std::size_t n = utf16::units_for_bytes(used);
  std::u16string buf(n, u'\0');
  DWORD bytes = 0;
  if (!api.render(nullptr, event, EvtRenderEventXml, static_cast<DWORD>(n * 2), buf.data(), &bytes, &count)) {
    return std::nullopt;
  }
  // Clamped to the buffer, and an odd byte count rounds down: 9 bytes written give 4 units.
  const std::size_t take = std::min<std::size_t>(n, bytes / 2);
  const std::string text = utf16::to_utf8_lossy(std::u16string_view(buf.data(), take));
  // The rendering's terminating NULs are removed so the text ends at the XML.
  return std::string(utf16::strip_trailing_nuls(text));
}

// The context is the raw CallbackContext pointer that subscribe pinned, so it is still alive here.
DWORD WINAPI on_record(EVT_SUBSCRIBE_NOTIFY_ACTION action, PVOID context, EVT_HANDLE event) {
  auto* held = static_cast<CallbackContext*>(context);
  if (action != EvtSubscribeActionDeliver) {
    // The error action passes the Win32 error code in place of the record.
    held->context->on_error(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event)));
    return ERROR_SUCCESS;
  }
  // A record that cannot be rendered still reaches the context as nothing; as the test shows, it
  // is logged at debug level and nothing is posted.
  held->context->on_record(render_record(*held->api, event));
  return ERROR_SUCCESS;
}

qv::expected<std::unique_ptr<StandbySubscription>, std::string> subscribe(const EventLogApi* api, PowerSender sender) {
  // A missing table is reported as ERROR_PROC_NOT_FOUND's text.
  if (api == nullptr) return qv::unexpected(win_error::text(ERROR_PROC_NOT_FOUND));
  auto held =
      std::make_shared<CallbackContext>(CallbackContext{std::make_shared<StandbyContext>(std::move(sender)), api});
  const EVT_HANDLE handle =
      api->subscribe(nullptr, nullptr, kChannel, kQuery, nullptr, held.get(), on_record, EvtSubscribeToFutureEvents);
  // On failure nothing was pinned, so the context and its sender are released on return.
  if (handle == nullptr) return qv::unexpected(win_error::text(GetLastError()));
  // Pinned only once a handle exists, because only then can Windows call back with the pointer.
  keep_forever(held);
  return std::make_unique<Subscription>(api, std::move(held), handle);
}

StandbySubscribe system_subscribe() {
  return [](PowerSender sender) { return subscribe(system_event_log(), std::move(sender)); };
}

}  // namespace qv::power::standby
