// qv-probe plist FILE: reads a property list in any of its forms and writes it to standard output as
// XML with the system's own writer. A file that does not decode gives the protocol error's text on
// standard error and status 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "qv-base/plist.h"
#include "qv-link/protocol_error.h"
#include "testing/qv-probe/commands.h"

namespace qv::probe {

int plist(int argc, char** argv) {
  if (argc != 1) {
    std::fputs("usage: qv-probe plist FILE\n", stderr);
    return 2;
  }
  std::ifstream in(argv[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "can't read %s: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  auto value = plist::read(std::string_view(bytes));
  if (!value) {
    std::fprintf(stderr, "%s\n", ProtocolError::plist(value.error()).text().c_str());
    return 1;
  }
  auto xml = plist::write_xml(*value);
  if (!xml) {
    std::fprintf(stderr, "%s\n", ProtocolError::plist(xml.error()).text().c_str());
    return 1;
  }
  std::fwrite(xml->data(), 1, xml->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace qv::probe
