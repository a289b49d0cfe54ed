#include "testing/support/file_faults.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>

#include <csignal>
#endif

namespace qv::testing {

#ifdef _WIN32

HeldFile::HeldFile(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
}

HeldFile::~HeldFile() {
  if (handle_) CloseHandle(handle_);
}

struct FullDisk::Saved {};
FullDisk::FullDisk() = default;
FullDisk::~FullDisk() = default;

#else

HeldFile::HeldFile(const std::filesystem::path&) {}
HeldFile::~HeldFile() = default;

struct FullDisk::Saved {
  rlimit limit{};
  void (*on_too_large)(int) = SIG_DFL;
};

FullDisk::FullDisk() : saved_(std::make_unique<Saved>()) {
  // Beyond the limit a write fails with EFBIG, once the signal that would end the process is ignored.
  saved_->on_too_large = std::signal(SIGXFSZ, SIG_IGN);
  getrlimit(RLIMIT_FSIZE, &saved_->limit);
  rlimit none = saved_->limit;
  none.rlim_cur = 0;
  setrlimit(RLIMIT_FSIZE, &none);
}

FullDisk::~FullDisk() {
  setrlimit(RLIMIT_FSIZE, &saved_->limit);
  std::signal(SIGXFSZ, saved_->on_too_large);
}

#endif

bool HeldFile::held() const { return handle_ != nullptr; }

}  // namespace qv::testing
