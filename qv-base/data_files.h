// Every step the service takes on a file, the same on POSIX and Windows, and guarded under its data folder
// (the write root below): the log's and the history's appends, the settings' reads, new files and
// replacing moves, what gives up a name, deletions and folder listings. Files that a reader can open while
// the writer holds them (on Windows the C runtime cannot share that way), reads with a bound, a file made
// new and flushed to the disk, a replacing rename, file names as UTF-8, and the system's error texts; and
// beside them the few other calls of the system the logger makes (standard error, the environment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "qv-base/expected.h"

namespace qv::data_files {

struct IoError {
  std::string text;        // the system's error text
  bool not_found = false;  // the file or a folder on its path does not exist
  bool too_large = false;  // the file is larger than the reader's bound
  // Under the write root: what stands at the name is not the service's own plain file (a link, a reparse
  // point, a folder or other non-file, another account's file); the text says which.
  bool not_own = false;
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

// A file opened (and created if missing) for appending, shared for reading, writing and deleting. Under the
// write root a file at the name that is not the service's own (a reparse point, a file with other links,
// one whose owner the root's check refuses) is not appended to: its name is removed through a handle (a
// link's target stays as it is) and a fresh file made in its place, with a WARN.
// A file over `max_bytes` there (more than its readers take) is moved aside likewise and made new.
// What is appended is whole lines. A file that ends inside a line (an append cut short by a full disk, now
// or in a run that was killed) has that piece ended by a line feed in the same write as the next lines:
// the piece stays a line apart, which readers skip, and the next lines read as written. A line feed
// destroys nothing: cutting the piece off instead would take another writer's lines behind it, needs
// the right to overwrite, and leaves the piece anyway when the process is killed before the cut.
class AppendFile {
 public:
  static qv::expected<AppendFile, IoError> open(const std::filesystem::path& path,
                                                std::uint64_t max_bytes = UINT64_MAX);
  bool is_open() const { return h_.is_open(); }
  // Writes all of `bytes` at the end of the file, on a line of their own.
  qv::expected<void, IoError> append(std::string_view bytes);
  // Why the open replaced what stood at the name (the text of its WARN); nothing when it did not.
  const std::optional<std::string>& replaced() const { return replaced_; }

 private:
  // Whether the file is empty or ends with a line feed; false when that can't be read (on Windows, another
  // program holds the file sharing no reading: the append itself asks for appending alone).
  bool ends_a_line() const;
  qv::expected<void, IoError> write_all(std::string_view bytes);
  Handle h_;
  std::filesystem::path path_;
  // Whether the end is to be looked at before the next append: after the open, and after a write that
  // failed (it may have written a part).
  bool look_ = true;
  std::optional<std::string> replaced_;
};

// A file opened for reading, sharing read, write and delete access with other openers; a folder does not
// open as one, nor does anything else that is not a plain file (on POSIX the open does not wait for a
// FIFO's writer). Under the write root it is opened as writes are: no reparse point is followed, and the
// file must be a plain one with no other link whose owner the root's check accepts; anything else is
// refused (an error with not_own), not logged: the caller decides what follows. At most `max_bytes` of it
// are read.
class ReadFile {
 public:
  // A file larger than `max_bytes` is refused (an error with too_large).
  static qv::expected<ReadFile, IoError> open(const std::filesystem::path& path, std::uint64_t max_bytes);
  // A file larger than `max_bytes` is read from `max_bytes` before its end (starts_inside then says so).
  static qv::expected<ReadFile, IoError> open_end(const std::filesystem::path& path, std::uint64_t max_bytes);
  // Bytes read into `buf`; 0 at the end of the file, or once `max_bytes` have been read (a file that grows
  // meanwhile is read no further).
  qv::expected<std::size_t, IoError> read(char* buf, std::size_t size);
  // Whether open_end left out the file's beginning (its first line is then likely a part of one).
  bool starts_inside() const { return starts_inside_; }

 private:
  static qv::expected<ReadFile, IoError> open_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                                                      bool end);
  Handle h_;
  std::uint64_t left_ = 0;
  bool starts_inside_ = false;
};

// The whole content of a file, read as ReadFile::open reads it (a file larger than `max_bytes` is
// refused); the file is closed on return.
qv::expected<std::string, IoError> read_all(const std::filesystem::path& path, std::uint64_t max_bytes);
// Makes `path` new (shared for reading, writing and deleting, as above), writes all of `bytes`, flushes them
// to the disk and closes it. Whatever stands at the name already (a stale file, a link, a reparse point; a
// folder is the error) is never opened for writing: its name is removed through a handle first.
qv::expected<void, IoError> write_new(const std::filesystem::path& path, std::string_view bytes);
// Moves `from` over `to`, replacing a file already there; whatever fails, `to` holds what it held or
// `from`'s content. Under the write root what a move cannot replace as a file gives up the name for it: a
// folder or a reparse point at `to`, and on Windows a file that is read-only or that another program holds
// open (anyone who may name it can, without access to its data). It is moved aside, the move is made (again),
// and it is then deleted (a folder is kept aside); should the move still fail, it is put back. Returns
// what gave up the name ("replaced {to}: {why}", with where anything was kept) for the caller to tell,
// nothing when nothing did. The error of a refused move says what refused it ("it is read-only", "it is
// held open by another program", or the system's access error).
qv::expected<std::optional<std::string>, IoError> replace_file(const std::filesystem::path& from,
                                                               const std::filesystem::path& to);

// The word of the name a file that refused replace_file's move was moved aside to, for the move to be made
// (aside_name's "{name}.replaced-..."). A save cut short between the two leaves it there.
inline constexpr std::string_view kReplacedWord = "replaced";
// The word of the name what is not the service's own, or a stale file, gives up for a new file (to be
// deleted there, or kept when it is a folder).
inline constexpr std::string_view kUntrustedWord = "untrusted";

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
// The names aside_name gave `path` with `word` that stand in its folder now, newest first: by the time in
// the name (which aside_name keeps in the order they were made; a name that says no time comes last),
// then (two in one second, as older builds named them) by the time the file was last written.
std::vector<std::filesystem::path> find_asides(const std::filesystem::path& path, std::string_view word);

// The path as UTF-8; nothing when it is not valid text (invalid UTF-8 bytes, unpaired UTF-16 surrogates).
std::optional<std::string> path_utf8(const std::filesystem::path& path);
// The path as UTF-8 for messages, invalid parts replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// ---- The service's write root ----

// Why the file open as the handle is not the service's own (its owner is not one the service trusts);
// nothing when it is.
using OwnerCheck = std::function<std::optional<std::string>(Handle::Native)>;

// Makes the file writes and reads above (AppendFile::open, write_new, replace_file, ReadFile, read_all) and
// create_folders refuse, rather than follow, a reparse point (a symbolic link, a junction) at `root` or
// anywhere between it and a file under it: the folders are looked at before the open, the file by the open
// itself (it does not follow a reparse point) and on the opened handle, which must also be the file's only
// name (not a hard link to a file elsewhere). A file appended to must also pass `owner` (when given);
// AppendFile and write_new replace a file that is not the service's own rather than refuse it. Each refusal
// is logged as an ERROR with `log_target`. The service sets its data folder once at start-up: a service
// running as LocalSystem must not be led to write elsewhere, nor to read elsewhere into what it tells.
void set_write_root(const std::filesystem::path& root, std::string log_target, OwnerCheck owner = {});
// The refusal for writing `path`, if any: "{component} is a reparse point; not following it".
std::optional<IoError> refuse_reparse_points(const std::filesystem::path& path);
// Creates the folder `path` and its missing parents. Under the write root nothing is created: the service
// makes its folders once, at start-up, with their owner and access rules, and holds them open while it
// runs; a folder there that is missing (or a reparse point on the way) is this call's error.
qv::expected<void, IoError> create_folders(const std::filesystem::path& path);
// Deletes what stands at `path` without following any link: a file, a link or a reparse point loses this
// name (a link's target stays as it is), and a folder goes with everything in it, each entry opened
// through the folder that holds it and never through a link, so that nothing outside it is touched.
// Folders deeper than kTreeDepth, and what can't be deleted, stay, and with them the folders that hold
// them: the first failure is the error.
qv::expected<void, IoError> remove_tree(const std::filesystem::path& path);
inline constexpr int kTreeDepth = 64;
// Deletes `path` when it is a plain file; a folder or a reparse point (a link) at that name is left as it
// is and is the error. The file is opened without following a link and, on Windows, deleted through the
// opened handle, so what is deleted is what was looked at. A hard link loses only this name. A read-only
// file goes too, as on POSIX (on Windows its attribute is cleared first when the rules allow that).
qv::expected<void, IoError> remove_file(const std::filesystem::path& path);
// Under the write root: what stands at `path` gives up the name, without being followed, so that the
// service can make its own file there. A folder, or with `keep` anything, is renamed beside it to
// aside_name's name; anything else loses this name (a link's target and a hard link's other names stay as
// they are). Logs WARN "replaced {path}: {why}" (with where it was kept). Nothing there is no error.
qv::expected<void, IoError> give_up_name(const std::filesystem::path& path, const std::string& why, bool keep = false);
// "{name}.{word}-{UTC time}-{16 hex digits}" for `path`'s name ("untrusted" for what is not the service's
// own): the time for whoever looks at it, the random part (from the system's generator) so that nobody can
// take the name first. An error when the generator fails. The time is the clock's; for `replaced`, whose
// newest a start takes back, a second after the latest of the name's `replaced` asides that stand there
// when the clock is not past it, so that the names of those that stand together sort in the order they
// were made whatever the clock did in between (an error when one stands at the last time a name can say).
qv::expected<std::filesystem::path, IoError> aside_name(const std::filesystem::path& path,
                                                        std::string_view word = kUntrustedWord);
// The name that `name` was kept aside from, when `name` has aside_name's form; nothing otherwise.
std::optional<std::string_view> aside_of(std::string_view name);
#ifdef _WIN32
// The FILE_RENAME_INFO (and its name) that renames what a handle is open on to `to`, never over anything
// there. The whole path, in the system's own form: a plain name would be taken relative to the current
// folder by some systems.
std::vector<std::uint8_t> rename_info(const std::filesystem::path& to);
#endif
// True the first time `key` is asked about in this process (a refusal told once, later ones at DEBUG).
// Remembers at most kToldOnceKeys keys; past that every key counts as told.
bool first_telling(const std::string& key);
inline constexpr std::size_t kToldOnceKeys = 256;

// The steps of the writes above that take more than one, so that a test can make one of them fail:
// making a file new (write_new, and the fresh file that replaces one moved aside), writing into it,
// flushing it, moving a file over a name, moving what stands at a name aside, putting it back, and
// deleting it from its aside name; and an append (AppendFile::append), which a fault cuts short: the
// first half of its bytes is written, as by a disk that fills up meanwhile.
enum class Step { Create, Write, Flush, Move, MoveAside, PutBack, Delete, Append };
// Asked before each step, with the name the step acts on: a system error code (as GetLastError or errno
// gives it) makes the step fail with that error; 0 lets it run.
using StepFault = std::function<int(Step, const std::filesystem::path&)>;
// For tests (testing/support/file_faults): the faults asked from now on; none when empty.
void set_step_fault(StepFault fault);

// Whether `path` itself is a reparse point (false when it does not exist).
bool is_reparse_point(const std::filesystem::path& path);

// Writes all of `bytes` to the standard error handle, with no newline translation.
void write_standard_error(std::string_view bytes);
// Lets the console show ANSI colour codes where it has to be asked to (Windows); best effort.
void enable_console_colour();

}  // namespace qv::data_files
