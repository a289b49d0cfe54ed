// The dns check over made-up owner tables: row layouts, the growth attempts, the error texts and the
// judging of listeners.
#include "qv-diag/port_tables.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "qv-base/log.h"
#include "qv-diag/test_queries.h"

namespace qv::doctor {
namespace {

constexpr std::uint32_t kOwnPid = 4242;

// Row layouts as Windows defines them, written out here independently of the reader's table.
struct Layout {
  std::size_t row, addr, addr_len, port, pid;
};
constexpr Layout kUdp4{12, 0, 4, 4, 8}, kUdp6{28, 0, 16, 20, 24}, kTcp4{24, 4, 4, 8, 20}, kTcp6{56, 0, 16, 20, 52};

struct Row {
  std::vector<std::uint8_t> addr;
  std::uint16_t port;
  std::uint32_t pid;
};

// A table buffer: dwNumEntries, then the rows; other row bytes are filled with 0xEE.
std::vector<std::uint8_t> table_bytes(const Layout& l, const std::vector<Row>& rows) {
  std::vector<std::uint8_t> out(4 + rows.size() * l.row, 0xEE);
  const auto n = static_cast<std::uint32_t>(rows.size());
  std::memcpy(out.data(), &n, 4);  // little-endian on both targets
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::uint8_t* r = out.data() + 4 + i * l.row;
    std::memcpy(r + l.addr, rows[i].addr.data(), l.addr_len);
    const std::uint32_t port_field =
        0xABCD0000u | std::uint32_t(rows[i].port >> 8) | std::uint32_t(rows[i].port & 0xFF) << 8;
    std::memcpy(r + l.port, &port_field, 4);
    std::memcpy(r + l.pid, &rows[i].pid, 4);
  }
  return out;
}

std::vector<std::uint8_t> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }
std::vector<std::uint8_t> v6_any() { return std::vector<std::uint8_t>(16, 0); }
std::vector<std::uint8_t> v6_loopback() {
  auto a = v6_any();
  a[15] = 1;
  return a;
}
std::vector<std::uint8_t> v6_mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  auto x = v6_any();
  x[10] = x[11] = 0xFF;
  x[12] = a, x[13] = b, x[14] = c, x[15] = d;
  return x;
}

// Serves `bytes` as GetExtended*Table would; `error` fails every call; `growth` rows are added before
// each filling call.
struct FakeTable {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(4, 0);
  std::uint32_t error = 0;
  std::size_t growth = 0;
  std::size_t calls = 0;
  TableCall call() {
    return [this](void* buffer, std::uint32_t* size) -> std::uint32_t {
      ++calls;
      if (error) return error;
      if (buffer && growth) bytes.resize(bytes.size() + growth);
      const auto need = static_cast<std::uint32_t>(bytes.size());
      if (!buffer || *size < need) {
        *size = need;
        return kInsufficientBuffer;
      }
      std::memcpy(buffer, bytes.data(), bytes.size());
      *size = need;
      return kNoError;
    };
  }
};

struct Tables {
  std::array<FakeTable, 4> t;
  PortTables read() {
    std::array<TableCall, 4> calls = {t[0].call(), t[1].call(), t[2].call(), t[3].call()};
    return read_tables(calls);
  }
};

ipc::Check dns(std::map<std::string, std::string> args, bool ok = false) {
  return {ipc::CheckId::Dns, ok, std::move(args)};
}

TEST(PortTables, RowsOfEveryTable) {
  Tables tables;
  tables.t[0].bytes = table_bytes(kUdp4, {{v4(127, 0, 0, 1), 53, 7}, {v4(0, 0, 0, 0), 5353, 8}});
  tables.t[1].bytes = table_bytes(kUdp6, {{v6_loopback(), 53, 9}});
  tables.t[2].bytes = table_bytes(kTcp4, {{v4(192, 168, 1, 2), 53, 10}});
  tables.t[3].bytes = table_bytes(kTcp6, {{v6_mapped(0, 0, 0, 0), 53, 11}});
  const PortTables read = tables.read();
  EXPECT_TRUE(read.errors.empty());
  ASSERT_EQ(read.entries.size(), 5u);
  EXPECT_EQ(read.entries[0].port, 53);
  EXPECT_EQ(read.entries[0].pid, 7u);
  EXPECT_EQ(read.entries[0].address[0], 127);
  EXPECT_EQ(read.entries[1].port, 5353);
  EXPECT_EQ(read.entries[2].protocol, Protocol::Udp);
  EXPECT_TRUE(read.entries[2].ipv6);
  EXPECT_EQ(read.entries[2].address[15], 1);
  EXPECT_EQ(read.entries[3].protocol, Protocol::Tcp);
  EXPECT_EQ(read.entries[3].address[3], 2);
  EXPECT_EQ(read.entries[3].pid, 10u);
  EXPECT_EQ(read.entries[4].pid, 11u);
  EXPECT_EQ(read.entries[4].address[10], 0xFF);
  // None of them is in the way.
  testing::FakeComputer pc;
  EXPECT_EQ(judge_port_tables(read, kOwnPid, pc.queries()), dns({}, true));
}

TEST(PortTables, Judging) {
  testing::FakeComputer pc;
  pc.images[1000] = "svchost.exe";
  pc.images[kOwnPid] = "quorvanta-service.exe";
  struct Case {
    const char* name;
    std::array<std::vector<Row>, 4> rows;
    ipc::Check check;
  };
  const Case cases[] = {
      {"own resolver", {{{}, {}, {{v4(198, 18, 0, 1), 53, kOwnPid}}, {}}}, dns({}, true)},
      {"foreign any", {{{{v4(0, 0, 0, 0), 53, 1000}}, {}, {}, {}}}, dns({{"owner", "svchost.exe"}})},
      {"foreign on the resolver's address",
       {{{}, {}, {{v4(198, 18, 0, 1), 53, 1000}}, {}}},
       dns({{"owner", "svchost.exe"}})},
      {"unnamed owner", {{{}, {}, {}, {{v6_any(), 53, 77}}}}, dns({{"pid", "77"}})},
      {"loopback and LAN",
       {{{{v4(127, 0, 0, 1), 53, 1000}, {v4(10, 0, 0, 5), 53, 1000}},
         {{v6_loopback(), 53, 1000}, {v6_mapped(198, 18, 0, 1), 53, 1000}},
         {{v4(0, 0, 0, 0), 54, 1000}},
         {{v6_mapped(0, 0, 0, 0), 53, 1000}}}},
       dns({}, true)},
      {"first in table order",
       {{{}, {{v6_any(), 53, 1000}}, {{v4(0, 0, 0, 0), 53, 77}}, {}}},
       dns({{"owner", "svchost.exe"}})},
  };
  for (const Case& c : cases) {
    Tables tables;
    tables.t[0].bytes = table_bytes(kUdp4, c.rows[0]);
    tables.t[1].bytes = table_bytes(kUdp6, c.rows[1]);
    tables.t[2].bytes = table_bytes(kTcp4, c.rows[2]);
    tables.t[3].bytes = table_bytes(kTcp6, c.rows[3]);
    EXPECT_EQ(judge_port_tables(tables.read(), kOwnPid, pc.queries()), c.check) << c.name;
  }
}

TEST(PortTables, UnreadableTablesAreReportedOnceUnlessAConflictIsFound) {
  testing::FakeComputer pc;
  {
    Tables tables;
    for (FakeTable& t : tables.t) t.error = 50;
    log::Capture capture;
    const ipc::Check check = judge_port_tables(tables.read(), kOwnPid, pc.queries());
    const std::string joined = "UDP (IPv4): error 50; UDP (IPv6): error 50; TCP (IPv4): error 50; TCP (IPv6): error 50";
    EXPECT_EQ(check, dns({{"cause", "unreadable"}, {"error", joined}}));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, kDoctorLogTarget);
    EXPECT_EQ(records[0].message, "doctor: could not read the port tables: " + joined);
  }
  {
    Tables tables;
    tables.t[0].error = 5;
    tables.t[3].bytes = table_bytes(kTcp6, {{v6_any(), 53, 31}});
    log::Capture capture;
    EXPECT_EQ(judge_port_tables(tables.read(), kOwnPid, pc.queries()), dns({{"pid", "31"}}));
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(PortTables, ReadingErrors) {
  // A table that grows before every filling call: the size query and three attempts.
  FakeTable growing;
  growing.growth = 24;  // more than the spare word of each buffer
  auto r = read_table(kOwnerTables[0], growing.call());
  EXPECT_EQ(r.error(), "UDP (IPv4): the table kept growing");
  EXPECT_EQ(growing.calls, 4u);

  // Growth that settles within the attempts is read.
  FakeTable settles;
  settles.bytes = table_bytes(kTcp4, {{v4(0, 0, 0, 0), 53, 1}});
  std::size_t grow_left = 2;
  TableCall inner = settles.call();
  auto call = [&](void* buffer, std::uint32_t* size) {
    if (buffer && grow_left) {
      --grow_left;
      settles.bytes = table_bytes(kTcp4, std::vector<Row>(settles.bytes.size() / 24 + 1, {v4(0, 0, 0, 0), 53, 1}));
    }
    return inner(buffer, size);
  };
  r = read_table(kOwnerTables[2], call);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 3u);

  // An error of an attempt (not of the size query).
  std::size_t n = 0;
  r = read_table(kOwnerTables[1], [&](void*, std::uint32_t* size) -> std::uint32_t {
    *size = 100;
    return n++ == 0 ? kInsufficientBuffer : 87;
  });
  EXPECT_EQ(r.error(), "UDP (IPv6): error 87");

  // The usable length is the smaller of the reported size and the buffer.
  r = read_table(kOwnerTables[3], [](void* buffer, std::uint32_t* size) -> std::uint32_t {
    if (buffer) {
      *size = 3;
      return kNoError;
    }
    *size = 0;
    return kNoError;
  });
  EXPECT_EQ(r.error(), "TCP (IPv6): short table (3 bytes)");

  // A size near 4 GiB, from the size query or from an attempt, is refused before anything is allocated.
  for (const std::uint32_t huge : {0xFFFFFFF8u, kMaxTableBytes + 1}) {
    std::size_t buffers = 0;
    r = read_table(kOwnerTables[2], [&](void* buffer, std::uint32_t* size) -> std::uint32_t {
      buffers += buffer != nullptr;
      *size = buffer ? huge : 100;
      return kInsufficientBuffer;
    });
    EXPECT_EQ(r.error(), fmt::format("TCP (IPv4): the table is too large ({} bytes)", huge));
    EXPECT_EQ(buffers, 1u);  // only the first, small one
  }

  // Zero rows: nothing, no error.
  FakeTable empty;
  r = read_table(kOwnerTables[0], empty.call());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // More rows claimed than the buffer holds.
  std::vector<std::uint8_t> bytes = table_bytes(kUdp4, {{v4(0, 0, 0, 0), 53, 1}, {v4(0, 0, 0, 0), 53, 1}});
  bytes[0] = 3;
  EXPECT_EQ(parse_table(kOwnerTables[0], bytes).error(), "UDP (IPv4): 3 rows claimed, 2 fit");
  bytes.resize(bytes.size() - 1);
  bytes[0] = 2;
  EXPECT_EQ(parse_table(kOwnerTables[0], bytes).error(), "UDP (IPv4): 2 rows claimed, 1 fit");
}

}  // namespace
}  // namespace qv::doctor
