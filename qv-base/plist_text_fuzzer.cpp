// Plain-text (OpenStep) property lists: the reader never crashes, gives only the kinds the form has, and
// what it accepts survives the XML form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qv-base/plist.h"
#include "qv-base/plist_fuzz.h"

namespace {

void check_kinds(const qv::plist::Value& v) {
  using Kind = qv::plist::Value::Kind;
  switch (v.kind()) {
    case Kind::String:
    case Kind::Data:
      return;
    case Kind::Array:
      for (const auto& item : *v.as_array()) check_kinds(item);
      return;
    case Kind::Dictionary:
      for (const auto& e : *v.as_dictionary()) check_kinds(e.value);
      return;
    default:
      qv::plist::fuzz::broken("plain text gave a kind it cannot spell");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = qv::plist::read_text(text)) {
    check_kinds(*v);
    qv::plist::fuzz::check_round_trip(*v);
  }
  return 0;
}
