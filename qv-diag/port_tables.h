// The doctor's dns check: whether another process listens on port 53 where it stands in the way of the
// service's resolver (198.18.0.1:53), read from Windows' UDP and TCP owner tables. The table reading
// and the judging work on raw table buffers, so they run the same with the system's tables and with
// made-up ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/expected.h"
#include "qv-diag/system_facts.h"
#include "qv-ipc/response.h"

namespace qv::doctor {

inline constexpr std::string_view kDoctorLogTarget = "quorvanta_service::windows::doctor";

enum class Protocol : std::uint8_t { Udp, Tcp };

// One owner table and where its row fields lie (byte offsets within a row).
struct OwnerTable {
  std::string_view name;  // prefixes its error texts
  Protocol protocol;
  bool ipv6;
  std::uint32_t family;       // AF_INET 2, AF_INET6 23
  std::uint32_t table_class;  // UDP_TABLE_OWNER_PID 1, TCP_TABLE_OWNER_PID_LISTENER 3
  std::size_t row_size;
  std::size_t address_at;
  std::size_t port_at;
  std::size_t pid_at;
};

// UDP (IPv4), UDP (IPv6), TCP (IPv4), TCP (IPv6): read in this order.
extern const std::array<OwnerTable, 4> kOwnerTables;

// A listening socket from any table.
struct Listener {
  Protocol protocol = Protocol::Udp;
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes, network order
  std::uint16_t port = 0;                  // host order
  std::uint32_t pid = 0;
  friend bool operator==(const Listener&, const Listener&) = default;
};

// The system's table call as GetExtendedUdpTable/GetExtendedTcpTable make it for one table: with a null
// buffer it only reports the size needed; otherwise it fills the buffer of *size bytes. Returns the
// Win32 result (0, 122 when the buffer is too small and *size holds the size needed, or another error).
using TableCall = std::function<std::uint32_t(void* buffer, std::uint32_t* size)>;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr int kTableAttempts = 3;
// The most a table may ask for: far more than the sockets of any computer take (a TCP IPv6 row is 56
// bytes), and far less than a size near 4 GiB, which the 32-bit length could not even express.
inline constexpr std::uint32_t kMaxTableBytes = 64u << 20;

// The rows of a table buffer's first `usable` bytes, or the table's error text.
qv::expected<std::vector<Listener>, std::string> parse_table(const OwnerTable& table,
                                                             std::span<const std::uint8_t> usable);

// Reads one table through `call`: a size query, then up to three attempts with a fresh buffer each. A
// size beyond kMaxTableBytes, or a buffer that cannot be had, is the table's error.
qv::expected<std::vector<Listener>, std::string> read_table(const OwnerTable& table, const TableCall& call);

// The entries of the tables that could be read, table after table, and one error text per table that
// could not.
struct PortTables {
  std::vector<Listener> entries;
  std::vector<std::string> errors;
};

PortTables read_tables(std::span<const TableCall, 4> calls);

// Whether a listener stands in the way: port 53 at 0.0.0.0, 198.18.0.1 or ::, owned by another process.
bool is_conflict(const Listener& entry, std::uint32_t own_pid);

// The dns check from what was read: the first conflict (its program's name as "owner", or its "pid"),
// else "cause" = "unreadable" with the joined errors (and one WARN), else ok.
ipc::Check judge_port_tables(const PortTables& tables, std::uint32_t own_pid, const system::Queries& queries);

}  // namespace qv::doctor
