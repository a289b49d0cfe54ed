/*
 * Turns a status snapshot, the doctor's checks and the computer queries into the bundle's
 * key-to-text environment map. build_environment always sets Windows, Architecture, Quorvanta,
 * State, Settings and Health. It adds StrictDns and Checks only when they have something to show.
 * It then stops at the first missing layer: without a phone view it ends there, and without USB
 * details it ends after Phone. The helpers format single values such as a state, a check, a SIM or
 * a model, and the two tables map product types and SIM-tray states to texts by exact match.
 */
#include "qv-diag/environment.h"

#include "qv-ipc/health.h"

namespace qv::diagnostics {

// Searched by iphone_model_name with an exact comparison; every product type appears once, but two
// of them share the "iPhone SE" name.
const std::array<std::pair<std::string_view, std::string_view>, 30> kIphoneModelNames = {{
    {"iPhone12,1", "iPhone 11"},         {"iPhone12,3", "iPhone 11 Pro"},     {"iPhone12,5", "iPhone 11 Pro Max"},
    {"iPhone12,8", "iPhone SE"},         {"iPhone13,1", "iPhone 12 mini"},    {"iPhone13,2", "iPhone 12"},
    {"iPhone13,3", "iPhone 12 Pro"},     {"iPhone13,4", "iPhone 12 Pro Max"}, {"iPhone14,4", "iPhone 13 mini"},
    {"iPhone14,5", "iPhone 13"},         {"iPhone14,2", "iPhone 13 Pro"},     {"iPhone14,3", "iPhone 13 Pro Max"},
    {"iPhone14,6", "iPhone SE"},         {"iPhone14,7", "iPhone 14"},         {"iPhone14,8", "iPhone 14 Plus"},
    {"iPhone15,2", "iPhone 14 Pro"},     {"iPhone15,3", "iPhone 14 Pro Max"}, {"iPhone15,4", "iPhone 15"},
    {"iPhone15,5", "iPhone 15 Plus"},    {"iPhone16,1", "iPhone 15 Pro"},     {"iPhone16,2", "iPhone 15 Pro Max"},
    {"iPhone17,3", "iPhone 16"},         {"iPhone17,4", "iPhone 16 Plus"},    {"iPhone17,1", "iPhone 16 Pro"},
    {"iPhone17,2", "iPhone 16 Pro Max"}, {"iPhone17,5", "iPhone 16e"},        {"iPhone18,3", "iPhone 17"},
    {"iPhone18,1", "iPhone 17 Pro"},     {"iPhone18,2", "iPhone 17 Pro Max"}, {"iPhone18,4", "iPhone Air"},
}};

// Tray states are matched exactly and case-sensitively; a state not listed here adds nothing to
// Baseband.
const std::array<std::pair<std::string_view, std::string_view>, 3> kSimTrayTexts = {{
    {"kCTSIMSupportSIMTrayInsertedWithSIM", "physical SIM inserted"},
    {"kCTSIMSupportSIMTrayInsertedNoSIM", "SIM tray empty"},
    {"kCTSIMSupportSIMTrayAbsent", "no SIM tray (eSIM only)"},
}};

namespace {

// Separator between the parts of one value: a space, the U+00B7 middle dot and a space.
constexpr std::string_view kMiddleDot = " \u00B7 ";

// The reason's code as shown: its message key "reason.{code}" without the prefix.
std::string reason_code(const ipc::ErrorReason& reason) {
  // code_name gives the bare code, so the prefix added here is always present and stripping it
  // leaves that name, e.g. PhoneGone shows as "phone_gone".
  const std::string key = "reason." + std::string(ipc::code_name(reason.code()));
  constexpr std::string_view kPrefix = "reason.";
  return key.starts_with(kPrefix) ? key.substr(kPrefix.size()) : key;
}

// The separator goes between items only, never after the last one; an empty vector gives an empty
// string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Gives the text for an exact tray match, or nullopt for an unknown state such as a misspelt one.
std::optional<std::string_view> sim_tray_text(std::string_view tray) {
  for (const auto& [state, text] : kSimTrayTexts) {
    if (state == tray) return text;
  }
  return std::nullopt;
}

}  // namespace

// Tests the alternatives in turn. The final std::get relies on the checks above covering every
// alternative but Retrying, and throws std::bad_variant_access if one is left over.
std::string state_text(const ipc::PhoneState& state) {
  using S = ipc::PhoneState;
  const auto& v = state.value;
  if (std::holds_alternative<S::NoUsbService>(v)) return "no usb service";
  if (std::holds_alternative<S::NoPhone>(v)) return "no phone";
  if (std::holds_alternative<S::ChoosePhone>(v)) return "choose phone";
  if (std::holds_alternative<S::Idle>(v)) return "idle";
  if (std::holds_alternative<S::Connecting>(v)) return "connecting";
  if (const auto* c = std::get_if<S::Connected>(&v)) {
    return "connected (phone " + c->phone_version + ", dns " + std::string(ipc::name(c->dns)) + ")";
  }
  const ipc::ErrorReason& reason = std::get<S::Retrying>(v).reason;
  // Only Tunnel and Internal carry their detail into the text, e.g. "retrying (tunnel: no
  // adapter)"; other codes, such as resolver_port_busy(53), show the code alone.
  if (reason.code() == ipc::ErrorCode::Tunnel || reason.code() == ipc::ErrorCode::Internal) {
    return "retrying (" + reason_code(reason) + ": " + reason.detail() + ")";
  }
  return "retrying (" + reason_code(reason) + ")";
}

// Each entry is the check id's JSON string plus " ok" or " fail". An id whose value is not a
// string leaves only that suffix, with its leading space.
std::vector<std::string> check_summaries(std::span<const ipc::Check> checks) {
  std::vector<std::string> out;
  out.reserve(checks.size());
  for (const ipc::Check& check : checks) {
    const json::Value id = ipc::check_id_to_value(check.id);
    const std::string* name = id.as_string();
    out.push_back((name ? *name : std::string()) + (check.ok ? " ok" : " fail"));
  }
  return out;
}

// Only the exact lower-case "com.apple." prefix is removed. mcc and mnc are appended as "mcc-mnc"
// only when both exist, so an mcc alone with no bundle gives nullopt, and a bundle of just
// "com.apple." gives an empty string.
std::optional<std::string> strip_apple_prefix(const ipc::SimInfo& sim) {
  constexpr std::string_view kApple = "com.apple.";
  std::optional<std::string> bundle = sim.bundle;
  if (bundle && bundle->starts_with(kApple)) bundle->erase(0, kApple.size());
  if (sim.mcc && sim.mnc) {
    std::string code = *sim.mcc + "-" + *sim.mnc;
    return bundle ? *bundle + " " + code : code;
  }
  return bundle;
}

// A type not in the table, including one with stray spaces, comes back unchanged.
std::string iphone_model_name(std::string_view product_type) {
  for (const auto& [type, name] : kIphoneModelNames) {
    if (type == product_type) return std::string(name);
  }
  return std::string(product_type);
}

EnvironmentMap build_environment(const ipc::StatusSnapshot& snapshot, std::span<const ipc::Check> checks,
                                 const system::Queries& queries) {
  EnvironmentMap env;
  env["Windows"] = system::windows_version(queries);
  env["Architecture"] = system::processor_architecture(queries);
  env["Quorvanta"] = std::string(kServiceVersion);
  env["State"] = state_text(snapshot.state);

  using D = ipc::StrictDnsState;
  // Only On, Off (with its reason) and Disabled set StrictDns; any other state leaves the key out.
  const auto& strict = snapshot.strict_dns.value;
  if (std::holds_alternative<D::On>(strict)) env["StrictDns"] = "on";
  if (const auto* off = std::get_if<D::Off>(&strict)) env["StrictDns"] = "off (" + off->reason + ")";
  if (std::holds_alternative<D::Disabled>(strict)) env["StrictDns"] = "disabled";

  // With no chosen serial the text reads "phone auto".
  env["Settings"] = std::string("auto connect ") + (snapshot.settings.auto_connect ? "on" : "off") + ", phone " +
                    snapshot.settings.chosen_serial.value_or("auto");

  // Health stays "ok" when there is no cause, and also when the cause's JSON form is not a string.
  std::string health = "ok";
  if (snapshot.health.cause) {
    const json::Value cause = ipc::issue_cause_to_value(*snapshot.health.cause);
    if (const std::string* s = cause.as_string()) health = *s;
  }
  env["Health"] = health;

  // Gives e.g. "usbmuxd ok, phone fail"; with no checks the key is left out.
  if (!checks.empty()) env["Checks"] = join(check_summaries(checks), ", ");

  // Without a phone view, Phone, iPhone, SIMs and Baseband are all left out.
  if (!snapshot.phone) return env;
  const ipc::PhoneView& phone = *snapshot.phone;
  // Kept as a pointer because SIMs below reads the carrier from it again.
  const ipc::MetricsFrame* frame = phone.frame ? &*phone.frame : nullptr;

  if (!frame) {
    env["Phone"] = "not connected";
  } else {
    std::vector<std::string> parts;
    if (frame->carrier) parts.push_back(*frame->carrier);
    if (frame->radio) parts.push_back(*frame->radio);
    // Carrier, then radio, joined by the middle dot, e.g. "Carrier A · 5G"; a frame with neither
    // still reports that the phone is sharing.
    env["Phone"] = parts.empty() ? std::string("sharing, no details") : join(parts, kMiddleDot);
  }

  // Without USB details, Phone is the last key set.
  if (!phone.usb) return env;
  const ipc::UsbDetails& usb = *phone.usb;

  if (usb.model) {
    // The raw type is repeated even when no name is known, e.g. "iPhone 15 (iPhone15,4) · iOS
    // 18.1".
    std::string text = iphone_model_name(*usb.model) + " (" + *usb.model + ")";
    if (usb.os_version) text += std::string(kMiddleDot) + "iOS " + *usb.os_version;
    env["iPhone"] = std::move(text);
  }

  // SIMs that give no text are skipped, and the key is set only if at least one remains. The data
  // carrier is appended only when the frame names one.
  std::vector<std::string> sims;
  for (const ipc::SimInfo& sim : usb.sims) {
    if (auto text = strip_apple_prefix(sim)) sims.push_back(std::move(*text));
  }
  if (!sims.empty()) {
    std::string text = join(sims, ", ");
    if (frame && frame->carrier) text += std::string(kMiddleDot) + "data on " + *frame->carrier;
    env["SIMs"] = std::move(text);
  }

  // The tray text joins Baseband only when a baseband exists and the tray state has a text; a tray
  // with no baseband shows nothing.
  if (usb.baseband) {
    std::string text = *usb.baseband;
    if (usb.sim_tray) {
      if (auto tray = sim_tray_text(*usb.sim_tray)) text += std::string(kMiddleDot) + std::string(*tray);
    }
    env["Baseband"] = std::move(text);
  }
  return env;
}

}  // namespace qv::diagnostics
