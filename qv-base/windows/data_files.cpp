// The file steps on Windows (the shared rules are in qv-base/data_files.cpp).
#include "qv-base/data_files.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>
// clang-format on

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qv-base/data_files_detail.h"
#include "qv-base/log.h"

namespace qv::data_files {

using namespace detail;

namespace {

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

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

IoError detail::last_error() {
  const DWORD code = GetLastError();
  return IoError{windows_error_text(code), code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND};
}

void detail::set_last_error(int code) { SetLastError(static_cast<DWORD>(code)); }

std::string error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return windows_error_text(static_cast<DWORD>(ec.value()));
  return trimmed_end(ec.message());
}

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

bool detail::random_bytes(unsigned char* out, std::size_t n) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

namespace {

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

// Removes the name `path` (a file, a link or a reparse point, never a folder) without following it: a hard
// link's other names and a link's target stay as they are. Nothing there is no error.
// Through a handle that does not follow the name.
qv::expected<void, IoError> remove_name(const std::filesystem::path& path) {
  auto h = open_file(path, DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) {
    if (h.error().not_found) return {};
    return qv::unexpected(std::move(h.error()));
  }
  return delete_through(h->get());
}

// Clears the read-only mark of what `h` is open on (with `attributes`), since Windows deletes no
// read-only file; best effort.
void make_writable(HANDLE h, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  (void)SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

}  // namespace

qv::expected<Aside, IoError> detail::Aside::take(const std::filesystem::path& path, std::string_view word) {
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
  auto name = aside_name(path, word);
  if (!name) return qv::unexpected(std::move(name.error()));
  if (faulted(Step::MoveAside, path)) return qv::unexpected(last_error());
  if (auto renamed = rename_through(h.get(), path, *name); !renamed) return qv::unexpected(std::move(renamed.error()));
  out.path_ = path;
  out.aside_ = path.parent_path() / *name;
  out.h_ = std::move(h);
  return out;
}

qv::expected<void, IoError> detail::Aside::put_back() {
  if (faulted(Step::PutBack, path_)) return qv::unexpected(last_error());
  if (auto back = rename_through(h_.get(), aside_, path_.filename()); !back) return back;
  aside_.clear();
  return {};
}

std::optional<std::filesystem::path> detail::Aside::let_go(bool keep) {
  if (!holds()) return std::nullopt;
  if (folder_ || keep) return aside_;
  if (read_only_ && may_write_attributes_) make_writable(h_.get(), attributes_);
  if (faulted(Step::Delete, aside_) || !delete_through(h_.get())) return aside_;
  return std::nullopt;
}

namespace {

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

}  // namespace

// For replace_file: what stands at `to` that a move does not replace as a file.
std::optional<std::string> detail::in_the_way(const std::filesystem::path& to) {
  if (!not_a_file(to)) return std::nullopt;
  return is_reparse_point(to) ? "it is a reparse point" : "it is a folder";
}

// For replace_file: the move, whose error is then the last one.
bool detail::move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  return !faulted(Step::Move, to) &&
         MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

// For replace_file, after a move that failed over a file: Windows replaces no file that is read-only or
// open, and under the write root anyone who may name the file can hold it open without access to its data.
// It moves aside (into `aside`, `why` telling why), so that the name is free, and the move is tried again,
// after which it is put back should that fail too. What refuses even the move aside is the access rules,
// said as the system says it.
qv::expected<void, IoError> detail::move_after_refusal(const std::filesystem::path& from,
                                                       const std::filesystem::path& to, const Guard& guard,
                                                       Aside& aside, std::string& why) {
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

bool is_reparse_point(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<std::string> path_utf8(const std::filesystem::path& path) {
  bool ok;
  std::string s = utf8_from_wide(path.native(), true, ok);
  if (!ok) return std::nullopt;
  return s;
}

std::string path_text(const std::filesystem::path& path) {
  bool ok;
  return utf8_from_wide(path.native(), false, ok);
}

void write_standard_error(std::string_view bytes) {
  const std::lock_guard lock(standard_error_lock());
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
}

void enable_console_colour() {
  const HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode))
    SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace qv::data_files

namespace qv::log {

EnvValue read_env(const char* name) {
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
}

}  // namespace qv::log
