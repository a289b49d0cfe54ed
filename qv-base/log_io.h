// The few operating-system calls the logger and the service's small files need, the same on POSIX and
// Windows: files that a reader can open while the writer holds them (on Windows the C runtime cannot share
// that way), a file written and flushed to the disk, a replacing rename, file names as UTF-8, and the
// system's error texts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "qv-base/expected.h"

namespace qv::log::io {

struct IoError {
  std::string text;        // the system's error text
  bool not_found = false;  // the file or a folder on its path does not exist
};

// The system's error text for `ec`, trailing white space removed.
std::string error_text(const std::error_code& ec);

// An owned file handle (a descriptor on POSIX), closed when dropped.
class Handle {
 public:
#ifdef _WIN32
  using Native = void*;
  static constexpr Native kNone = nullptr;
#else
  using Native = int;
  static constexpr Native kNone = -1;
#endif
  Handle() = default;
  explicit Handle(Native h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, kNone)) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
  Native get() const { return h_; }
  // Gives up ownership without closing.
  Native release() { return std::exchange(h_, kNone); }
  bool is_open() const { return h_ != kNone; }

 private:
  Native h_ = kNone;
};

// A file opened (and created if missing) for appending, shared for reading, writing and deleting.
class AppendFile {
 public:
  static qv::expected<AppendFile, IoError> open(const std::filesystem::path& path);
  bool is_open() const { return h_.is_open(); }
  // Writes all of `bytes` at the end of the file.
  qv::expected<void, IoError> append(std::string_view bytes);

 private:
  Handle h_;
};

// A file opened for reading, sharing read, write and delete access with other openers; a folder does not
// open as one.
class ReadFile {
 public:
  static qv::expected<ReadFile, IoError> open(const std::filesystem::path& path);
  // Bytes read into `buf` (0 at the end of the file).
  qv::expected<std::size_t, IoError> read(char* buf, std::size_t size);

 private:
  Handle h_;
};

// The whole content of a file, read with the sharing of ReadFile; the file is closed on return.
qv::expected<std::string, IoError> read_all(const std::filesystem::path& path);
// Creates `path` or truncates it (shared for reading, writing and deleting, as above), writes all of
// `bytes`, flushes them to the disk and closes it.
qv::expected<void, IoError> write_synced(const std::filesystem::path& path, std::string_view bytes);
// Moves `from` over `to`, replacing a file already there.
qv::expected<void, IoError> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// One step of a folder listing as the system gives it: the next entry's name, the end of the listing, or
// an entry that it could not deliver.
struct ListStep {
  enum class Kind { Entry, End, Failed } kind = Kind::End;
  std::filesystem::path name;
};
// Failed steps in a row after which a listing counts as over: one that keeps failing at one place would
// fail for ever.
inline constexpr int kListFailuresInARow = 16;

// The entries of the folder `path` in the order the system lists them, as `path` joined with each name,
// "." and ".." left out. An entry that the listing cannot deliver is skipped and the listing goes on. An
// error only when the folder cannot be opened.
qv::expected<std::vector<std::filesystem::path>, IoError> list_folder(const std::filesystem::path& path);
// The loop of list_folder over the steps `next` gives (the system's listing; a scripted one in tests).
std::vector<std::filesystem::path> collect_listing(const std::filesystem::path& folder,
                                                   const std::function<ListStep()>& next);

// The path as UTF-8; nothing when it is not valid text (invalid UTF-8 bytes, unpaired UTF-16 surrogates).
std::optional<std::string> path_utf8(const std::filesystem::path& path);
// The path as UTF-8 for messages, invalid parts replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// ---- The service's write root ----

// Makes the file writes above (AppendFile::open, write_synced, replace_file) and create_folders refuse,
// rather than follow, a reparse point (a symbolic link, a junction) at `root` or anywhere between it and a
// file written under it, the file included: the folders are looked at before the open, the file by the
// open itself (it does not follow a reparse point) and on the opened handle, which must also be the file's
// only name (not a hard link to a file elsewhere). Each refusal is logged as an ERROR with `log_target`.
// The service sets its data folder once at start-up: a service running as LocalSystem must not be led to
// write elsewhere.
void set_write_root(const std::filesystem::path& root, std::string log_target);
// The refusal for writing `path`, if any: "{component} is a reparse point; not following it".
std::optional<IoError> refuse_reparse_points(const std::filesystem::path& path);
// Creates the folder `path` and its missing parents. Under the write root nothing is created: the service
// makes its folders once, at start-up, with their owner and access rules, and holds them open while it
// runs; a folder there that is missing (or a reparse point on the way) is this call's error.
qv::expected<void, IoError> create_folders(const std::filesystem::path& path);
// Deletes `path` when it is a plain file; a folder or a reparse point (a link) at that name is left as it
// is and is the error. The file is opened without following a link and, on Windows, deleted through the
// opened handle, so what is deleted is what was looked at.
qv::expected<void, IoError> remove_file(const std::filesystem::path& path);
// Whether `path` itself is a reparse point (false when it does not exist).
bool is_reparse_point(const std::filesystem::path& path);

// Writes all of `bytes` to the standard error handle, with no newline translation.
void write_standard_error(std::string_view bytes);
// Lets the console show ANSI colour codes where it has to be asked to (Windows); best effort.
void enable_console_colour();

}  // namespace qv::log::io
