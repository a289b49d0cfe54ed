/*
 * File and folder I/O for logs, with extra care for paths under a write root. set_write_root
 * records a root, a log target and an owner check; guard_of yields a Guard for any path lexically
 * under it. For guarded paths the open, read, write and folder functions refuse symbolic links or
 * reparse points on the folders leading to the file, and open the final name without following it.
 * A file that is not a plain, single-link file passing the owner check is removed and made anew
 * rather than written through, with a WARN. Paths outside the root get plain opens. Windows and
 * POSIX builds share one interface, with Handle owning the HANDLE or descriptor. The file also
 * turns paths and error codes into UTF-8 text, lists folders, writes standard error under one
 * lock, and reads environment variables.
 */
#include "qv-base/log_io.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "qv-base/log.h"
#include "qv-base/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace qv::log::io {

namespace {

// Trims in place by resizing to trim_end's length; system messages often end in a line break.
std::string trimmed_end(std::string s) {
  s.resize(qv::text::trim_end(s).size());
  return s;
}

// Standard error is written whole lines at a time by emitting threads and the writer thread.
std::mutex& standard_error_lock() {
  // A function-local static, so it exists on first use from any thread.
  static std::mutex mu;
  return mu;
}

#ifdef _WIN32

// Two passes: the first call sizes the output, the second converts. With strict, invalid UTF-16
// makes the size call fail and ok false. Empty input returns early with ok true, because a size of
// zero would otherwise read as failure.
std::string utf8_from_wide(std::wstring_view w, bool strict, bool& ok) {
  ok = true;
  if (w.empty()) return {};
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  const int n = WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    ok = false;
    return {};
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// No flags, so invalid bytes are replaced; a failed size call gives an empty string, and
// write_standard_error then writes nothing.
std::wstring wide_from_utf8(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// FormatMessageW allocates buf, which LocalFree releases. When no text comes back, the result is
// the bare code, for example "Windows error 1234".
std::string windows_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    bool ok;
    text = utf8_from_wide(std::wstring_view(buf, n), false, ok);
  }
  if (buf) LocalFree(buf);
  text = trimmed_end(std::move(text));
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

IoError last_error() {
  const DWORD code = GetLastError();
  // A missing folder counts as not found too, so callers treat it like a missing file.
  return IoError{windows_error_text(code), code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND};
}

// Lets other openers read, write, delete or rename the file while this handle is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

#else

IoError last_error() {
  // errno is read first, before anything else can change it.
  const int e = errno;
  return IoError{error_text(std::error_code(e, std::generic_category())), e == ENOENT};
}

#endif

}  // namespace

std::string error_text(const std::error_code& ec) {
#ifdef _WIN32
  // Win32 codes live in system_category here, so they go through FormatMessageW rather than
  // message().
  if (ec.category() == std::system_category()) return windows_error_text(static_cast<DWORD>(ec.value()));
#endif
  return trimmed_end(ec.message());
}

// ---- The write root ----

namespace {

// Filled by set_write_root and read under mu by guard_of and refuse_reparse_points.
struct WriteRoot {
  std::mutex mu;
  std::optional<std::filesystem::path> root;
  std::string log_target;
  OwnerCheck owner;
};

WriteRoot& write_root() {
  static WriteRoot r;
  return r;
}

// What the write root asks of a file under it.
struct Guard {
  std::string log_target;
  OwnerCheck owner;
};

// The write root's checks when `path` lies under the root.
std::optional<Guard> guard_of(const std::filesystem::path& path) {
  WriteRoot& r = write_root();
  std::lock_guard lock(r.mu);
  if (!r.root) return std::nullopt;
  const std::filesystem::path file = path.lexically_normal();
  // Compares by path component: root "/var/log/qv" against "/var/log/qv2/a" differs at "qv" and
  // "qv2", so that file gets no guard.
  if (std::mismatch(r.root->begin(), r.root->end(), file.begin(), file.end()).first != r.root->end()) {
    return std::nullopt;
  }
  return Guard{r.log_target, r.owner};
}

// Logs an ERROR under the root's target and returns an error with not_found false.
IoError refused_reparse_point(const std::string& target, const std::filesystem::path& path) {
  QV_ERROR(target, "refusing to follow the reparse point {}", path_text(path));
  return IoError{path_text(path) + " is a reparse point; not following it", false};
}

IoError refused_links(const std::string& target, const std::filesystem::path& path) {
  QV_ERROR(target, "refusing to read through the hard link {}", path_text(path));
  return IoError{path_text(path) + " has other links; not reading through it", false};
}

// Sets too_large so callers can tell an oversized file from other failures.
IoError too_large(const std::filesystem::path& path, std::uint64_t max_bytes) {
  IoError e{path_text(path) + " is larger than " + std::to_string(max_bytes) + " bytes", false};
  e.too_large = true;
  return e;
}

// The folders on the way to `path` (not the file itself), under the write root, are no reparse points.
std::optional<IoError> refuse_reparse_folders(const std::filesystem::path& path) {
  // Only the parent folders are checked, so a link at the file name itself reaches open_own, which
  // replaces it rather than refusing.
  return refuse_reparse_points(path.lexically_normal().parent_path());
}

}  // namespace

// ---- Files ----

Handle& Handle::operator=(Handle&& other) noexcept {
  // Self-assignment is a no-op; otherwise old takes the previous handle and closes it when it
  // leaves scope, and other is left holding kNone.
  if (this != &other) {
    Handle old(std::exchange(h_, std::exchange(other.h_, kNone)));
  }
  return *this;
}

namespace {

// Removes the name `path` (a file, a link or a reparse point, never a folder) without following it: a hard
// link's other names and a link's target stay as they are. Nothing there is no error.
qv::expected<void, IoError> remove_name(const std::filesystem::path& path);

// What stands at `path` and is not the service's own (`why`) gives way to a fresh file: its name is removed
// and `make_new` makes the file, which must pass `own` too. A WARN tells of it; a failure is the refusal,
// logged as an ERROR. The WARN's text goes to `replaced` too, when given.
template <class MakeNew, class Own>
qv::expected<Handle, IoError> replace(const std::filesystem::path& path, const std::string& why, const Guard& guard,
                                      MakeNew make_new, Own own, std::optional<std::string>* replaced) {
  // Each failure on the way logs an ERROR and returns an error; the note is written only after the
  // new file passes.
  const auto refuse = [&](const std::string& reason) {
    QV_ERROR(guard.log_target, "not writing {}: {}", path_text(path), reason);
    return qv::unexpected(IoError{path_text(path) + ": " + reason, false});
  };
  if (auto removed = remove_name(path); !removed)
    return refuse(why + ", and it can't be removed (" + removed.error().text + ")");
  // make_new creates exclusively, so if something appears at the name between removal and
  // creation, the create fails instead of opening it.
  qv::expected<Handle, IoError> h = make_new();
  if (!h) return refuse(why + ", and it can't be made again (" + h.error().text + ")");
  // The fresh file must pass the same checks as before.
  if (auto still = own(h->get())) return refuse(*still);
  const std::string note = "replaced " + path_text(path) + ": " + why;
  QV_WARN(guard.log_target, "{}", note);
  if (replaced) *replaced = note;
  return h;
}

}  // namespace

#ifdef _WIN32

Handle::~Handle() {
  if (h_ != kNone) CloseHandle(h_);
}

namespace {

qv::expected<Handle, IoError> open_file(const std::filesystem::path& path, DWORD access, DWORD creation, DWORD flags) {
  // On failure the handle is released, so the destructor never hands INVALID_HANDLE_VALUE to
  // CloseHandle.
  Handle h(CreateFileW(path.c_str(), access, kShareAll, nullptr, creation, flags, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    h.release();
    return qv::unexpected(last_error());
  }
  return h;
}

// Deletes what `h` is open on: this name of it, when it has others.
qv::expected<void, IoError> delete_through(HANDLE h) {
  // Marks the file for deletion; Windows deletes it once every handle to it is closed.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
    return qv::unexpected(last_error());
  return {};
}

// Through a handle that does not follow the name.
qv::expected<void, IoError> remove_name(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not its target; a missing name counts as
  // success.
  auto h = open_file(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) {
    if (h.error().not_found) return {};
    return qv::unexpected(std::move(h.error()));
  }
  return delete_through(h->get());
}

// Why the file open as `h` at `path` is not the service's own to write into; nothing when it is.
std::optional<std::string> not_own(HANDLE h, const std::filesystem::path& path, const Guard& guard) {
  BY_HANDLE_FILE_INFORMATION info;
  // The owner check runs last, on a handle already known to be a plain single-link file.
  if (!GetFileInformationByHandle(h, &info)) return "can't look at it (" + last_error().text + ")";
  // Looked at by name too: not every system shows a reparse point on a handle.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || is_reparse_point(path)) return "it is a reparse point";
  // Writing through a file with other names would change what those names show.
  if (info.nNumberOfLinks > 1) return "it has other links";
  if (guard.owner) return guard.owner(h);
  return std::nullopt;
}

// Opens `path` under the write root for `access` (`creation` as CreateFileW takes it). What stands at the
// name and is not the service's own is not opened for writing but replaced: its name is removed and the
// file made new.
qv::expected<Handle, IoError> open_own(const std::filesystem::path& path, DWORD access, DWORD creation,
                                       const Guard& guard, std::optional<std::string>* replaced = nullptr) {
  if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
  // READ_ATTRIBUTES and READ_CONTROL are added so not_own and the owner check can query the
  // handle.
  access |= FILE_READ_ATTRIBUTES | READ_CONTROL;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  std::optional<std::string> why;
  if (is_reparse_point(path)) {
    why = "it is a reparse point";  // not opened at all
  } else {
    auto h = open_file(path, access, creation, flags);
    if (!h) return h;
    why = not_own(h->get(), path, guard);
    if (!why) return h;
  }
  // The first open uses the caller's creation mode; a replacement always uses CREATE_NEW.
  return replace(
      path, *why, guard, [&] { return open_file(path, access, CREATE_NEW, flags); },
      [&](HANDLE h) { return not_own(h, path, guard); }, replaced);
}

}  // namespace

qv::expected<AppendFile, IoError> AppendFile::open(const std::filesystem::path& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write go to the end of the file.
  const auto guard = guard_of(path);
  AppendFile f;
  // A guarded path records any replacement note in replaced_; others are opened or created
  // plainly.
  auto h = guard ? open_own(path, FILE_APPEND_DATA, OPEN_ALWAYS, *guard, &f.replaced_)
                 : open_file(path, FILE_APPEND_DATA, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!h) return qv::unexpected(std::move(h.error()));
  f.h_ = std::move(*h);
  return f;
}

qv::expected<void, IoError> AppendFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile may write less than asked, hence the loop; each chunk is capped so its size fits a
    // DWORD.
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h_.get(), bytes.data(), chunk, &written, nullptr)) return qv::unexpected(last_error());
    bytes.remove_prefix(written);
  }
  return {};
}

qv::expected<ReadFile, IoError> ReadFile::open_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                       bool end) {
  // Under the root, the whole path including the file is checked by name first; after the open,
  // the handle is checked again, since the name may change in between.
  const auto guard = guard_of(path);
  if (guard) {
    if (auto refused = refuse_reparse_points(path)) return qv::unexpected(std::move(*refused));
  }
  auto h =
      open_file(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | (guard ? FILE_FLAG_OPEN_REPARSE_POINT : 0));
  if (!h) return qv::unexpected(std::move(h.error()));
  if (guard) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h->get(), &info)) return qv::unexpected(last_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      return qv::unexpected(refused_reparse_point(guard->log_target, path));
    if (info.nNumberOfLinks > 1) return qv::unexpected(refused_links(guard->log_target, path));
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h->get(), &size)) return qv::unexpected(last_error());
  ReadFile f;
  // Too large: open fails, or open_end seeks to the last max_bytes. Size 10000 and max 4096 start
  // at 5904, and starts_inside_ marks that the first line may be partial.
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    if (!end) return qv::unexpected(too_large(path, max_bytes));
    LARGE_INTEGER start;
    start.QuadPart = size.QuadPart - static_cast<LONGLONG>(max_bytes);
    if (!SetFilePointerEx(h->get(), start, nullptr, FILE_BEGIN)) return qv::unexpected(last_error());
    f.starts_inside_ = true;
  }
  f.h_ = std::move(*h);
  // left_ caps the bytes read even when the file grows after opening.
  f.left_ = max_bytes;
  return f;
}

qv::expected<std::size_t, IoError> ReadFile::read(char* buf, std::size_t size) {
  // Takes the smallest of buffer, remaining budget and chunk cap; zero means the budget is spent,
  // while zero bytes read means end of file.
  const std::uint64_t want = std::min<std::uint64_t>({size, left_, 0x40000000});
  if (want == 0) return 0;
  DWORD got = 0;
  if (!::ReadFile(h_.get(), buf, static_cast<DWORD>(want), &got, nullptr)) return qv::unexpected(last_error());
  left_ -= got;
  return static_cast<std::size_t>(got);
}

qv::expected<void, IoError> write_new(const std::filesystem::path& path, std::string_view bytes) {
  const auto guard = guard_of(path);
  if (guard) {
    if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
  }
  // Whatever is at the name goes first, so CREATE_NEW afterwards makes a new file instead of
  // writing through an old one.
  if (auto removed = remove_name(path); !removed) return qv::unexpected(std::move(removed.error()));
  auto file = guard ? open_own(path, GENERIC_WRITE, CREATE_NEW, *guard)
                    : open_file(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (!file) return qv::unexpected(std::move(file.error()));
  const HANDLE h = file->get();
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return qv::unexpected(last_error());
    bytes.remove_prefix(written);
  }
  // The content is flushed to disk before success is returned.
  if (!FlushFileBuffers(h)) return qv::unexpected(last_error());
  return {};
}

// Unlike remove_name, a missing file is an error here; folders and reparse points are left in
// place.
qv::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  // Backup semantics let a folder open too, so that it is seen and left rather than failing to open.
  auto h = open_file(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return qv::unexpected(std::move(h.error()));
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h->get(), &info)) return qv::unexpected(last_error());
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return qv::unexpected(IoError{path_text(path) + " is not a plain file; leaving it", false});
  return delete_through(h->get());
}

qv::expected<void, IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto refused = refuse_reparse_points(from)) return qv::unexpected(std::move(*refused));
  if (auto refused = refuse_reparse_points(to)) return qv::unexpected(std::move(*refused));
  // MOVEFILE_WRITE_THROUGH returns only once the move has been flushed to disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return qv::unexpected(last_error());
  return {};
}

#else

Handle::~Handle() {
  if (h_ != kNone) ::close(h_);
}

namespace {

// A failure leaves errno as the open left it.
qv::expected<Handle, IoError> open_file(const std::filesystem::path& path, int flags) {
  // The 0644 mode applies only when the open creates the file.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    IoError error = last_error();
    // errno is restored because callers test it for ELOOP after a failed open.
    errno = e;
    return qv::unexpected(std::move(error));
  }
  return Handle(fd);
}

// unlink does not follow the name.
qv::expected<void, IoError> remove_name(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the name itself, so a link is removed rather than followed; a folder is
  // refused.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return qv::unexpected(last_error());
  }
  if (S_ISDIR(st.st_mode))
    return qv::unexpected(IoError{error_text(std::make_error_code(std::errc::is_a_directory)), false});
  if (::unlink(path.c_str()) != 0) return qv::unexpected(last_error());
  return {};
}

// As on Windows.
std::optional<std::string> not_own(int fd, const Guard& guard) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "can't look at it (" + last_error().text + ")";
  // Rejects anything but a regular file, such as a FIFO or device.
  if (!S_ISREG(st.st_mode)) return "it is not a plain file";
  if (st.st_nlink > 1) return "it has other links";
  if (guard.owner) return guard.owner(fd);
  return std::nullopt;
}

// As on Windows: a symbolic link is not followed at the open, and what is not the service's own at the
// name is replaced rather than written.
qv::expected<Handle, IoError> open_own(const std::filesystem::path& path, int flags, const Guard& guard,
                                       std::optional<std::string>* replaced = nullptr) {
  if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
  // With O_NOFOLLOW, a symbolic link at the final name makes the open fail with ELOOP; that case
  // is replaced, and any other failure is returned as is.
  flags |= O_NOFOLLOW;
  std::optional<std::string> why;
  auto h = open_file(path, flags);
  if (!h) {
    if (errno != ELOOP) return h;
    why = "it is a reparse point";
  } else {
    why = not_own(h->get(), guard);
    if (!why) return h;
  }
  return replace(
      path, *why, guard, [&] { return open_file(path, flags | O_EXCL); }, [&](int fd) { return not_own(fd, guard); },
      replaced);
}

}  // namespace

qv::expected<AppendFile, IoError> AppendFile::open(const std::filesystem::path& path) {
  // O_APPEND makes each write land at the current end of the file.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT;
  const auto guard = guard_of(path);
  AppendFile f;
  auto h = guard ? open_own(path, kFlags, *guard, &f.replaced_) : open_file(path, kFlags);
  if (!h) return qv::unexpected(std::move(h.error()));
  f.h_ = std::move(*h);
  return f;
}

qv::expected<void, IoError> AppendFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(h_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      // A write interrupted by a signal is retried; short writes loop on the rest.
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
    if (auto refused = refuse_reparse_points(path)) return qv::unexpected(std::move(*refused));
  }
  auto h = open_file(path, O_RDONLY | (guard ? O_NOFOLLOW : 0));
  if (!h) {
    // Under the root, a link at the file name is refused with an ERROR, not followed.
    if (guard && errno == ELOOP) return qv::unexpected(refused_reparse_point(guard->log_target, path));
    return qv::unexpected(std::move(h.error()));
  }
  struct stat st {};
  if (::fstat(h->get(), &st) != 0) return qv::unexpected(last_error());
  // A folder is not a file to read, as on Windows, where it does not open this way.
  if (S_ISDIR(st.st_mode))
    return qv::unexpected(IoError{error_text(std::make_error_code(std::errc::is_a_directory)), false});
  if (guard) {
    // Under the root only regular files are read, and only through a single name.
    if (!S_ISREG(st.st_mode)) return qv::unexpected(refused_reparse_point(guard->log_target, path));
    if (st.st_nlink > 1) return qv::unexpected(refused_links(guard->log_target, path));
  }
  ReadFile f;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Only regular files are size-checked; other readable files outside the root are limited by
  // left_ alone.
  if (S_ISREG(st.st_mode) && size > max_bytes) {
    if (!end) return qv::unexpected(too_large(path, max_bytes));
    // Starts at size minus max_bytes, so exactly the last max_bytes remain.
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
    // Retries after a signal; other failures are returned.
    if (errno != EINTR) return qv::unexpected(last_error());
  }
}

qv::expected<void, IoError> write_new(const std::filesystem::path& path, std::string_view bytes) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL;
  const auto guard = guard_of(path);
  if (guard) {
    if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
  }
  if (auto removed = remove_name(path); !removed) return qv::unexpected(std::move(removed.error()));
  auto opened = guard ? open_own(path, kFlags, *guard) : open_file(path, kFlags);
  if (!opened) return qv::unexpected(std::move(opened.error()));
  Handle file = std::move(*opened);
  const int fd = file.get();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return qv::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // fsync puts the content on disk; close is checked as well, and release keeps the Handle from
  // closing the descriptor a second time.
  if (::fsync(fd) != 0) return qv::unexpected(last_error());
  if (::close(file.release()) != 0) return qv::unexpected(last_error());
  return {};
}

qv::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  // unlink never follows the name it removes and never removes a folder; the look first only keeps a
  // link in place rather than removing it.
  struct stat st {};
  // A missing name is reported as an error; anything but a regular file, a link included, is left
  // in place.
  if (::lstat(path.c_str(), &st) != 0) return qv::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return qv::unexpected(IoError{path_text(path) + " is not a plain file; leaving it", false});
  if (::unlink(path.c_str()) != 0) return qv::unexpected(last_error());
  return {};
}

qv::expected<void, IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto refused = refuse_reparse_points(from)) return qv::unexpected(std::move(*refused));
  if (auto refused = refuse_reparse_points(to)) return qv::unexpected(std::move(*refused));
  if (::rename(from.c_str(), to.c_str()) != 0) return qv::unexpected(last_error());
  return {};
}

#endif

qv::expected<ReadFile, IoError> ReadFile::open(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Fails when the file is larger than max_bytes.
  return open_bounded(path, max_bytes, false);
}

qv::expected<ReadFile, IoError> ReadFile::open_end(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // Reads the last max_bytes when the file is larger.
  return open_bounded(path, max_bytes, true);
}

void set_write_root(const std::filesystem::path& root, std::string log_target, OwnerCheck owner) {
  WriteRoot& r = write_root();
  std::lock_guard lock(r.mu);
  // Replaces any earlier root; normalised so guard_of's lexical comparison lines up.
  r.root = root.lexically_normal();
  r.log_target = std::move(log_target);
  r.owner = std::move(owner);
}

bool is_reparse_point(const std::filesystem::path& path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // A missing or unreadable path counts as no reparse point.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code ec;
  // The error_code overload keeps a missing path from throwing; only a symbolic link counts.
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
#endif
}

std::optional<IoError> refuse_reparse_points(const std::filesystem::path& path) {
  std::filesystem::path root;
  std::string target;
  {
    // Copies the root and target under the lock and releases it before any filesystem call.
    WriteRoot& r = write_root();
    std::lock_guard lock(r.mu);
    if (!r.root) return std::nullopt;
    root = *r.root;
    target = r.log_target;
  }
  const std::filesystem::path file = path.lexically_normal();
  auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end()) return std::nullopt;  // not under the root
  std::filesystem::path step = root;
  // Checks the root itself, then each deeper step: root /r with path /r/a/b checks /r, /r/a and
  // /r/a/b.
  for (;;) {
    if (is_reparse_point(step)) return refused_reparse_point(target, step);
    if (file_at == file.end()) return std::nullopt;
    step /= *file_at++;
  }
}

qv::expected<void, IoError> create_folders(const std::filesystem::path& path) {
  if (auto refused = refuse_reparse_points(path)) return qv::unexpected(std::move(*refused));
  std::error_code ec;
  // Under the root folders are never created: an existing folder (not a link to one) passes, and a
  // missing one is reported with not_found true.
  if (guard_of(path)) {
    // Made again by path, a folder here would get the rules of whatever holds it, not the service's.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return {};
    return qv::unexpected(IoError{path_text(path) + " is gone; the service makes its folders only at start", true});
  }
  // Outside the root, missing folders are created, parents included.
  std::filesystem::create_directories(path, ec);
  if (ec) return qv::unexpected(IoError{error_text(ec), false});
  return {};
}

qv::expected<std::string, IoError> read_all(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = ReadFile::open(path, max_bytes);
  if (!file) return qv::unexpected(std::move(file.error()));
  std::string bytes;
  // Reads in 4096-byte pieces until read returns zero; a file over max_bytes fails at the open.
  char buf[4096];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return qv::unexpected(std::move(n.error()));
    if (*n == 0) return bytes;
    bytes.append(buf, *n);
  }
}

// ---- Folders ----

std::vector<std::filesystem::path> collect_listing(const std::filesystem::path& folder,
                                                   const std::function<ListStep()>& next) {
  std::vector<std::filesystem::path> out;
  // Stops after kListFailuresInARow failed steps in a row; any entry resets the count, and the
  // names gathered so far are returned, so listing errors never fail the call.
  for (int failed = 0; failed < kListFailuresInARow;) {
    ListStep step = next();
    if (step.kind == ListStep::Kind::End) break;
    if (step.kind == ListStep::Kind::Failed) {
      ++failed;
      continue;
    }
    failed = 0;
    if (step.name == "." || step.name == "..") continue;
    out.push_back(folder / step.name);
  }
  return out;
}

#ifdef _WIN32

qv::expected<std::vector<std::filesystem::path>, IoError> list_folder(const std::filesystem::path& path) {
  WIN32_FIND_DATAW found;
  const HANDLE h = FindFirstFileW((path / L"*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return qv::unexpected(last_error());
  // FindFirstFileW already holds the first entry, so the first step must not advance.
  bool first = true;
  auto entries = collect_listing(path, [&]() -> ListStep {
    if (!first && !FindNextFileW(h, &found)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return {};
      return {ListStep::Kind::Failed, {}};
    }
    first = false;
    return {ListStep::Kind::Entry, std::filesystem::path(found.cFileName)};
  });
  FindClose(h);
  return entries;
}

#else

qv::expected<std::vector<std::filesystem::path>, IoError> list_folder(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return qv::unexpected(last_error());
  auto entries = collect_listing(path, [dir]() -> ListStep {
    // readdir returns null both at the end and on error; only errno set to zero beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry != nullptr) return {ListStep::Kind::Entry, std::filesystem::path(entry->d_name)};
    if (errno == 0) return {};
    return {ListStep::Kind::Failed, {}};
  });
  ::closedir(dir);
  return entries;
}

#endif

// ---- Names, standard error ----

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  bool ok;
  // Strict, so a name with invalid UTF-16 gives nullopt.
  std::string s = utf8_from_wide(path.native(), true, ok);
  if (!ok) return std::nullopt;
  return s;
#else
  // Bytes are returned unchanged only when they are valid UTF-8.
  if (!qv::text::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
#endif
}

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  bool ok;
  // Lossy, for messages: it never fails.
  return utf8_from_wide(path.native(), false, ok);
#else
  return qv::text::decode_lossy(path.native());
#endif
}

void write_standard_error(std::string_view bytes) {
  // One lock for all callers keeps each call's lines whole.
  const std::lock_guard lock(standard_error_lock());
#ifdef _WIN32
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // a service has none
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-8 bytes in its own code page; hand it UTF-16.
    const std::wstring w = wide_from_utf8(bytes);
    std::wstring_view rest = w;
    while (!rest.empty()) {
      DWORD written = 0;
      const DWORD chunk = rest.size() > 16384 ? 16384 : static_cast<DWORD>(rest.size());
      // A console gets UTF-16 through WriteConsoleW in pieces of at most 16384 units; a failed or
      // empty write ends the call silently.
      if (!WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    // A file or pipe gets the bytes as they are.
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
#else
  while (!bytes.empty()) {
    // Retries on a signal; an error or a zero-byte write drops the rest silently.
    const ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
#endif
}

void enable_console_colour() {
#ifdef _WIN32
  // Turns on terminal processing so the ANSI codes from append_line show as colour; it does
  // nothing when standard error is not a console.
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode))
    SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#endif
}

}  // namespace qv::log::io

namespace qv::log {

EnvValue read_env(const char* name) {
#ifdef _WIN32
  const std::wstring wname = io::wide_from_utf8(name);
  // Starts with room for 256 units. For a 300-unit value the first call returns 301, the size with
  // terminator; after the resize the second call returns 300, and the string is cut to that.
  std::wstring value(256, L'\0');
  for (;;) {
    // Cleared first, since a zero return alone does not tell an unset variable from other
    // outcomes; any other error yields an empty text value.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return {};
      return EnvValue{EnvValue::State::Text, {}};
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n is the size needed, terminator included
  }
  bool ok;
  std::string text = io::utf8_from_wide(value, true, ok);
  if (!ok) return EnvValue{EnvValue::State::NotText, {}};
  return EnvValue{EnvValue::State::Text, std::move(text)};
#else
  // The value is taken as text only when it is valid UTF-8.
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  if (!qv::text::is_valid_utf8(v)) return EnvValue{EnvValue::State::NotText, {}};
  return EnvValue{EnvValue::State::Text, v};
#endif
}

}  // namespace qv::log
