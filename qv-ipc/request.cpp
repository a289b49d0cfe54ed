#include "qv-ipc/request.h"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "qv-ipc/decode_util.h"
#include "qv-ipc/overloaded.h"

namespace qv::ipc {

namespace {

using detail::Decoded;
using json::Member;
using json::Value;

constexpr std::array<std::string_view, 9> kCommands{
    "hello", "status", "connect", "disconnect", "set_settings", "doctor", "subscribe", "history", "diagnostics",
};
constexpr std::array<std::string_view, 2> kModes{"auto", "serial"};
constexpr std::array<std::string_view, 2> kRanges{"day", "week"};

// A value of an internally tagged record: the alternative named by its tag, and the rest of the record
// (the other members of the object form, or the elements after the tag in the array form).
struct Tagged {
  std::size_t index = 0;
  bool array_form = false;
  std::vector<const Member*> members;
  std::span<const Value> elements;
};

// Decodes a tag value. With `allow_index`, the alternative's number is accepted as well.
template <std::size_t N>
Decoded<std::size_t> decode_tag(const Value& v, const std::array<std::string_view, N>& names, bool allow_index) {
  if (const std::string* s = v.as_string()) {
    if (const auto i = detail::index_of(names, *s)) return *i;
    return qv::unexpected(detail::unknown_variant(*s, names));
  }
  if (allow_index) {
    if (const auto n = v.as_u64()) {
      if (*n < N) return static_cast<std::size_t>(*n);
      return qv::unexpected(detail::invalid_value(detail::describe(v), "variant index 0 <= i < " + std::to_string(N)));
    }
  }
  return qv::unexpected(detail::invalid_type(v, "variant identifier"));
}

template <std::size_t N>
Decoded<Tagged> read_tagged(const Value& v, std::string_view tag_key, const std::array<std::string_view, N>& names,
                            bool allow_index, std::string_view expecting) {
  Tagged out;
  if (const json::Object* object = v.as_object()) {
    bool seen = false;
    for (const Member& m : *object) {
      if (m.key != tag_key) {
        out.members.push_back(&m);
        continue;
      }
      if (seen) return qv::unexpected(detail::duplicate_field(tag_key));
      seen = true;
      QV_TRY(index, decode_tag(m.value, names, allow_index));
      out.index = index;
    }
    if (!seen) return qv::unexpected(detail::missing_field(tag_key));
    return out;
  }
  if (const json::Array* array = v.as_array()) {
    if (array->empty()) return qv::unexpected(detail::missing_field(tag_key));
    QV_TRY(index, decode_tag(array->front(), names, allow_index));
    out.index = index;
    out.array_form = true;
    out.elements = std::span<const Value>(*array).subspan(1);
    return out;
  }
  return qv::unexpected(detail::invalid_type(v, expecting));
}

std::string elements_in_sequence(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// The fields of a record, one slot per name, from either form. In the array form the first `required`
// elements must be there (`expecting` names the record for the error) and no more than N may be.
template <std::size_t N>
Decoded<std::array<const Value*, N>> fields_of(const Tagged& t, const std::array<std::string_view, N>& names,
                                               std::size_t required, std::string_view expecting) {
  if (!t.array_form) return detail::match_fields<N>(t.members, names);
  if (t.elements.size() < required) return qv::unexpected(detail::invalid_length(t.elements.size(), expecting));
  if (t.elements.size() > N) return qv::unexpected(detail::invalid_length(t.elements.size(), elements_in_sequence(N)));
  std::array<const Value*, N> found{};
  for (std::size_t i = 0; i < t.elements.size(); ++i) found[i] = &t.elements[i];
  return found;
}

// A serial longer than any phone's is no serial.
std::optional<DecodeError> oversized_serial(const std::string& serial) {
  if (serial.size() <= kMaxSerialLength) return std::nullopt;
  return detail::invalid_value("a string of " + std::to_string(serial.size()) + " bytes",
                               "a serial of at most " + std::to_string(kMaxSerialLength) + " bytes");
}

// Records without fields take any other keys of the object form, and nothing after the tag of the
// array form.
std::optional<DecodeError> extra_elements(const Tagged& t) {
  if (t.array_form && !t.elements.empty()) return detail::invalid_length(t.elements.size(), elements_in_sequence(0));
  return std::nullopt;
}

Decoded<PhoneChoice> decode_phone_choice(const Value& v) {
  QV_TRY(t, read_tagged(v, "mode", kModes, true, "internally tagged enum PhoneChoice"));
  if (t.index == 0) {
    if (auto e = extra_elements(t)) return qv::unexpected(std::move(*e));
    return PhoneChoice(PhoneChoice::Auto{});
  }
  static constexpr std::array<std::string_view, 1> kFields{"serial"};
  QV_TRY(f, fields_of(t, kFields, 1, "struct variant PhoneChoice::Serial with 1 element"));
  if (f[0] == nullptr) return qv::unexpected(detail::missing_field("serial"));
  const std::string* serial = f[0]->as_string();
  if (serial == nullptr) return qv::unexpected(detail::invalid_type(*f[0], "a string"));
  if (auto e = oversized_serial(*serial)) return qv::unexpected(std::move(*e));
  return PhoneChoice(PhoneChoice::Serial{*serial});
}

Decoded<Contact> decode_contact(const Value& v) {
  static constexpr std::array<std::string_view, 2> kFields{"email", "note"};
  std::array<const Value*, 2> f{};
  if (const json::Object* object = v.as_object()) {
    QV_TRY(found, detail::match_fields<2>(detail::members_of(*object), kFields));
    f = found;
  } else if (const json::Array* array = v.as_array()) {
    if (array->size() > 2) return qv::unexpected(detail::invalid_length(array->size(), elements_in_sequence(2)));
    for (std::size_t i = 0; i < array->size(); ++i) f[i] = &(*array)[i];
  } else {
    return qv::unexpected(detail::invalid_type(v, "struct Contact"));
  }
  QV_TRY(email, detail::optional_string(f[0]));
  QV_TRY(note, detail::optional_string(f[1]));
  return Contact{std::move(email), std::move(note)};
}

Decoded<HistoryRange> decode_range(const Value& v) {
  if (const std::string* s = v.as_string()) {
    if (const auto i = detail::index_of(kRanges, *s)) return static_cast<HistoryRange>(*i);
    return qv::unexpected(detail::unknown_variant(*s, kRanges));
  }
  if (const json::Object* object = v.as_object()) {
    if (object->size() != 1) return qv::unexpected(detail::invalid_value("map", "map with a single key"));
    const Member& m = object->front();
    const auto i = detail::index_of(kRanges, m.key);
    if (!i) return qv::unexpected(detail::unknown_variant(m.key, kRanges));
    const json::Object* content = m.value.as_object();
    if (!m.value.is_null() && !(content != nullptr && content->empty())) {
      return qv::unexpected(detail::invalid_type(m.value, "unit variant"));
    }
    return static_cast<HistoryRange>(*i);
  }
  return qv::unexpected(detail::invalid_type(v, "enum HistoryRange"));
}

template <class T, class F>
Decoded<std::optional<T>> optional_record(const Value* v, F decode) {
  if (v == nullptr || v->is_null()) return std::optional<T>();
  QV_TRY(value, decode(*v));
  return std::optional<T>(std::move(value));
}

Decoded<Request> decode_fields(const Tagged& t) {
  switch (t.index) {
    case 2: {
      static constexpr std::array<std::string_view, 1> kFields{"serial"};
      QV_TRY(f, fields_of(t, kFields, 1, "struct variant Request::Connect with 1 element"));
      QV_TRY(serial, detail::optional_string(f[0]));
      if (serial) {
        if (auto e = oversized_serial(*serial)) return qv::unexpected(std::move(*e));
      }
      return Request(Request::Connect{std::move(serial)});
    }
    case 4: {
      static constexpr std::array<std::string_view, 3> kFields{"auto_connect", "phone", "strict_dns"};
      QV_TRY(f, fields_of(t, kFields, 2, "struct variant Request::SetSettings with 3 elements"));
      QV_TRY(auto_connect, detail::optional_bool(f[0]));
      QV_TRY(phone, optional_record<PhoneChoice>(f[1], decode_phone_choice));
      QV_TRY(strict_dns, detail::optional_bool(f[2]));
      return Request(Request::SetSettings{auto_connect, std::move(phone), strict_dns});
    }
    case 7: {
      static constexpr std::array<std::string_view, 1> kFields{"day"};
      QV_TRY(f, fields_of(t, kFields, 0, "struct variant Request::History with 1 element"));
      QV_TRY(day, detail::optional_string(f[0]));
      return Request(Request::History{std::move(day)});
    }
    case 8: {
      static constexpr std::array<std::string_view, 2> kFields{"range", "contact"};
      QV_TRY(f, fields_of(t, kFields, 1, "struct variant Request::Diagnostics with 2 elements"));
      if (f[0] == nullptr) return qv::unexpected(detail::missing_field("range"));
      QV_TRY(range, decode_range(*f[0]));
      QV_TRY(contact, optional_record<Contact>(f[1], decode_contact));
      return Request(Request::Diagnostics{range, std::move(contact)});
    }
    default:
      break;
  }
  if (auto e = extra_elements(t)) return qv::unexpected(std::move(*e));
  switch (t.index) {
    case 0:
      return Request(Request::Hello{});
    case 1:
      return Request(Request::Status{});
    case 3:
      return Request(Request::Disconnect{});
    case 5:
      return Request(Request::Doctor{});
    default:
      return Request(Request::Subscribe{});
  }
}

void write_phone_choice(json::Writer& w, const PhoneChoice& choice) {
  w.begin_object().key("mode");
  if (const std::string* serial = choice.serial()) {
    w.string("serial").key("serial").string(*serial);
  } else {
    w.string("auto");
  }
  w.end_object();
}

}  // namespace

std::string_view name(HistoryRange r) { return kRanges[static_cast<std::size_t>(r)]; }

std::string_view command_name(const Request& request) { return kCommands[request.value.index()]; }

qv::expected<Request, DecodeError> decode_request(std::string_view bytes) {
  return detail::parse_and_decode<Request>(bytes, decode_request_value);
}

qv::expected<Request, DecodeError> decode_request_value(const json::Value& value) {
  QV_TRY(tagged, read_tagged(value, "cmd", kCommands, false, "internally tagged enum Request"));
  return decode_fields(tagged);
}

std::string encode_request(const Request& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("cmd").string(command_name(request));
  std::visit(detail::Overloaded{
                 [&](const Request::Connect& c) {
                   if (c.serial) w.key("serial").string(*c.serial);
                 },
                 [&](const Request::SetSettings& s) {
                   if (s.auto_connect) w.key("auto_connect").boolean(*s.auto_connect);
                   if (s.phone) write_phone_choice(w.key("phone"), *s.phone);
                   if (s.strict_dns) w.key("strict_dns").boolean(*s.strict_dns);
                 },
                 [&](const Request::History& h) {
                   if (h.day) w.key("day").string(*h.day);
                 },
                 [&](const Request::Diagnostics& d) {
                   w.key("range").string(name(d.range));
                   if (d.contact) {
                     w.key("contact").begin_object();
                     if (d.contact->email) w.key("email").string(*d.contact->email);
                     if (d.contact->note) w.key("note").string(*d.contact->note);
                     w.end_object();
                   }
                 },
                 [](const auto&) {},
             },
             request.value);
  w.end_object();
  return out;
}

}  // namespace qv::ipc
