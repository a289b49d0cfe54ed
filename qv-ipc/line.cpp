#include "qv-ipc/line.h"

namespace qv::ipc {

namespace {

class LineCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qv.ipc.line"; }
  std::string message(int) const override { return "line too long or truncated"; }
};

}  // namespace

const std::error_category& line_category() noexcept {
  static const LineCategory category;
  return category;
}

std::error_code make_error_code(LineError e) noexcept { return {static_cast<int>(e), line_category()}; }

std::string encode_line(const Response& response) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_json(w, response);
  out += '\n';
  return out;
}

}  // namespace qv::ipc
