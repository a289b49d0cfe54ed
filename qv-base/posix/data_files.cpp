// The file steps on POSIX (the shared rules are in qv-base/data_files.cpp).
#include "qv-base/data_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "qv-base/data_files_detail.h"
#include "qv-base/log.h"
#include "qv-base/text.h"

namespace qv::data_files {

using namespace detail;

IoError detail::last_error() {
  const int e = errno;
  return IoError{error_text(std::error_code(e, std::generic_category())), e == ENOENT};
}

void detail::set_last_error(int code) { errno = code; }

std::string error_text(const std::error_code& ec) { return trimmed_end(ec.message()); }

Handle::~Handle() {
  if (h_ != kNone) ::close(h_);
}

bool detail::random_bytes(unsigned char* out, std::size_t n) {
  return ::getrandom(out, n, 0) == static_cast<ssize_t>(n);
}

namespace {

// A failure leaves errno as the open left it. Non-blocking, so that a FIFO at the name never holds the
// caller (a plain file reads and writes as ever).
qv::expected<Handle, IoError> open_file(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    const int e = errno;
    IoError error = last_error();
    errno = e;
    return qv::unexpected(std::move(error));
  }
  return Handle(fd);
}

// Removes the name `path` (a file, a link or a reparse point, never a folder) without following it: a hard
// link's other names and a link's target stay as they are. Nothing there is no error.
// unlink does not follow the name.
qv::expected<void, IoError> remove_name(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return qv::unexpected(last_error());
  }
  if (S_ISDIR(st.st_mode))
    return qv::unexpected(IoError{error_text(std::make_error_code(std::errc::is_a_directory)), false});
  if (::unlink(path.c_str()) != 0) return qv::unexpected(last_error());
  return {};
}

}  // namespace

qv::expected<Aside, IoError> detail::Aside::take(const std::filesystem::path& path, std::string_view word) {
  Aside out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return qv::unexpected(last_error());
  }
  auto name = aside_name(path, word);
  if (!name) return qv::unexpected(std::move(name.error()));
  const std::filesystem::path aside = path.parent_path() / *name;
  // rename moves the name itself (a link, never where it leads), and never over anything there.
  if (faulted(Step::MoveAside, path) ||
      ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
    return qv::unexpected(last_error());
  out.path_ = path;
  out.aside_ = aside;
  out.folder_ = S_ISDIR(st.st_mode);
  return out;
}

qv::expected<void, IoError> detail::Aside::put_back() {
  if (faulted(Step::PutBack, path_) ||
      ::renameat2(AT_FDCWD, aside_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0)
    return qv::unexpected(last_error());
  aside_.clear();
  return {};
}

std::optional<std::filesystem::path> detail::Aside::let_go(bool keep) {
  if (!holds()) return std::nullopt;
  if (folder_ || keep) return aside_;
  if (faulted(Step::Delete, aside_) || ::unlink(aside_.c_str()) != 0) return aside_;
  return std::nullopt;
}

namespace {

// As on Windows.
std::optional<Refusal> not_own(int fd, const Guard& guard, std::uint64_t max_bytes = UINT64_MAX) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Refusal{"can't look at it (" + last_error().text + ")"};
  if (S_ISDIR(st.st_mode)) return Refusal{"it is a folder"};
  if (!S_ISREG(st.st_mode)) return Refusal{"it is not a plain file"};
  if (st.st_nlink > 1) return Refusal{"it has other links"};
  if (guard.owner) {
    if (auto why = guard.owner(fd)) return Refusal{*why};
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Refusal{too_large_text(max_bytes), true};
  return std::nullopt;
}

// What an open's errno says of what stands at the name, when it is not the service's own file.
std::optional<Refusal> refusal_of_open(int e) {
  switch (e) {
    case ELOOP:
      return Refusal{"it is a reparse point"};
    case EISDIR:
      return Refusal{"it is a folder"};
    case ENXIO:  // a FIFO nobody reads, opened for writing
      return Refusal{"it is not a plain file"};
    default:
      return std::nullopt;
  }
}

// As on Windows: a symbolic link is not followed at the open, and what is not the service's own at the
// name is replaced rather than written.
qv::expected<Handle, IoError> open_own(const std::filesystem::path& path, int flags, const Guard& guard,
                                       std::optional<std::string>* replaced = nullptr,
                                       std::uint64_t max_bytes = UINT64_MAX) {
  if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
  flags |= O_NOFOLLOW;
  std::optional<Refusal> why;
  auto h = open_file(path, flags);
  if (!h) {
    why = refusal_of_open(errno);
    if (!why) return h;
  } else {
    why = not_own(h->get(), guard, max_bytes);
    if (!why) return h;
  }
  h = Handle();
  return replace(
      path, *why, guard, [&] { return open_file(path, flags | O_EXCL); }, [&](int fd) { return not_own(fd, guard); },
      replaced);
}

}  // namespace

qv::expected<AppendFile, IoError> AppendFile::open(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // As on Windows, no reading: appending needs no right to read the file.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT;
  const auto guard = guard_of(path);
  AppendFile f;
  auto h = guard ? open_own(path, kFlags, *guard, &f.replaced_, max_bytes) : open_file(path, kFlags);
  if (!h) return qv::unexpected(std::move(h.error()));
  f.h_ = std::move(*h);
  f.path_ = path;
  return f;
}

bool AppendFile::ends_a_line() const {
  struct stat st {};
  if (::fstat(h_.get(), &st) != 0) return false;
  if (st.st_size == 0) return true;
  // As on Windows, through a descriptor of its own, which must be open on the same file (and under the
  // write root is opened through no link, as every file there is).
  auto look = open_file(path_, O_RDONLY | (guard_of(path_) ? O_NOFOLLOW : 0));
  struct stat seen {};
  if (!look || ::fstat(look->get(), &seen) != 0 || seen.st_dev != st.st_dev || seen.st_ino != st.st_ino) return false;
  char c = 0;
  return ::pread(look->get(), &c, 1, st.st_size - 1) == 1 && c == '\n';
}

qv::expected<void, IoError> AppendFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(h_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return qv::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

qv::expected<ReadFile, IoError> ReadFile::open_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                       bool end) {
  const auto guard = guard_of(path);
  if (guard) {
    if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
  }
  auto h = open_file(path, O_RDONLY | (guard ? O_NOFOLLOW : 0));
  if (!h) {
    if (guard && errno == ELOOP) return qv::unexpected(not_own_error("it is a reparse point"));
    return qv::unexpected(std::move(h.error()));
  }
  if (guard) {
    if (auto why = not_own(h->get(), *guard)) return qv::unexpected(not_own_error(std::move(why->why)));
  }
  struct stat st {};
  if (::fstat(h->get(), &st) != 0) return qv::unexpected(last_error());
  // A folder is not a file to read, as on Windows, where it does not open this way; nor is a FIFO or a
  // device, whose reads may wait for ever.
  if (S_ISDIR(st.st_mode))
    return qv::unexpected(IoError{error_text(std::make_error_code(std::errc::is_a_directory)), false});
  if (!S_ISREG(st.st_mode)) return qv::unexpected(IoError{path_text(path) + " is not a plain file", false});
  ReadFile f;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) {
    if (!end) return qv::unexpected(too_large(path, max_bytes));
    if (::lseek(h->get(), static_cast<off_t>(size - max_bytes), SEEK_SET) < 0) return qv::unexpected(last_error());
    f.starts_inside_ = true;
  }
  f.h_ = std::move(*h);
  f.left_ = max_bytes;
  return f;
}

qv::expected<std::size_t, IoError> ReadFile::read(char* buf, std::size_t size) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(h_.get(), buf, want);
    if (n >= 0) {
      left_ -= static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) return qv::unexpected(last_error());
  }
}

qv::expected<void, IoError> write_new(const std::filesystem::path& path, std::string_view bytes) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL;
  const auto guard = guard_of(path);
  if (guard) {
    if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
    if (auto freed = free_stale_name(path, *guard); !freed) return freed;  // as on Windows
  } else if (auto removed = remove_name(path); !removed) {
    return qv::unexpected(std::move(removed.error()));
  }
  if (faulted(Step::Create, path)) return qv::unexpected(last_error());
  auto opened = guard ? open_own(path, kFlags, *guard) : open_file(path, kFlags);
  if (!opened) return qv::unexpected(std::move(opened.error()));
  Handle file = std::move(*opened);
  const int fd = file.get();
  while (!bytes.empty()) {
    if (faulted(Step::Write, path)) return qv::unexpected(last_error());
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return qv::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (faulted(Step::Flush, path) || ::fsync(fd) != 0) return qv::unexpected(last_error());
  if (::close(file.release()) != 0) return qv::unexpected(last_error());
  return {};
}

namespace {

// The entries of the open folder `dir`, as list_folder gives them, each joined to `folder`.
std::vector<std::filesystem::path> read_listing(DIR* dir, const std::filesystem::path& folder) {
  return collect_listing(folder, [dir]() -> ListStep {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry != nullptr) return {ListStep::Kind::Entry, std::filesystem::path(entry->d_name)};
    if (errno == 0) return {};
    return {ListStep::Kind::Failed, {}};
  });
}

// Deletes the entry `name` of the folder open as `parent`, a folder after everything in it. Each folder is
// opened relative to the one that holds it and never through a link (O_NOFOLLOW), so what is deleted is
// inside; unlinking a link never follows it.
qv::expected<void, IoError> remove_entry(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0) return {};
  if (errno != EISDIR) return qv::unexpected(last_error());
  if (depth >= kTreeDepth) return qv::unexpected(IoError{"folders are nested too deep", false});
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return qv::unexpected(last_error());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    IoError e = last_error();
    ::close(fd);
    return qv::unexpected(std::move(e));
  }
  qv::expected<void, IoError> first;
  for (const auto& entry : read_listing(dir, {})) {
    auto removed = remove_entry(::dirfd(dir), entry.c_str(), depth + 1);
    if (!removed && first) first = std::move(removed);
  }
  ::closedir(dir);
  if (!first) return first;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return qv::unexpected(last_error());
  return {};
}

}  // namespace

qv::expected<void, IoError> remove_tree(const std::filesystem::path& path) {
  if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
  return remove_entry(AT_FDCWD, path.c_str(), 0);
}

qv::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  // unlink never follows the name it removes and never removes a folder; the look first only keeps a
  // link in place rather than removing it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return qv::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return qv::unexpected(IoError{path_text(path) + " is not a plain file; leaving it", false});
  if (::unlink(path.c_str()) != 0) return qv::unexpected(last_error());
  return {};
}

// As on Windows; a file is replaced whoever holds it open and whatever its mode says.
std::optional<std::string> detail::in_the_way(const std::filesystem::path& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return std::nullopt;
  return S_ISDIR(st.st_mode) ? "it is a folder" : "it is a reparse point";
}

bool detail::move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  return !faulted(Step::Move, to) && ::rename(from.c_str(), to.c_str()) == 0;
}

qv::expected<void, IoError> detail::move_after_refusal(const std::filesystem::path&, const std::filesystem::path&,
                                                       const Guard&, Aside&, std::string&) {
  return qv::unexpected(last_error());
}

qv::expected<std::vector<std::filesystem::path>, IoError> list_folder(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return qv::unexpected(last_error());
  auto entries = read_listing(dir, path);
  ::closedir(dir);
  return entries;
}

bool is_reparse_point(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
  if (!qv::text::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

std::string path_text(const std::filesystem::path& path) { return qv::text::decode_lossy(path.native()); }

void write_standard_error(std::string_view bytes) {
  const std::lock_guard lock(standard_error_lock());
  while (!bytes.empty()) {
    const ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void enable_console_colour() {}

}  // namespace qv::data_files

namespace qv::log {

EnvValue read_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  if (!qv::text::is_valid_utf8(v)) return EnvValue{EnvValue::State::NotText, {}};
  return EnvValue{EnvValue::State::Text, v};
}

}  // namespace qv::log
