#include "qv-link/usb_speed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using qv::usb_speed::lookup;

// A temporary root with a sys/bus/usb/devices folder, removed at the end.
class UsbTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("qv-usb-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    devices_ = root_ / "sys" / "bus" / "usb" / "devices";
    fs::create_directories(devices_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A device folder with the files whose texts are given (nothing leaves a file out).
  void device(const std::string& name, std::optional<std::string> serial, std::optional<std::string> speed) {
    fs::create_directories(devices_ / name);
    write(devices_ / name / "serial", serial);
    write(devices_ / name / "speed", speed);
  }

  static void write(const fs::path& path, const std::optional<std::string>& text) {
    std::error_code ec;
    fs::remove(path, ec);
    if (text) std::ofstream(path, std::ios::binary) << *text;
  }

  fs::path root_, devices_;
};

TEST_F(UsbTree, SerialsMatchWithoutDashesAndLetterCase) {
  device("1-1.0-interface", std::nullopt, "480\n");  // an interface: no serial file, passed over
  device("1-2", "\xFF\xFE", "5000\n");               // not UTF-8: passed over
  device("1-3", "ffff0000\n", "12\n");
  device("1-4", "abcdef12\n", "480\n");
  device("1-5", "\u00e4bc", "480\n");
  for (const char* serial : {"ABCD-EF12", "abcdef12", "AB-CD-EF-12", " \tabcd-ef12"}) {
    // The phone's own serial is not trimmed: " \tabcd-ef12" names no device.
    const bool trimmed_away = serial[0] == ' ';
    EXPECT_EQ(lookup(root_, serial), trimmed_away ? std::nullopt : std::optional<std::uint64_t>(480'000'000)) << serial;
  }
  EXPECT_EQ(lookup(root_, "FFFF-0000"), 12'000'000u);
  EXPECT_EQ(lookup(root_, "\u00c4BC"), std::nullopt);  // only ASCII letters are folded
  EXPECT_EQ(lookup(root_, "ABCDEF1"), std::nullopt);
}

TEST_F(UsbTree, SpeedTexts) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bits;
  };
  const Case cases[] = {
      {"480\n", 480'000'000}, {"1.5", 1'500'000},         {"5000\n", 5'000'000'000},
      {"12", 12'000'000},     {" 5e3 \n", 5'000'000'000}, {"+10", 10'000'000},
      {"0.25", 250'000},      {"1e20", UINT64_MAX},       {"18446744073709.551615", UINT64_MAX},
      {"0", std::nullopt},    {"-480", std::nullopt},     {"inf", std::nullopt},
      {"nan", std::nullopt},  {"fast", std::nullopt},     {"480 Mbps", std::nullopt},
      {"", std::nullopt},     {"1e999", std::nullopt},
  };
  for (const auto& c : cases) {
    device("1-1", "SER1\n", c.text);
    EXPECT_EQ(lookup(root_, "SER1"), c.bits) << '"' << c.text << '"';
  }
}

// The first match in listing order decides, even when it has no usable speed and a later one has.
TEST_F(UsbTree, FirstMatchDecides) {
  device("a", "SER1", std::nullopt);
  device("b", "ser-1\n", std::nullopt);
  auto it = fs::directory_iterator(devices_);
  const fs::path first = it->path();
  const fs::path second = (++it)->path();
  write(second / "speed", "480");
  EXPECT_EQ(lookup(root_, "SER1"), std::nullopt) << "first listed: " << first;
  write(first / "speed", "12");
  EXPECT_EQ(lookup(root_, "SER1"), 12'000'000u);
}

TEST_F(UsbTree, NoDeviceTree) {
  EXPECT_EQ(lookup(root_ / "nothing-here", "SER1"), std::nullopt);
  EXPECT_EQ(lookup(root_, "SER1"), std::nullopt);  // an empty tree
}

}  // namespace
