#include "testing/support/file_faults.h"

#include <cerrno>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <thread>
#endif

namespace qv::testing {

#ifdef _WIN32

HeldFile::HeldFile(const std::filesystem::path& path, Access access) {
  if (access == Access::AttributesOnly) {
    // Such an open makes no file; OPEN_ALWAYS would ask to write.
    const HANDLE made = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
  }
  const DWORD wanted = access == Access::Read    ? GENERIC_READ
                       : access == Access::Write ? GENERIC_WRITE
                                                 : FILE_READ_ATTRIBUTES;
  const HANDLE h =
      CreateFileW(path.c_str(), wanted, access == Access::Write ? FILE_SHARE_WRITE : 0, nullptr,
                  access == Access::AttributesOnly ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
}

HeldFile::~HeldFile() {
  if (handle_) CloseHandle(handle_);
}

struct FullDisk::Saved {};
FullDisk::FullDisk() = default;
FullDisk::~FullDisk() = default;

std::string on_small_disk(const std::filesystem::path&, std::size_t, const std::function<void()>&) {
  return "mount namespaces are Linux's";
}

#else

HeldFile::HeldFile(const std::filesystem::path&, Access) {}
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

std::string on_small_disk(const std::filesystem::path& folder, std::size_t bytes, const std::function<void()>& body) {
  std::string error;
  std::thread t([&] {
    const auto why = [&](const char* what) { error = std::string(what) + ": " + std::strerror(errno); };
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The namespace's copy of the mounts must not pass the new one back to the system's.
    if (::unshare(CLONE_NEWNS) != 0) return why("can't make a mount namespace");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("can't make the mounts private");
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("qv-small-disk", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0)
      return why("can't mount a small disk");
    body();
  });
  t.join();
  return error;
}

#endif

bool HeldFile::held() const { return handle_ != nullptr; }

// ---- Failing steps ----

struct FailingStep::State {
  data_files::Step step;
  int code;
  int nth;
  int taken = 0;
};

namespace {

int code_of(Failure failure) {
#ifdef _WIN32
  switch (failure) {
    case Failure::Refused:
      return ERROR_ACCESS_DENIED;
    case Failure::Held:
      return ERROR_SHARING_VIOLATION;
    case Failure::Full:
      return ERROR_DISK_FULL;
  }
#else
  switch (failure) {
    case Failure::Refused:
      return EACCES;
    case Failure::Held:
      return EBUSY;
    case Failure::Full:
      return ENOSPC;
  }
#endif
  return 0;
}

struct Live {
  std::mutex mu;
  std::vector<std::shared_ptr<FailingStep::State>> faults;
};

Live& live() {
  static Live l;
  return l;
}

// Every living fault counts the step; the first whose turn it is fails it.
int fault_of(data_files::Step step, const std::filesystem::path&) {
  Live& l = live();
  const std::lock_guard lock(l.mu);
  int code = 0;
  for (const auto& f : l.faults) {
    if (f->step != step) continue;
    ++f->taken;
    if (code == 0 && (f->nth == 0 || f->nth == f->taken)) code = f->code;
  }
  return code;
}

}  // namespace

FailingStep::FailingStep(data_files::Step step, Failure failure, int nth)
    : state_(std::make_shared<State>(State{step, code_of(failure), nth})) {
  Live& l = live();
  const std::lock_guard lock(l.mu);
  if (l.faults.empty()) data_files::set_step_fault(&fault_of);
  l.faults.push_back(state_);
}

FailingStep::~FailingStep() {
  Live& l = live();
  const std::lock_guard lock(l.mu);
  std::erase(l.faults, state_);
  if (l.faults.empty()) data_files::set_step_fault({});
}

int FailingStep::taken() const {
  const std::lock_guard lock(live().mu);
  return state_->taken;
}

}  // namespace qv::testing
