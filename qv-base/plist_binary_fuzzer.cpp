// Binary property lists from a peer: the reader never crashes, and what it accepts survives the XML form.
#include <cstddef>
#include <cstdint>
#include <span>

#include "qv-base/plist.h"
#include "qv-base/plist_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto v = qv::plist::read_binary(bytes);
  if (size >= 8 && std::string_view(reinterpret_cast<const char*>(data), 8) == "bplist00") {
    // Form detection hands every "bplist00" input to the binary reader.
    auto detected = qv::plist::read(bytes);
    if (detected.has_value() != v.has_value() || (v && !(*detected == *v)))
      qv::plist::fuzz::broken("form detection disagrees with the binary reader");
  }
  if (v) qv::plist::fuzz::check_round_trip(*v);
  return 0;
}
