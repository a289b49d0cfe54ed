// Invariants that the property-list fuzzers (and the usbmuxd message fuzzer) check on every value a
// reader accepts, beyond not crashing.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "qv-base/plist.h"

namespace qv::plist::fuzz {

[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "plist invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// `v` with its dates rounded down to whole seconds, which is all the XML form keeps of them.
inline Value whole_seconds(const Value& v) {
  if (const Date* d = v.as_date()) return Date{std::floor(d->seconds)};
  if (const Array* a = v.as_array()) {
    Array out;
    for (const Value& item : *a) out.push_back(whole_seconds(item));
    return out;
  }
  if (const Dictionary* d = v.as_dictionary()) {
    std::vector<Dictionary::Entry> out;
    for (const auto& e : *d) out.push_back({e.key, whole_seconds(e.value)});
    return Dictionary::from_entries(std::move(out));
  }
  return v;
}

// A value that a reader accepted is written as XML, which every reader entry reads back as the same value
// (dates in whole seconds) and which writes again to the same bytes. The writer may refuse only a date
// outside the years the XML form can spell.
inline void check_round_trip(const Value& v) {
  auto xml = write_xml(v);
  if (!xml) {
    if (xml.error().text() != kDateOutOfRange) broken("writer refused a value", xml.error().text());
    return;
  }
  auto back = read_xml(*xml);
  if (!back) broken("written XML does not read back", back.error().text() + "\n" + *xml);
  if (!(*back == whole_seconds(v))) broken("value changed through XML", *xml);
  auto detected = read(*xml);
  if (!detected || !(*detected == *back)) broken("form detection disagrees with the XML reader", *xml);
  auto again = write_xml(*back);
  if (!again || *again != *xml) broken("XML not stable when written again", *xml);
}

}  // namespace qv::plist::fuzz
