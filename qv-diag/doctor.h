// The doctor: an ordered list of checks of what the service needs to reach an iPhone and carry its
// traffic (Apple's device service, usbmuxd, the attached phones and their trust, wintun.dll, the DNS
// port). It changes nothing and never fails as a whole: every problem is the outcome of one check.
//
// The run is portable; what only Windows can answer (the registry, the signature of wintun.dll, the
// socket owner tables) comes through `Platform`, which the Windows build binds to the system
// (qv-diag/windows/doctor.h) and tests bind to fakes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/async.h"
#include "qv-diag/system_facts.h"
#include "qv-ipc/response.h"
#include "qv-link/mux.h"

namespace qv::doctor {

inline constexpr std::string_view kAppleServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Apple Mobile Device Service";
inline constexpr std::string_view kPackagesKey =
    "SOFTWARE\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\PackageRepository\\"
    "Packages";
inline constexpr std::string_view kApplePackagePrefix = "AppleInc.AppleDevices_";
inline constexpr std::string_view kApplePackageSuffix = "_nzyj5cx40ttqa";

// The run's waits.
struct Timeouts {
  std::chrono::steady_clock::duration probe = std::chrono::seconds(3);        // connecting to usbmuxd
  std::chrono::steady_clock::duration list = std::chrono::seconds(3);         // the device list, connect included
  std::chrono::steady_clock::duration pair_record = std::chrono::seconds(5);  // each exchange, connect excluded
};

// What only the platform can answer.
struct Platform {
  system::Queries queries;
  // The wintun check for "wintun.dll" in the program folder.
  std::function<ipc::Check(const std::filesystem::path& program_folder)> check_wintun_signature;
  // The dns check.
  std::function<ipc::Check()> read_port_tables;
};

// The checks, in order: apple_service, usbmuxd, phone, trust (only when phones are listed), wintun, dns.
// The platform's calls block (registry, signature check, owner tables), so they run as jobs on the
// blocking pool, never on the task's worker; a job that fails becomes its check's failure.
async::awaitable<std::vector<ipc::Check>> run(std::filesystem::path program_folder, mux::Endpoint usbmuxd,
                                              const Platform& platform, Timeouts timeouts = {});

// Doctor runs shared by the clients that ask for them: at most one run goes on at a time. A caller that
// comes while one is going on waits for the next, which starts as soon as that one ends and answers every
// caller that came meanwhile. So each answer comes from a run that started after its caller asked, and
// however many clients ask at once, the doctor keeps one run's work on the runtime and its blocking pool.
class SharedRuns {
 public:
  using Run = std::function<async::awaitable<std::vector<ipc::Check>>()>;
  explicit SharedRuns(Run run);

  async::awaitable<std::vector<ipc::Check>> call() const;
  // Runs started so far, and callers waiting for the next one.
  std::size_t runs() const;
  std::size_t waiting() const;

 private:
  struct State;
  struct Queue;
  static async::awaitable<void> drive(std::shared_ptr<State> s, std::shared_ptr<Queue> queue);
  std::shared_ptr<State> s_;
};

// "itunes" or "store" from the service's image path (when its key exists), else from the registered app
// packages; none when neither tells.
std::optional<std::string> classify_device_service_path(const std::optional<std::string>& image_path,
                                                        std::span<const std::string> packages);

// The apple_service check.
ipc::Check apple_devices_app_state(bool has_image_path, const std::optional<std::string>& kind, bool running);

// The phone check and, when phones are listed, the trust check (a pairing record per phone, in order).
async::awaitable<std::vector<ipc::Check>> phone_checks(mux::Endpoint usbmuxd,
                                                       std::optional<std::vector<std::string>> serials,
                                                       Timeouts timeouts = {});

}  // namespace qv::doctor
