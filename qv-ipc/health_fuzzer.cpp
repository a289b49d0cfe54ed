// Any history line that decodes is written back as a line that decodes to the same event, and that line
// is a fixed point of reading and writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv-ipc/health.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::ipc;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto event = parse_health_event(line);
  if (!event) {
    if (event.error().message.empty()) std::abort();
    return 0;
  }
  const std::string written = serialize_health_event_file(*event);
  const auto again = parse_health_event(written);
  if (!again || !(*again == *event)) std::abort();
  if (serialize_health_event_file(*again) != written) std::abort();
  return 0;
}
