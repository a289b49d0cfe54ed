// What a control-pipe client may do, decided once per connection.
#pragma once

#include <cstdint>

namespace qv::server {

// 0 none (the client could not be identified), 1 read-only, 2 full.
enum class ClientAccess : std::uint8_t { None = 0, ReadOnly = 1, Full = 2 };

}  // namespace qv::server
