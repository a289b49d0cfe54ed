// Test fixture: runs the phone simulator (testing/phonesim, Python) as a child process.
// Linux only; on Windows `start` fails and tests skip.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "qv-base/expected.h"
#include "qv-base/json.h"

namespace qv::testing {

class PhoneSim {
 public:
  // Starts the simulator with a scenario (JSON text) and waits for its ports.
  static qv::expected<std::unique_ptr<PhoneSim>, std::string> start(const std::string& scenario_json);
  ~PhoneSim();
  PhoneSim(const PhoneSim&) = delete;
  PhoneSim& operator=(const PhoneSim&) = delete;

  std::uint16_t usbmuxd_port() const { return usbmuxd_port_; }
  std::uint16_t control_port() const { return control_port_; }

  // Sends one control command (a JSON object text, see testing/phonesim/README.md) and returns the
  // reply; a reply with "ok": false or a broken channel is an error text.
  qv::expected<qv::json::Value, std::string> control(const std::string& command_json);

  // Stops the simulator now (also done by the destructor).
  void stop();

 private:
  PhoneSim() = default;
  int pid_ = -1;
  std::uint16_t usbmuxd_port_ = 0;
  std::uint16_t control_port_ = 0;
  std::string scenario_path_;
};

// A simulator shared by the tests of one suite: started in SetUpTestSuite, stopped in TearDownTestSuite;
// tests skip with `skip_reason()` when it could not start (as under Wine).
class SuiteSim {
 public:
  void start(const std::string& scenario_json) {
    auto sim = PhoneSim::start(scenario_json);
    if (sim)
      sim_ = std::move(*sim);
    else
      skip_reason_ = std::move(sim.error());
  }
  void stop() { sim_.reset(); }
  explicit operator bool() const { return sim_ != nullptr; }
  PhoneSim* operator->() const { return sim_.get(); }
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  std::unique_ptr<PhoneSim> sim_;
  std::string skip_reason_;
};

// The folder of the simulator's cached pairing material (kept between runs).
std::string phonesim_cache_dir();

}  // namespace qv::testing
