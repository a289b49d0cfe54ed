// XML property lists from a peer: the reader never crashes, and what it accepts is written back to XML
// that reads as the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv-base/plist.h"
#include "qv-base/plist_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = qv::plist::read_xml(text)) qv::plist::fuzz::check_round_trip(*v);
  return 0;
}
