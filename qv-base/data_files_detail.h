// What the file steps' shared rules (data_files.cpp) and each system's half of them (windows/ and posix/
// data_files.cpp) give each other. For those three files alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qv-base/data_files.h"
#include "qv-base/expected.h"
#include "qv-base/log.h"

namespace qv::data_files::detail {

// ---- Given by each system's half ----

// The system's last error (GetLastError, errno) as an IoError.
IoError last_error();
// Leaves `code` as the last error, as a failed call would have.
void set_last_error(int code);
// `n` bytes from the system's generator; false when it fails.
bool random_bytes(unsigned char* out, std::size_t n);

// ---- Given by the shared rules ----

std::string trimmed_end(std::string s);
// Standard error is written whole lines at a time by emitting threads and the writer thread.
std::mutex& standard_error_lock();

// What the write root asks of a file under it.
struct Guard {
  std::string log_target;
  OwnerCheck owner;
};

// The write root's checks when `path` lies under the root.
std::optional<Guard> guard_of(const std::filesystem::path& path);

// A read refused for what stands at the name; told by the caller, who knows what follows.
IoError not_own_error(std::string why);

// Why a file open for writing is not to be written into, and whether what stands there is to be kept
// aside (its content may be worth a look) rather than lose its name.
struct Refusal {
  std::string why;
  bool keep = false;
};

std::string too_large_text(std::uint64_t max_bytes);
IoError too_large(const std::filesystem::path& path, std::uint64_t max_bytes);

// The folders on the way to `path` (not the file itself), under the write root, are no reparse points.
std::optional<IoError> refuse_reparse_folders(const std::filesystem::path& path);

// The error code a test has `step` fail with; 0 (almost always) to let it run.
int step_fault(Step step, const std::filesystem::path& path);
// Whether `step` is to fail; the error is then the last one, as the failed call would have left it.
bool faulted(Step step, const std::filesystem::path& path);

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
  std::uint32_t attributes_ = 0;
  bool may_write_attributes_ = false;
#endif
};

// Puts back what was moved aside for a write that then failed. Should that fail too, what stood at the
// name is only at its aside name: said at ERROR, and in the text returned (for the write's error).
std::string put_back(Aside& aside, const std::filesystem::path& path, const std::string& log_target);

std::string replaced_note(const std::filesystem::path& path, const std::string& why,
                          const std::optional<std::filesystem::path>& kept);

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
  auto aside = Aside::take(path, kUntrustedWord);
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
qv::expected<void, IoError> free_stale_name(const std::filesystem::path& path, const Guard& guard);

// ---- Given by each system's half, for replace_file ----

// What stands at `to` that a move does not replace as a file.
std::optional<std::string> in_the_way(const std::filesystem::path& to);
// The move, whose error is then the last one.
bool move_over(const std::filesystem::path& from, const std::filesystem::path& to);
// After a move that failed over a file: what the system refuses to replace (on Windows a file that is
// read-only or held open) gives up the name into `aside`, `why` telling why, and the move is tried again;
// the error otherwise.
qv::expected<void, IoError> move_after_refusal(const std::filesystem::path& from, const std::filesystem::path& to,
                                               const Guard& guard, Aside& aside, std::string& why);

}  // namespace qv::data_files::detail
