# Writes a C++ source that holds a PEM bundle of root certificates byte for byte.
# cmake -DIN=bundle.pem -DOUT=web_roots.cpp -P embed_roots.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_length)
if(hex_length EQUAL 0)
  message(FATAL_ERROR "${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 32 bytes per line (CMake's expressions have no counted repeats).
string(REPEAT "0x..," 32 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${IN}; do not edit.
#include <string_view>

namespace qv::tls::detail {

namespace {
const unsigned char kWebRootsPem[] = {
${bytes}
};
}  // namespace

std::string_view web_roots_pem() {
  return std::string_view(reinterpret_cast<const char*>(kWebRootsPem), sizeof kWebRootsPem);
}

}  // namespace qv::tls::detail
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
