#include "qv-diag/doctor.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "qv-diag/port_tables.h"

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

// What the run reads of the registry before its first wait.
struct RegistryFacts {
  std::optional<std::string> image_path;  // present when the service's key exists
  std::vector<std::string> packages;      // looked at only without the key
};

RegistryFacts read_registry(const system::Queries& q) {
  RegistryFacts facts;
  if (q.key_exists(kAppleServiceKey)) facts.image_path = q.registry_string(kAppleServiceKey, "ImagePath").value_or("");
  if (!facts.image_path) facts.packages = q.subkeys(kPackagesKey);
  return facts;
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
  // Each job owns copies of what it calls, so a run dropped meanwhile leaves it nothing dangling. Jobs are
  // named before they are awaited (g++ 12 destroys temporaries inside a co_await twice).
  auto registry_job = async::spawn_blocking([q = platform.queries] { return read_registry(q); });
  auto registry = co_await std::move(registry_job);
  const RegistryFacts facts = registry ? std::move(*registry) : RegistryFacts{};
  const std::optional<std::string>& image_path = facts.image_path;
  const std::optional<std::string> kind = classify_device_service_path(image_path, facts.packages);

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

  auto wintun_job = async::spawn_blocking([check = platform.check_wintun_signature, program_folder] {
    return check ? check(program_folder) : ipc::Check{ipc::CheckId::Wintun, false, {}};
  });
  auto wintun = co_await std::move(wintun_job);
  checks.push_back(wintun ? std::move(*wintun) : ipc::Check{ipc::CheckId::Wintun, false, {}});

  auto dns_job = async::spawn_blocking([read = platform.read_port_tables] {
    return read ? read() : ipc::Check{ipc::CheckId::Dns, false, {}};
  });
  auto dns = co_await std::move(dns_job);
  if (dns) {
    checks.push_back(std::move(*dns));
  } else {
    // The tables were not read: the check's own text for that.
    checks.push_back(judge_port_tables(PortTables{{}, {"port tables: " + dns.error().text()}}, 0, {}));
  }
  co_return checks;
}

// The callers waiting for the next run. Only the task that drives the runs owns them; the shared state
// keeps a weak reference. Were the state to own them, a waiting caller (which holds the state through its
// doctor) would hold itself, and nothing could free it when its runtime goes away.
struct SharedRuns::Queue {
  std::vector<async::OneshotSender<std::vector<ipc::Check>>> next;
};

struct SharedRuns::State {
  Run run;
  std::mutex mu;
  std::weak_ptr<Queue> queue;  // while a task drives runs
  std::size_t started = 0;
};

SharedRuns::SharedRuns(Run run) : s_(std::make_shared<State>()) { s_->run = std::move(run); }

std::size_t SharedRuns::runs() const {
  std::lock_guard lk(s_->mu);
  return s_->started;
}

std::size_t SharedRuns::waiting() const {
  std::lock_guard lk(s_->mu);
  const auto queue = s_->queue.lock();
  return queue ? queue->next.size() : 0;
}

async::awaitable<std::vector<ipc::Check>> SharedRuns::call() const {
  auto [tx, rx] = async::oneshot<std::vector<ipc::Check>>();
  std::shared_ptr<Queue> start;
  {
    std::lock_guard lk(s_->mu);
    auto queue = s_->queue.lock();
    if (!queue) {
      queue = start = std::make_shared<Queue>();
      s_->queue = queue;
    }
    queue->next.push_back(std::move(tx));
  }
  // The runs go on in a task of their own: a caller that goes away takes no one else's answer with it.
  if (start) async::spawn(async::io_executor(co_await asio::this_coro::executor), drive(s_, std::move(start)));
  auto checks = co_await rx.recv();
  co_return checks ? std::move(*checks) : std::vector<ipc::Check>{};
}

async::awaitable<void> SharedRuns::drive(std::shared_ptr<State> s, std::shared_ptr<Queue> queue) {
  for (;;) {
    std::vector<async::OneshotSender<std::vector<ipc::Check>>> callers;
    {
      std::lock_guard lk(s->mu);
      if (queue->next.empty()) {
        s->queue.reset();
        co_return;
      }
      callers.swap(queue->next);
    }
    // Callers that went away while they waited (their clients left) need no run.
    std::erase_if(callers, [](const auto& caller) { return caller.is_closed(); });
    if (callers.empty()) continue;
    {
      std::lock_guard lk(s->mu);
      ++s->started;
    }
    std::vector<ipc::Check> checks;
    try {
      checks = co_await s->run();
    } catch (...) {
      // A run never fails as a whole; should one throw all the same, its callers get no checks rather
      // than no answer, and later callers still get runs.
    }
    for (auto& caller : callers) caller.send(checks);
  }
}

}  // namespace qv::doctor
