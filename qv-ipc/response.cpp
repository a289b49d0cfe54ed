#include "qv-ipc/response.h"

#include "qv-ipc/overloaded.h"

#include <array>

namespace qv::ipc {

namespace {

constexpr std::array<std::string_view, 12> kCheckNames{
    "service", "group",       "usbmuxd", "phone",         "trust",  "resolved",
    "polkit",  "polkit_rule", "tun",     "apple_service", "wintun", "dns",
};

}  // namespace

std::string_view name(CheckId id) { return kCheckNames[static_cast<std::size_t>(id)]; }

json::Value check_id_to_value(CheckId id) { return json::Value(name(id)); }

Check check_with_arg(Check check, std::string_view key, std::string value) {
  check.args.insert_or_assign(std::string(key), std::move(value));
  return check;
}

Check check_with_str_arg(Check check, std::string_view key, std::string_view value) {
  return check_with_arg(std::move(check), key, std::string(value));
}

void write_json(json::Writer& w, const Check& check) {
  w.begin_object().key("id").string(name(check.id)).key("ok").boolean(check.ok).key("args").begin_object();
  for (const auto& [k, v] : check.args) w.key(k).string(v);
  w.end_object().end_object();
}

void write_json(json::Writer& w, const Response& response) {
  w.begin_object().key("type");
  std::visit(detail::Overloaded{
                 [&](const Response::Hello& h) {
                   w.string("hello").key("protocol").u64(h.protocol).key("version").string(h.version);
                 },
                 [&](const Response::Status& s) { write_json(w.string("status").key("snapshot"), s.snapshot); },
                 [&](const Response::Ok&) { w.string("ok"); },
                 [&](const Response::Error& e) { write_json(w.string("error").key("reason"), e.reason); },
                 [&](const Response::Doctor& d) {
                   w.string("doctor").key("checks").begin_array();
                   for (const Check& check : d.checks) write_json(w, check);
                   w.end_array();
                 },
                 [&](const Response::History& h) { write_json(w.string("history").key("day"), h.day); },
                 [&](const Response::Diagnostics& d) { w.string("diagnostics").key("json").string(d.json); },
             },
             response.value);
  w.end_object();
}

}  // namespace qv::ipc
