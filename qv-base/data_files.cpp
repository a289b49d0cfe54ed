#include "qv-base/data_files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "qv-base/log.h"
#include "qv-base/text.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>
// clang-format on
#else
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace qv::data_files {

namespace {

std::string trimmed_end(std::string s) {
  s.resize(qv::text::trim_end(s).size());
  return s;
}

// Standard error is written whole lines at a time by emitting threads and the writer thread.
std::mutex& standard_error_lock() {
  static std::mutex mu;
  return mu;
}

#ifdef _WIN32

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

std::wstring wide_from_utf8(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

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
  return IoError{windows_error_text(code), code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND};
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

#else

IoError last_error() {
  const int e = errno;
  return IoError{error_text(std::error_code(e, std::generic_category())), e == ENOENT};
}

#endif

}  // namespace

std::string error_text(const std::error_code& ec) {
#ifdef _WIN32
  if (ec.category() == std::system_category()) return windows_error_text(static_cast<DWORD>(ec.value()));
#endif
  return trimmed_end(ec.message());
}

// ---- The write root ----

namespace {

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
  if (std::mismatch(r.root->begin(), r.root->end(), file.begin(), file.end()).first != r.root->end()) {
    return std::nullopt;
  }
  return Guard{r.log_target, r.owner};
}

IoError refused_reparse_point(const std::string& target, const std::filesystem::path& path) {
  QV_ERROR(target, "refusing to follow the reparse point {}", path_text(path));
  return IoError{path_text(path) + " is a reparse point; not following it", false};
}

// A read refused for what stands at the name; told by the caller, who knows what follows.
IoError not_own_error(std::string why) {
  IoError e{std::move(why), false};
  e.not_own = true;
  return e;
}

// Why a file open for writing is not to be written into, and whether what stands there is to be kept
// aside (its content may be worth a look) rather than lose its name.
struct Refusal {
  std::string why;
  bool keep = false;
};

std::string too_large_text(std::uint64_t max_bytes) {
  return "it is larger than " + std::to_string(max_bytes) + " bytes";
}

IoError too_large(const std::filesystem::path& path, std::uint64_t max_bytes) {
  IoError e{path_text(path) + " is larger than " + std::to_string(max_bytes) + " bytes", false};
  e.too_large = true;
  return e;
}

// The folders on the way to `path` (not the file itself), under the write root, are no reparse points.
std::optional<IoError> refuse_reparse_folders(const std::filesystem::path& path) {
  return refuse_reparse_points(path.lexically_normal().parent_path());
}

}  // namespace

// ---- Files ----

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    Handle old(std::exchange(h_, std::exchange(other.h_, kNone)));
  }
  return *this;
}

namespace {

// ---- Faults of single steps, for tests ----

struct Faults {
  std::mutex mu;
  StepFault fault;
  std::atomic<bool> any{false};
};

Faults& faults() {
  static Faults f;
  return f;
}

// The error code a test has `step` fail with; 0 (almost always) to let it run.
int step_fault(Step step, const std::filesystem::path& path) {
  Faults& f = faults();
  if (!f.any.load(std::memory_order_acquire)) return 0;
  StepFault fault;
  {
    const std::lock_guard lock(f.mu);
    fault = f.fault;
  }
  return fault ? fault(step, path) : 0;
}

// Leaves `code` as the last error, as a failed call would have.
void set_last_error(int code) {
#ifdef _WIN32
  SetLastError(static_cast<DWORD>(code));
#else
  errno = code;
#endif
}

// Whether `step` is to fail; the error is then the last one, as the failed call would have left it.
bool faulted(Step step, const std::filesystem::path& path) {
  const int code = step_fault(step, path);
  if (code == 0) return false;
  set_last_error(code);
  return true;
}

// Removes the name `path` (a file, a link or a reparse point, never a folder) without following it: a hard
// link's other names and a link's target stay as they are. Nothing there is no error.
qv::expected<void, IoError> remove_name(const std::filesystem::path& path);

// What stood at a name, moved to a sibling name (aside_name's) so that the name is free at once: a name
// deleted while anyone holds the file, even without access to its data, stays until they close it. Then
// either put back, when what was to take the name failed, or let go, once it took it. On Windows both go
// through the handle the move was made through, so they act on what was moved, whatever the names hold now.
class Aside {
 public:
  // Moves what stands at `path` (a link or reparse point itself, never where it leads) aside; nothing there
  // gives an Aside that holds nothing.
  static qv::expected<Aside, IoError> take(const std::filesystem::path& path, std::string_view word);
  bool holds() const { return !aside_.empty(); }
  bool folder() const { return folder_; }
  const std::filesystem::path& where() const { return aside_; }
  // Back at its name, never over anything there.
  qv::expected<void, IoError> put_back();
  // Deleted (a read-only file made writable first). A folder, anything with `keep`, and what can't be
  // deleted stay at the aside name, which is then returned.
  std::optional<std::filesystem::path> let_go(bool keep);

 private:
  std::filesystem::path path_, aside_;
  bool folder_ = false;
#ifdef _WIN32
  bool read_only_ = false;
  Handle h_;
  DWORD attributes_ = 0;
  bool may_write_attributes_ = false;
#endif
};

// Frees the name `path` without following it: a folder (a reparse point is no folder here), or with `keep`
// anything, is renamed beside it to aside_name's name, which is returned; anything else loses the name (it
// is moved aside and deleted there; what can't be deleted stays there, and that name is returned). Nothing
// there is no error.
qv::expected<std::optional<std::filesystem::path>, IoError> vacate(const std::filesystem::path& path, bool keep) {
  auto aside = Aside::take(path, "untrusted");
  if (!aside) return qv::unexpected(std::move(aside.error()));
  if (!aside->holds()) return std::nullopt;
  return aside->let_go(keep);
}

// Puts back what was moved aside for a write that then failed. Should that fail too, what stood at the
// name is only at its aside name: said at ERROR, and in the text returned (for the write's error).
std::string put_back(Aside& aside, const std::filesystem::path& path, const std::string& log_target) {
  if (!aside.holds()) return {};
  auto back = aside.put_back();
  if (back) return {};
  QV_ERROR(log_target, "{} is left at {}: can't put it back ({})", path_text(path), path_text(aside.where()),
           back.error().text);
  return ", and it can't be put back (" + back.error().text + "; it is at " + path_text(aside.where()) + ")";
}

std::string replaced_note(const std::filesystem::path& path, const std::string& why,
                          const std::optional<std::filesystem::path>& kept) {
  std::string note = "replaced " + path_text(path) + ": " + why;
  if (kept) note += " (kept as " + path_text(*kept) + ")";
  return note;
}

// What stands at `path` and is not the service's own gives way to a fresh file: it is moved aside,
// `make_new` makes the file, which must pass `own` too, and what was moved aside is then deleted (with
// `refusal.keep`, kept). Should the fresh file not be made, what was moved aside is put back. A WARN tells
// of it; a failure is the refusal, logged as an ERROR. The WARN's text goes to `replaced` too, when given.
template <class MakeNew, class Own>
qv::expected<Handle, IoError> replace(const std::filesystem::path& path, const Refusal& refusal, const Guard& guard,
                                      MakeNew make_new, Own own, std::optional<std::string>* replaced) {
  const auto refuse = [&](const std::string& reason) {
    QV_ERROR(guard.log_target, "not writing {}: {}", path_text(path), reason);
    return qv::unexpected(IoError{path_text(path) + ": " + reason, false});
  };
  auto aside = Aside::take(path, "untrusted");
  if (!aside) return refuse(refusal.why + ", and it can't be moved aside (" + aside.error().text + ")");
  qv::expected<Handle, IoError> h = faulted(Step::Create, path) ? qv::unexpected(last_error()) : make_new();
  if (!h) {
    const std::string why = refusal.why + ", and it can't be made again (" + h.error().text + ")";
    return refuse(why + put_back(*aside, path, guard.log_target));
  }
  if (auto still = own(h->get())) return refuse(still->why);
  const std::string note = replaced_note(path, refusal.why, aside->let_go(refusal.keep));
  QV_WARN(guard.log_target, "{}", note);
  if (replaced) *replaced = note;
  return h;
}

// Frees the name of a file about to be made new: a stale file goes quietly (moved aside and deleted there,
// or left there when it can't be); a folder in the way is kept aside and told.
qv::expected<void, IoError> free_stale_name(const std::filesystem::path& path, const Guard& guard) {
  auto aside = Aside::take(path, "untrusted");
  if (!aside) return qv::unexpected(std::move(aside.error()));
  const bool folder = aside->folder();
  const auto kept = aside->let_go(false);
  if (folder) QV_WARN(guard.log_target, "{}", replaced_note(path, "it is a folder", kept));
  return {};
}

}  // namespace

void set_step_fault(StepFault fault) {
  Faults& f = faults();
  const std::lock_guard lock(f.mu);
  f.fault = std::move(fault);
  f.any.store(static_cast<bool>(f.fault), std::memory_order_release);
}

#ifdef _WIN32

Handle::~Handle() {
  if (h_ != kNone) CloseHandle(h_);
}

std::vector<std::uint8_t> rename_info(const std::filesystem::path& to) {
  std::wstring target = std::filesystem::absolute(to).wstring();
  if (target.starts_with(L"\\\\?\\"))
    target = L"\\??\\" + target.substr(4);
  else if (target.starts_with(L"\\\\"))
    target = L"\\??\\UNC\\" + target.substr(2);
  else
    target = L"\\??\\" + target;
  std::vector<std::uint8_t> buffer(offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  return buffer;
}

namespace {

bool random_bytes(unsigned char* out, std::size_t n) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

qv::expected<Handle, IoError> open_file(const std::filesystem::path& path, DWORD access, DWORD creation, DWORD flags) {
  Handle h(CreateFileW(path.c_str(), access, kShareAll, nullptr, creation, flags, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) {
    h.release();
    return qv::unexpected(last_error());
  }
  return h;
}

// Deletes what `h` is open on: this name of it, when it has others.
qv::expected<void, IoError> delete_through(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
    return qv::unexpected(last_error());
  return {};
}

// Opens what stands at `path` (a reparse point itself, never where it leads) to move or delete it, sharing
// everything with other openers; INVALID_HANDLE_VALUE with the system's last error when it can't. Backup
// semantics let a folder open too. The right to write its attributes, which lets a read-only file be
// deleted, is asked for and said in `may_write_attributes`; a file whose rules allow its deletion but not
// that (a link to a file elsewhere, removed through the folder's rules) is opened all the same.
HANDLE open_to_delete(const std::filesystem::path& path, bool& may_write_attributes) {
  constexpr DWORD kAccess = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  constexpr DWORD kFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  const auto open = [&](DWORD access) {
    return CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, kFlags, nullptr);
  };
  HANDLE opened = open(kAccess | FILE_WRITE_ATTRIBUTES);
  may_write_attributes = opened != INVALID_HANDLE_VALUE;
  if (opened == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) opened = open(kAccess);
  return opened;
}

// Renames what `h` is open on (a reparse point itself, never where it leads) to `name` beside `path`,
// never over anything there.
qv::expected<void, IoError> rename_through(HANDLE h, const std::filesystem::path& path,
                                           const std::filesystem::path& name) {
  std::vector<std::uint8_t> buffer = rename_info(path.parent_path() / name);
  if (!SetFileInformationByHandle(h, FileRenameInfo, buffer.data(), static_cast<DWORD>(buffer.size())))
    return qv::unexpected(last_error());
  return {};
}

// Through a handle that does not follow the name.
qv::expected<void, IoError> remove_name(const std::filesystem::path& path) {
  auto h = open_file(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) {
    if (h.error().not_found) return {};
    return qv::unexpected(std::move(h.error()));
  }
  return delete_through(h->get());
}

qv::expected<Aside, IoError> Aside::take(const std::filesystem::path& path, std::string_view word) {
  Aside out;
  const HANDLE opened = open_to_delete(path, out.may_write_attributes_);
  if (opened == INVALID_HANDLE_VALUE) {
    IoError e = last_error();
    if (e.not_found) return out;
    return qv::unexpected(std::move(e));
  }
  Handle h(opened);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return qv::unexpected(last_error());
  out.folder_ = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !is_reparse_point(path);
  out.attributes_ = info.dwFileAttributes;
  // The attribute belongs to the file, not the name: one with other links keeps it (and stays aside).
  out.read_only_ = !out.folder_ && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) && info.nNumberOfLinks == 1;
  const auto name = aside_name(path, word);
  if (!name) return qv::unexpected(IoError{"no random name: " + windows_error_text(GetLastError()), false});
  if (faulted(Step::MoveAside, path)) return qv::unexpected(last_error());
  if (auto renamed = rename_through(h.get(), path, *name); !renamed) return qv::unexpected(std::move(renamed.error()));
  out.path_ = path;
  out.aside_ = path.parent_path() / *name;
  out.h_ = std::move(h);
  return out;
}

qv::expected<void, IoError> Aside::put_back() {
  if (faulted(Step::PutBack, path_)) return qv::unexpected(last_error());
  if (auto back = rename_through(h_.get(), aside_, path_.filename()); !back) return back;
  aside_.clear();
  return {};
}

// Clears the read-only mark of what `h` is open on (with `attributes`), since Windows deletes no
// read-only file; best effort.
void make_writable(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  (void)SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

std::optional<std::filesystem::path> Aside::let_go(bool keep) {
  if (!holds()) return std::nullopt;
  if (folder_ || keep) return aside_;
  if (read_only_ && may_write_attributes_) make_writable(h_.get(), attributes_);
  if (faulted(Step::Delete, aside_) || !delete_through(h_.get())) return aside_;
  return std::nullopt;
}

// Why the file open as `h` at `path` is not the service's own to write into; nothing when it is.
std::optional<Refusal> not_own(HANDLE h, const std::filesystem::path& path, const Guard& guard,
                               std::uint64_t max_bytes = UINT64_MAX) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return Refusal{"can't look at it (" + last_error().text + ")"};
  // Looked at by name too: not every system shows a reparse point on a handle.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || is_reparse_point(path))
    return Refusal{"it is a reparse point"};
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Refusal{"it is a folder"};
  if (info.nNumberOfLinks > 1) return Refusal{"it has other links"};
  if (guard.owner) {
    if (auto why = guard.owner(h)) return Refusal{*why};
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > max_bytes) return Refusal{too_large_text(max_bytes), true};
  return std::nullopt;
}

// Opens `path` under the write root for `access` (`creation` as CreateFileW takes it). What stands at the
// name and is not the service's own is not opened for writing but replaced: its name is freed and the
// file made new.
qv::expected<Handle, IoError> open_own(const std::filesystem::path& path, DWORD access, DWORD creation,
                                       const Guard& guard, std::optional<std::string>* replaced = nullptr,
                                       std::uint64_t max_bytes = UINT64_MAX) {
  if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
  access |= FILE_READ_ATTRIBUTES | READ_CONTROL;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  std::optional<Refusal> why;
  if (is_reparse_point(path)) {
    why = Refusal{"it is a reparse point"};  // not opened at all
  } else {
    // A folder opens too (and is then seen), never as the file written.
    auto h = open_file(path, access, creation, flags | FILE_FLAG_BACKUP_SEMANTICS);
    if (!h) return h;
    why = not_own(h->get(), path, guard, max_bytes);
    if (!why) return h;
  }
  return replace(
      path, *why, guard, [&] { return open_file(path, access, CREATE_NEW, flags); },
      [&](HANDLE h) { return not_own(h, path, guard); }, replaced);
}

}  // namespace

qv::expected<AppendFile, IoError> AppendFile::open(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write go to the end of the file. No reading: a
  // program that holds the file sharing writes but not reads must not keep the appends out (ends_a_line
  // looks through a handle of its own); the attributes, which take no part in sharing, give the size.
  constexpr DWORD kAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES;
  const auto guard = guard_of(path);
  AppendFile f;
  auto h = guard ? open_own(path, kAccess, OPEN_ALWAYS, *guard, &f.replaced_, max_bytes)
                 : open_file(path, kAccess, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!h) return qv::unexpected(std::move(h.error()));
  f.h_ = std::move(*h);
  f.path_ = path;
  return f;
}

bool AppendFile::ends_a_line() const {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h_.get(), &size)) return false;
  if (size.QuadPart == 0) return true;
  // The same file opened again for reading, for the look alone: a holder that shares no reading leaves
  // the end unseen, and only that.
  Handle look(ReOpenFile(h_.get(), GENERIC_READ, kShareAll, 0));
  if (look.get() == INVALID_HANDLE_VALUE) {
    look.release();
    return false;
  }
  const auto last = static_cast<std::uint64_t>(size.QuadPart - 1);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(last);
  at.OffsetHigh = static_cast<DWORD>(last >> 32);
  char c = 0;
  DWORD got = 0;
  return ::ReadFile(look.get(), &c, 1, &got, &at) && got == 1 && c == '\n';
}

qv::expected<void, IoError> AppendFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h_.get(), bytes.data(), chunk, &written, nullptr)) return qv::unexpected(last_error());
    bytes.remove_prefix(written);
  }
  return {};
}

qv::expected<ReadFile, IoError> ReadFile::open_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                       bool end) {
  const auto guard = guard_of(path);
  if (guard) {
    if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
    if (is_reparse_point(path)) return qv::unexpected(not_own_error("it is a reparse point"));
  }
  // Under the root a folder opens too, to be told apart from a file that can't be opened.
  auto h = open_file(path, GENERIC_READ, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | (guard ? FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS : 0));
  if (!h) return qv::unexpected(std::move(h.error()));
  if (guard) {
    if (auto why = not_own(h->get(), path, *guard)) return qv::unexpected(not_own_error(std::move(why->why)));
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(h->get(), &size)) return qv::unexpected(last_error());
  ReadFile f;
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
    if (!end) return qv::unexpected(too_large(path, max_bytes));
    LARGE_INTEGER start;
    start.QuadPart = size.QuadPart - static_cast<LONGLONG>(max_bytes);
    if (!SetFilePointerEx(h->get(), start, nullptr, FILE_BEGIN)) return qv::unexpected(last_error());
    f.starts_inside_ = true;
  }
  f.h_ = std::move(*h);
  f.left_ = max_bytes;
  return f;
}

qv::expected<std::size_t, IoError> ReadFile::read(char* buf, std::size_t size) {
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
    if (auto freed = free_stale_name(path, *guard); !freed) return freed;
  } else if (auto removed = remove_name(path); !removed) {
    return qv::unexpected(std::move(removed.error()));
  }
  if (faulted(Step::Create, path)) return qv::unexpected(last_error());
  auto file = guard ? open_own(path, GENERIC_WRITE, CREATE_NEW, *guard)
                    : open_file(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (!file) return qv::unexpected(std::move(file.error()));
  const HANDLE h = file->get();
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (faulted(Step::Write, path) || !WriteFile(h, bytes.data(), chunk, &written, nullptr))
      return qv::unexpected(last_error());
    bytes.remove_prefix(written);
  }
  if (faulted(Step::Flush, path) || !FlushFileBuffers(h)) return qv::unexpected(last_error());
  return {};
}

namespace {

// What remove_tree opens each entry for: deleting it, clearing its read-only mark and listing a folder's
// entries. What may not have all of that is opened for deleting alone.
constexpr DWORD kTreeAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE;
constexpr DWORD kTreeAccessLeast = DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Opens the entry `name` of the folder open as `folder`, relative to that handle: nothing on the way is a
// name that could lead elsewhere, and a reparse point at the entry is opened itself.
qv::expected<Handle, IoError> open_entry(HANDLE folder, const std::wstring& name) {
  using OpenFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, ULONG, ULONG);
  using ErrorFn = ULONG(NTAPI*)(NTSTATUS);
  static const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  static const auto nt_open = reinterpret_cast<OpenFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtOpenFile")));
  static const auto dos_error =
      reinterpret_cast<ErrorFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
  if (!nt_open || !dos_error || name.size() > 0x7fff)
    return qv::unexpected(IoError{"can't open entries by handle", false});
  UNICODE_STRING text{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                      static_cast<USHORT>(name.size() * sizeof(wchar_t)), const_cast<wchar_t*>(name.data())};
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  NTSTATUS status = 0;
  for (const DWORD access : {kTreeAccess, kTreeAccessLeast}) {
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    status = nt_open(&h, access, &object, &io, kShareAll,
                     FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT);
    if (NT_SUCCESS(status)) return Handle(h);
  }
  SetLastError(dos_error(status));
  return qv::unexpected(last_error());
}

// The names in the folder open as `h`, listed through the handle.
qv::expected<std::vector<std::wstring>, IoError> entries_of(HANDLE h) {
  std::vector<std::wstring> names;
  std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned as the records need
  for (auto kind = FileFullDirectoryRestartInfo;; kind = FileFullDirectoryInfo) {
    if (!GetFileInformationByHandleEx(h, kind, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return names;
      return qv::unexpected(last_error());
    }
    const auto* at = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
      std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(std::move(name));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// Deletes what `h` is open on, a folder after everything in it.
qv::expected<void, IoError> remove_open(HANDLE h, int depth) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return qv::unexpected(last_error());
  const DWORD attributes = info.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (depth >= kTreeDepth) return qv::unexpected(IoError{"folders are nested too deep", false});
    auto names = entries_of(h);
    if (!names) return qv::unexpected(std::move(names.error()));
    qv::expected<void, IoError> first;
    for (const auto& name : *names) {
      auto entry = open_entry(h, name);
      auto removed = entry ? remove_open(entry->get(), depth + 1) : qv::unexpected(std::move(entry.error()));
      if (!removed && first) first = std::move(removed);
    }  // each entry's handle is closed, and the entry gone, before the folder goes
    if (!first) return first;
  } else if ((attributes & FILE_ATTRIBUTE_READONLY) && info.nNumberOfLinks == 1) {
    make_writable(h, attributes);  // the mark belongs to the file, which other names keep
  }
  return delete_through(h);
}

}  // namespace

qv::expected<void, IoError> remove_tree(const std::filesystem::path& path) {
  if (auto refused = refuse_reparse_folders(path)) return qv::unexpected(std::move(*refused));
  constexpr DWORD kFlags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  auto h = open_file(path, kTreeAccess, OPEN_EXISTING, kFlags);
  if (!h && !h.error().not_found) h = open_file(path, kTreeAccessLeast, OPEN_EXISTING, kFlags);
  if (!h) return qv::unexpected(std::move(h.error()));
  return remove_open(h->get(), 0);
}

qv::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  // A folder is seen and left rather than failing to open; a read-only file goes, as it would on POSIX.
  bool may_write_attributes = false;
  const HANDLE opened = open_to_delete(path, may_write_attributes);
  if (opened == INVALID_HANDLE_VALUE) return qv::unexpected(last_error());
  const Handle h(opened);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return qv::unexpected(last_error());
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
    return qv::unexpected(IoError{path_text(path) + " is not a plain file; leaving it", false});
  // The attribute belongs to the file, not the name: one with other links keeps it.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) && info.nNumberOfLinks == 1 && may_write_attributes)
    make_writable(h.get(), info.dwFileAttributes);
  return delete_through(h.get());
}

namespace {

// A folder or a reparse point at `path`, which a move over it would not replace as a file.
bool not_a_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0;
}

// For replace_file: what stands at `to` that a move does not replace as a file.
std::optional<std::string> in_the_way(const std::filesystem::path& to) {
  if (!not_a_file(to)) return std::nullopt;
  return is_reparse_point(to) ? "it is a reparse point" : "it is a folder";
}

// For replace_file: the move, whose error is then the last one.
bool move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  return !faulted(Step::Move, to) &&
         MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// For replace_file, after a move that failed over a file: Windows replaces no file that is read-only or
// open, and under the write root anyone who may name the file can hold it open without access to its data.
// It moves aside (into `aside`, `why` telling why), so that the name is free, and the move is tried again,
// after which it is put back should that fail too. What refuses even the move aside is the access rules,
// said as the system says it.
qv::expected<void, IoError> move_after_refusal(const std::filesystem::path& from, const std::filesystem::path& to,
                                               const Guard& guard, Aside& aside, std::string& why) {
  const DWORD code = GetLastError();
  IoError failed = last_error();
  const DWORD attributes = GetFileAttributesW(to.c_str());
  if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return qv::unexpected(std::move(failed));
  const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  auto taken = Aside::take(to, kReplacedWord);
  if (!taken) {
    const std::string refusal = read_only ? "it is read-only (" + failed.text + ")"
                                : code == ERROR_SHARING_VIOLATION
                                    ? "it is held open by another program (" + failed.text + ")"
                                    : failed.text;
    return qv::unexpected(IoError{refusal + ", and it can't be moved aside (" + taken.error().text + ")", false});
  }
  aside = std::move(*taken);
  why = (read_only ? "it is read-only (" : "it is held open by another program (") + failed.text + ")";
  if (move_over(from, to)) return {};
  const IoError again = last_error();
  return qv::unexpected(
      IoError{why + ", and the move failed again (" + again.text + ")" + put_back(aside, to, guard.log_target), false});
}

}  // namespace

#else

Handle::~Handle() {
  if (h_ != kNone) ::close(h_);
}

namespace {

bool random_bytes(unsigned char* out, std::size_t n) { return ::getrandom(out, n, 0) == static_cast<ssize_t>(n); }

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

qv::expected<Aside, IoError> Aside::take(const std::filesystem::path& path, std::string_view word) {
  Aside out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return qv::unexpected(last_error());
  }
  const auto name = aside_name(path, word);
  if (!name) return qv::unexpected(IoError{"no random name: " + last_error().text, false});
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

qv::expected<void, IoError> Aside::put_back() {
  if (faulted(Step::PutBack, path_) ||
      ::renameat2(AT_FDCWD, aside_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0)
    return qv::unexpected(last_error());
  aside_.clear();
  return {};
}

std::optional<std::filesystem::path> Aside::let_go(bool keep) {
  if (!holds()) return std::nullopt;
  if (folder_ || keep) return aside_;
  if (faulted(Step::Delete, aside_) || ::unlink(aside_.c_str()) != 0) return aside_;
  return std::nullopt;
}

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
  // As on Windows, through a descriptor of its own, which must be open on the same file.
  auto look = open_file(path_, O_RDONLY);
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

namespace {

// As on Windows; a file is replaced whoever holds it open and whatever its mode says.
std::optional<std::string> in_the_way(const std::filesystem::path& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return std::nullopt;
  return S_ISDIR(st.st_mode) ? "it is a folder" : "it is a reparse point";
}

bool move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  return !faulted(Step::Move, to) && ::rename(from.c_str(), to.c_str()) == 0;
}

qv::expected<void, IoError> move_after_refusal(const std::filesystem::path&, const std::filesystem::path&, const Guard&,
                                               Aside&, std::string&) {
  return qv::unexpected(last_error());
}

}  // namespace

#endif

qv::expected<void, IoError> AppendFile::append(std::string_view bytes) {
  // The line feed goes in the same write as the lines, so that no kill comes between them.
  std::string ended;
  if (look_ && !bytes.empty() && !ends_a_line()) {
    ended.reserve(bytes.size() + 1);
    ended += '\n';
    ended += bytes;
    bytes = ended;
  }
  look_ = true;
  if (const int code = step_fault(Step::Append, path_)) {
    (void)write_all(bytes.substr(0, bytes.size() / 2));
    set_last_error(code);
    return qv::unexpected(last_error());
  }
  auto written = write_all(bytes);
  look_ = !written;
  return written;
}

qv::expected<std::optional<std::string>, IoError> replace_file(const std::filesystem::path& from,
                                                               const std::filesystem::path& to) {
  if (auto refused = refuse_reparse_points(from)) return qv::unexpected(std::move(*refused));
  const auto guard = guard_of(to);
  if (!guard) {
    if (auto refused = refuse_reparse_points(to)) return qv::unexpected(std::move(*refused));
    if (!move_over(from, to)) return qv::unexpected(last_error());
    return std::nullopt;
  }
  if (auto refused = refuse_reparse_folders(to)) return qv::unexpected(std::move(*refused));
  // What a move does not replace as a file gives up the name first, and is put back should the move fail.
  std::string why;
  Aside aside;
  if (auto found = in_the_way(to)) {
    why = std::move(*found);
    auto taken = Aside::take(to, "untrusted");
    if (!taken)
      return qv::unexpected(IoError{why + ", and it can't be moved aside (" + taken.error().text + ")", false});
    aside = std::move(*taken);
  }
  if (!move_over(from, to)) {
    if (aside.holds()) {
      IoError failed = last_error();
      failed.text += put_back(aside, to, guard->log_target);
      return qv::unexpected(std::move(failed));
    }
    if (auto moved = move_after_refusal(from, to, *guard, aside, why); !moved)
      return qv::unexpected(std::move(moved.error()));
  }
  if (!aside.holds()) return std::nullopt;
  return replaced_note(to, why, aside.let_go(false));
}

qv::expected<ReadFile, IoError> ReadFile::open(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return open_bounded(path, max_bytes, false);
}

qv::expected<ReadFile, IoError> ReadFile::open_end(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return open_bounded(path, max_bytes, true);
}

void set_write_root(const std::filesystem::path& root, std::string log_target, OwnerCheck owner) {
  WriteRoot& r = write_root();
  std::lock_guard lock(r.mu);
  r.root = root.lexically_normal();
  r.log_target = std::move(log_target);
  r.owner = std::move(owner);
}

std::optional<std::filesystem::path> aside_name(const std::filesystem::path& path, std::string_view word) {
  unsigned char random[8];
  if (!random_bytes(random, sizeof random)) return std::nullopt;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{now - day};
  std::string suffix = fmt::format(".{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z-", word, static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   time.hours().count(), time.minutes().count(), time.seconds().count());
  for (const unsigned char b : random) suffix += fmt::format("{:02x}", b);
  std::filesystem::path name = path.filename();
  name += std::filesystem::path(suffix);
  return name;
}

namespace {

// The parts of a name in aside_name's form: the name kept aside, the word and the time.
struct AsideParts {
  std::string_view of, word, time;
};

std::optional<AsideParts> aside_parts(std::string_view name) {
  // ".{word}" then "-YYYYMMDDTHHMMSSZ-" and 16 hex digits, as aside_name writes them.
  constexpr std::string_view kForm = "-ddddddddTddddddZ-xxxxxxxxxxxxxxxx";
  if (name.size() < kForm.size()) return std::nullopt;
  const std::string_view tail = name.substr(name.size() - kForm.size());
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const char c = tail[i];
    const bool fits = kForm[i] == 'd'   ? c >= '0' && c <= '9'
                      : kForm[i] == 'x' ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
                                        : c == kForm[i];
    if (!fits) return std::nullopt;
  }
  const std::string_view rest = name.substr(0, name.size() - kForm.size());
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  const std::string_view word = rest.substr(dot + 1);
  if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
  return AsideParts{rest.substr(0, dot), word, tail.substr(1, 16)};
}

}  // namespace

std::optional<std::string_view> aside_of(std::string_view name) {
  const auto parts = aside_parts(name);
  if (!parts) return std::nullopt;
  return parts->of;
}

qv::expected<void, IoError> give_up_name(const std::filesystem::path& path, const std::string& why, bool keep) {
  const auto guard = guard_of(path);
  auto kept = vacate(path, keep);
  if (!kept) return qv::unexpected(std::move(kept.error()));
  QV_WARN(guard ? guard->log_target : std::string("qv_base::data_files"), "{}", replaced_note(path, why, *kept));
  return {};
}

bool first_telling(const std::string& key) {
  static std::mutex mu;
  static std::set<std::string> told;
  const std::lock_guard lock(mu);
  if (told.size() >= kToldOnceKeys) return false;
  return told.insert(key).second;
}

bool is_reparse_point(const std::filesystem::path& path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
#endif
}

std::optional<IoError> refuse_reparse_points(const std::filesystem::path& path) {
  std::filesystem::path root;
  std::string target;
  {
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
  for (;;) {
    if (is_reparse_point(step)) return refused_reparse_point(target, step);
    if (file_at == file.end()) return std::nullopt;
    step /= *file_at++;
  }
}

qv::expected<void, IoError> create_folders(const std::filesystem::path& path) {
  if (auto refused = refuse_reparse_points(path)) return qv::unexpected(std::move(*refused));
  std::error_code ec;
  if (guard_of(path)) {
    // Made again by path, a folder here would get the rules of whatever holds it, not the service's.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return {};
    return qv::unexpected(IoError{path_text(path) + " is gone; the service makes its folders only at start", true});
  }
  std::filesystem::create_directories(path, ec);
  if (ec) return qv::unexpected(IoError{error_text(ec), false});
  return {};
}

qv::expected<std::string, IoError> read_all(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = ReadFile::open(path, max_bytes);
  if (!file) return qv::unexpected(std::move(file.error()));
  std::string bytes;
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
  auto entries = read_listing(dir, path);
  ::closedir(dir);
  return entries;
}

#endif

std::vector<std::filesystem::path> find_asides(const std::filesystem::path& path, std::string_view word) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto own = path_utf8(path.filename());
  auto entries = list_folder(folder);
  if (!own || !entries) return {};
  struct Found {
    std::filesystem::path path;
    std::string time;  // as aside_name writes it, in an order that sorts as text
    std::filesystem::file_time_type written;
  };
  std::vector<Found> found;
  for (std::filesystem::path& entry : *entries) {
    const auto name = path_utf8(entry.filename());
    const auto parts = name ? aside_parts(*name) : std::nullopt;
    if (!parts || parts->of != *own || parts->word != word) continue;
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(entry, ec);
    found.push_back(
        Found{std::move(entry), std::string(parts->time), ec ? std::filesystem::file_time_type::min() : written});
  }
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return std::tie(a.time, a.written) > std::tie(b.time, b.written); });
  std::vector<std::filesystem::path> out;
  for (Found& f : found) out.push_back(std::move(f.path));
  return out;
}

// ---- Names, standard error ----

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  bool ok;
  std::string s = utf8_from_wide(path.native(), true, ok);
  if (!ok) return std::nullopt;
  return s;
#else
  if (!qv::text::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
#endif
}

std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  bool ok;
  return utf8_from_wide(path.native(), false, ok);
#else
  return qv::text::decode_lossy(path.native());
#endif
}

void write_standard_error(std::string_view bytes) {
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
      if (!WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
#else
  while (!bytes.empty()) {
    const ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
#endif
}

void enable_console_colour() {
#ifdef _WIN32
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode))
    SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
#endif
}

}  // namespace qv::data_files

namespace qv::log {

EnvValue read_env(const char* name) {
#ifdef _WIN32
  const std::wstring wname = data_files::wide_from_utf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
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
  std::string text = data_files::utf8_from_wide(value, true, ok);
  if (!ok) return EnvValue{EnvValue::State::NotText, {}};
  return EnvValue{EnvValue::State::Text, std::move(text)};
#else
  const char* v = std::getenv(name);
  if (v == nullptr) return {};
  if (!qv::text::is_valid_utf8(v)) return EnvValue{EnvValue::State::NotText, {}};
  return EnvValue{EnvValue::State::Text, v};
#endif
}

}  // namespace qv::log
