// The USB link speed of a phone, read from a Linux-style USB device tree (the layout of sysfs: one
// directory per device under sys/bus/usb/devices, each with text files "serial" and "speed", the speed
// in megabits per second).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qv::usb_speed {

// The speed in bits per second of the first device directory under `root`/sys/bus/usb/devices whose
// serial matches `serial` (ignoring "-" and ASCII case), or nothing: no such tree, no matching device,
// or no usable speed in the first match. Reads the file system synchronously; never fails otherwise.
std::optional<std::uint64_t> lookup(const std::filesystem::path& root, std::string_view serial);

}  // namespace qv::usb_speed
