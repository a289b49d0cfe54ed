/*
 * Reads four system port-owner tables through injected calls, parses each into Listener rows, and
 * judges whether another process holds the DNS port on an address the resolver needs. read_table
 * asks for the size first, then retries while the table grows. parse_table checks the claimed row
 * count against the bytes actually returned. read_tables collects rows and per-table errors in
 * kOwnerTables order. judge_port_tables reports the first conflicting owner, otherwise the read
 * errors, otherwise success.
 */
#include "qv-diag/port_tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "qv-base/log.h"

namespace qv::doctor {

// Each entry is read with the call at the same index in read_tables, so the order of the calls
// must match this order.
const std::array<OwnerTable, 4> kOwnerTables = {{
    {"UDP (IPv4)", Protocol::Udp, false, 2, 1, 12, 0, 4, 8},
    {"UDP (IPv6)", Protocol::Udp, true, 23, 1, 28, 0, 20, 24},
    {"TCP (IPv4)", Protocol::Tcp, false, 2, 3, 24, 4, 8, 20},
    {"TCP (IPv6)", Protocol::Tcp, true, 23, 3, 56, 0, 20, 52},
}};

namespace {

constexpr std::uint16_t kDnsPort = 53;
constexpr std::array<std::uint8_t, 4> kResolverAddress = {198, 18, 0, 1};

std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

qv::expected<std::vector<Listener>, std::string> parse_table(const OwnerTable& table,
                                                             std::span<const std::uint8_t> usable) {
  if (usable.size() < 4) return qv::unexpected(fmt::format("{}: short table ({} bytes)", table.name, usable.size()));
  // The first four bytes hold the row count, little-endian.
  const std::uint32_t claimed = read_le32(usable.data());
  // Example: 100 usable bytes with 24-byte rows fit (100 - 4) / 24 = 4 rows, so a claim of 5 is
  // refused. Because the claim never exceeds the fit, the reserve and row reads below stay within
  // the buffer.
  const std::size_t fit = (usable.size() - 4) / table.row_size;
  if (fit < claimed) return qv::unexpected(fmt::format("{}: {} rows claimed, {} fit", table.name, claimed, fit));
  std::vector<Listener> rows;
  rows.reserve(claimed);
  for (std::uint32_t i = 0; i < claimed; ++i) {
    const std::uint8_t* row = usable.data() + 4 + i * table.row_size;
    Listener l;
    l.protocol = table.protocol;
    l.ipv6 = table.ipv6;
    std::copy_n(row + table.address_at, table.ipv6 ? 16 : 4, l.address.begin());
    // The low 16 bits of dwLocalPort hold the port in network order.
    l.port = static_cast<std::uint16_t>(row[table.port_at] << 8 | row[table.port_at + 1]);
    l.pid = read_le32(row + table.pid_at);
    rows.push_back(l);
  }
  return rows;
}

qv::expected<std::vector<Listener>, std::string> read_table(const OwnerTable& table, const TableCall& call) {
  std::uint32_t size = 0;
  // The first call with no buffer only learns the needed size; kInsufficientBuffer is the expected
  // answer here.
  std::uint32_t result = call(nullptr, &size);
  if (result != kNoError && result != kInsufficientBuffer) {
    return qv::unexpected(fmt::format("{}: error {}", table.name, result));
  }
  for (int attempt = 0; attempt < kTableAttempts; ++attempt) {
    if (size > kMaxTableBytes) return qv::unexpected(fmt::format("{}: the table is too large ({} bytes)", table.name, size));
    // Zero-filled and 8-byte aligned: the size rounded up to whole words, plus one word.
    std::vector<std::uint64_t> words;
    try {
      // Example: 100 bytes give 12 + 1 + 1 = 14 words, i.e. 112 bytes.
      words.assign(size / 8 + (size % 8 != 0) + 1, 0);
    } catch (const std::bad_alloc&) {
      return qv::unexpected(fmt::format("{}: out of memory for {} bytes", table.name, size));
    }
    const auto length = static_cast<std::uint32_t>(words.size() * 8);
    size = length;
    // The call may change size; if it says the buffer is still short, the loop retries with the
    // size it left.
    result = call(words.data(), &size);
    if (result == kInsufficientBuffer) continue;
    if (result != kNoError) return qv::unexpected(fmt::format("{}: error {}", table.name, result));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(words.data());
    // At most the buffer's own length is parsed, even if the call reports a larger size.
    return parse_table(table, std::span(bytes, std::min(size, length)));
  }
  return qv::unexpected(fmt::format("{}: the table kept growing", table.name));
}

PortTables read_tables(std::span<const TableCall, 4> calls) {
  PortTables out;
  for (std::size_t i = 0; i < kOwnerTables.size(); ++i) {
    auto rows = read_table(kOwnerTables[i], calls[i]);
    if (rows)
      out.entries.insert(out.entries.end(), rows->begin(), rows->end());
    else
      out.errors.push_back(std::move(rows.error()));
  }
  return out;
}

bool is_conflict(const Listener& entry, std::uint32_t own_pid) {
  // Listeners held by this process, or on any port but 53, never conflict.
  if (entry.port != kDnsPort || entry.pid == own_pid) return false;
  if (entry.ipv6) return std::all_of(entry.address.begin(), entry.address.end(), [](std::uint8_t b) { return b == 0; });
  const bool any = std::all_of(entry.address.begin(), entry.address.begin() + 4, [](std::uint8_t b) { return b == 0; });
  return any || std::equal(kResolverAddress.begin(), kResolverAddress.end(), entry.address.begin());
}

ipc::Check judge_port_tables(const PortTables& tables, std::uint32_t own_pid, const system::Queries& queries) {
  ipc::Check check{ipc::CheckId::Dns, false, {}};
  for (const Listener& entry : tables.entries) {
    if (!is_conflict(entry, own_pid)) continue;
    // The first conflict wins. It is named by its image name when that is known, otherwise by its
    // pid.
    if (auto owner = queries.image_name(entry.pid)) return ipc::check_with_arg(std::move(check), "owner", *owner);
    return ipc::check_with_arg(std::move(check), "pid", std::to_string(entry.pid));
  }
  // Read errors matter only when no conflict was found among the rows that could be read; the
  // errors are joined with "; ".
  if (!tables.errors.empty()) {
    std::string joined;
    for (const std::string& e : tables.errors) {
      if (!joined.empty()) joined += "; ";
      joined += e;
    }
    QV_WARN(kDoctorLogTarget, "doctor: could not read the port tables: {}", joined);
    check = ipc::check_with_str_arg(std::move(check), "cause", "unreadable");
    return ipc::check_with_arg(std::move(check), "error", std::move(joined));
  }
  check.ok = true;
  return check;
}

}  // namespace qv::doctor
