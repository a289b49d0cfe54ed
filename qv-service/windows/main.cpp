// quorvanta-service: the Quorvanta Windows service, or with --console the same service in the foreground.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "qv-base/data_files.h"
#include "qv-service/host_error.h"
#include "qv-service/utf16.h"
#include "qv-service/windows/scm.h"
#include "qv-service/windows/service.h"

namespace {

// Skips argv[0], so mode_for sees only the user's arguments. If CommandLineToArgvW fails, the
// result is an empty list rather than an error. Each argument is converted from UTF-16 with
// utf16::to_utf8_lossy.
std::vector<std::string> arguments_after_program() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) {
    args.push_back(
        qv::utf16::to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]), wcslen(argv[i]))));
  }
  // The array from CommandLineToArgvW is one LocalAlloc'd block. It is freed once, after every
  // argument has been copied out.
  LocalFree(argv);
  return args;
}

// Maps a host result to the process exit code: 0 on success; otherwise the error report goes to
// standard error and the code is 1.
int finish(const qv::expected<void, qv::host::HostError>& result) {
  if (result) return 0;
  qv::data_files::write_standard_error(qv::host::error_report(result.error()));
  return 1;
}

}  // namespace

int main() {
  const std::vector<std::string> args = arguments_after_program();
  switch (qv::host::mode_for(args)) {
    case qv::host::Mode::Service: {
      auto dispatched = qv::scm::run_dispatcher();
      if (!dispatched) return finish(qv::unexpected(qv::host::dispatcher_error(dispatched.error())));
      return 0;
    }
    case qv::host::Mode::Console:
      return finish(qv::windows::run_console());
    case qv::host::Mode::Usage:
      break;
  }
  // Reached only for Mode::Usage; the first argument is passed to usage_error.
  return finish(qv::unexpected(qv::host::usage_error(args.front())));
}
