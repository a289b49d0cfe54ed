// Anything the reader accepts must be written back, compact and pretty, as text that reads back to the
// same value; the compact text is a fixed point of reading and writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qv-base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = parse(text);
  if (!value) {
    if (value.error().offset > size) std::abort();
    return 0;
  }
  const std::string compact = to_string(*value);
  const auto again = parse(compact);
  if (!again || !(*again == *value)) std::abort();
  if (to_string(*again) != compact) std::abort();
  const auto pretty = parse(to_string(*value, Layout::Pretty));
  if (!pretty || !(*pretty == *value)) std::abort();
  return 0;
}
