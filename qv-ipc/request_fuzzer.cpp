// Any line that decodes as a request re-encodes to a line that decodes to the same request, and that
// encoding is a fixed point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv-ipc/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::ipc;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto request = decode_request(line);
  if (!request) {
    if (request.error().message.empty()) std::abort();
    return 0;
  }
  const std::string encoded = encode_request(*request);
  const auto again = decode_request(encoded);
  if (!again || !(*again == *request)) std::abort();
  if (encode_request(*again) != encoded) std::abort();
  return 0;
}
