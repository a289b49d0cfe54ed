// Fuzzes the owner-table parser. The first byte picks the table, the rest is the table buffer. Checks:
// no crash, and a parsed table has exactly the rows it claims, each within the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "qv-diag/port_tables.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const qv::doctor::OwnerTable& table = qv::doctor::kOwnerTables[data[0] % qv::doctor::kOwnerTables.size()];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  const auto rows = qv::doctor::parse_table(table, bytes);
  if (rows) {
    const std::uint32_t claimed = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t(bytes[3]) << 24;
    if (rows->size() != claimed || 4 + rows->size() * table.row_size > bytes.size()) std::abort();
  }
  return 0;
}
