#include "qv-diag/doctor.h"

#include <algorithm>
#include <utility>

namespace qv::doctor {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_apple_devices_package(std::string_view name) {
  return name.size() >= kApplePackagePrefix.size() && name.starts_with(kApplePackagePrefix) &&
         name.ends_with(kApplePackageSuffix);
}

// Whether usbmuxd accepts a connection within the limit; nothing is sent.
async::awaitable<bool> probe_usbmuxd(mux::Endpoint usbmuxd, std::chrono::steady_clock::duration limit) {
  auto connected = co_await async::timeout(limit, mux::connect(usbmuxd));
  if (!connected || !*connected) co_return false;
  (*connected)->close();
  co_return true;
}

}  // namespace

std::optional<std::string> classify_device_service_path(const std::optional<std::string>& image_path,
                                                        std::span<const std::string> packages) {
  if (image_path) {
    if (image_path->empty()) return "itunes";
    return ascii_lower(*image_path).find("windowsapps") != std::string::npos ? "store" : "itunes";
  }
  if (std::ranges::any_of(packages, [](const std::string& name) { return is_apple_devices_package(name); })) {
    return "store";
  }
  return std::nullopt;
}

ipc::Check apple_devices_app_state(bool has_image_path, const std::optional<std::string>& kind, bool running) {
  ipc::Check check{ipc::CheckId::AppleService, kind.has_value(), {}};
  if (kind) check = ipc::check_with_str_arg(std::move(check), "kind", *kind);
  check = ipc::check_with_str_arg(std::move(check), "running", running ? "true" : "false");
  if (kind && !has_image_path) check = ipc::check_with_str_arg(std::move(check), "app", "apple_devices");
  return check;
}

async::awaitable<std::vector<ipc::Check>> phone_checks(mux::Endpoint usbmuxd,
                                                       std::optional<std::vector<std::string>> serials,
                                                       Timeouts timeouts) {
  std::vector<ipc::Check> checks;
  if (!serials || serials->empty()) {
    checks.push_back({ipc::CheckId::Phone, false, {}});
    co_return checks;
  }
  checks.push_back(ipc::check_with_arg({ipc::CheckId::Phone, true, {}}, "count", std::to_string(serials->size())));
  std::string untrusted;
  const mux::Options options{timeouts.pair_record};
  for (const std::string& serial : *serials) {
    const auto trusted = co_await mux::has_pair_record(usbmuxd, serial, options);
    if (trusted && *trusted) continue;
    if (!untrusted.empty()) untrusted += ", ";
    untrusted += serial;
  }
  if (untrusted.empty())
    checks.push_back({ipc::CheckId::Trust, true, {}});
  else
    checks.push_back(ipc::check_with_arg({ipc::CheckId::Trust, false, {}}, "serials", std::move(untrusted)));
  co_return checks;
}

async::awaitable<std::vector<ipc::Check>> run(std::filesystem::path program_folder, mux::Endpoint usbmuxd,
                                              const Platform& platform, Timeouts timeouts) {
  const system::Queries& q = platform.queries;
  std::optional<std::string> image_path;
  if (q.key_exists(kAppleServiceKey)) image_path = q.registry_string(kAppleServiceKey, "ImagePath").value_or("");
  std::vector<std::string> packages;
  if (!image_path) packages = q.subkeys(kPackagesKey);
  const std::optional<std::string> kind = classify_device_service_path(image_path, packages);

  std::vector<ipc::Check> checks;
  const bool running = co_await probe_usbmuxd(usbmuxd, timeouts.probe);
  checks.push_back(apple_devices_app_state(image_path.has_value(), kind, running));

  std::optional<std::vector<std::string>> serials;
  auto listed = co_await async::timeout(timeouts.list, mux::list_devices(usbmuxd));
  if (listed && *listed) {
    serials.emplace();
    for (const mux::UsbmuxDevice& device : **listed) serials->push_back(device.serial);
  }

  ipc::Check usbmuxd_check{ipc::CheckId::Usbmuxd, serials.has_value() || kind.has_value(), {}};
  if (serials)
    usbmuxd_check = ipc::check_with_str_arg(std::move(usbmuxd_check), "running", "true");
  else if (kind)
    usbmuxd_check = ipc::check_with_str_arg(std::move(usbmuxd_check), "running", "false");
  checks.push_back(std::move(usbmuxd_check));

  std::vector<ipc::Check> phone = co_await phone_checks(usbmuxd, std::move(serials), timeouts);
  for (ipc::Check& c : phone) checks.push_back(std::move(c));

  checks.push_back(platform.check_wintun_signature ? platform.check_wintun_signature(program_folder)
                                                   : ipc::Check{ipc::CheckId::Wintun, false, {}});
  checks.push_back(platform.read_port_tables ? platform.read_port_tables() : ipc::Check{ipc::CheckId::Dns, false, {}});
  co_return checks;
}

}  // namespace qv::doctor
