#include "qv-link/usb_speed.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "qv-base/data_files.h"
#include "qv-base/text.h"

namespace qv::usb_speed {

namespace {

// Without dashes, ASCII letters upper-cased.
std::string normalise(std::string_view serial) {
  std::string out;
  out.reserve(serial.size());
  for (const char c : serial) {
    if (c == '-') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Megabits per second as written in a "speed" file, in bits per second.
std::optional<std::uint64_t> bits_per_second(std::string_view text) {
  text = text::trim(text);
  // from_chars takes no plus sign; a decimal number may carry one.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double mbps = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mbps);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(mbps) || !(mbps > 0)) return std::nullopt;
  const double bits = std::round(mbps * 1e6);
  if (!(bits < 18446744073709551616.0)) return UINT64_MAX;  // 2^64: beyond u64
  return static_cast<std::uint64_t>(bits);
}

}  // namespace

std::optional<std::uint64_t> lookup(const std::filesystem::path& root, std::string_view serial) {
  const std::string wanted = normalise(serial);
  // An entry that the listing cannot deliver is skipped, not the end of the search.
  const auto entries = data_files::list_folder(root / "sys" / "bus" / "usb" / "devices");
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    const auto found = read_text(entry / "serial");
    if (!found || normalise(text::trim(*found)) != wanted) continue;
    const auto speed = read_text(entry / "speed");
    if (!speed) return std::nullopt;
    return bits_per_second(*speed);
  }
  return std::nullopt;
}

}  // namespace qv::usb_speed
