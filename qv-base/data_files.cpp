#include "qv-base/data_files.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "qv-base/data_files_detail.h"
#include "qv-base/log.h"
#include "qv-base/text.h"

namespace qv::data_files {

using namespace detail;

std::string detail::trimmed_end(std::string s) {
  s.resize(qv::text::trim_end(s).size());
  return s;
}

std::mutex& detail::standard_error_lock() {
  static std::mutex mu;
  return mu;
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

IoError refused_reparse_point(const std::string& target, const std::filesystem::path& path) {
  QV_ERROR(target, "refusing to follow the reparse point {}", path_text(path));
  return IoError{path_text(path) + " is a reparse point; not following it", false};
}

}  // namespace

std::optional<Guard> detail::guard_of(const std::filesystem::path& path) {
  WriteRoot& r = write_root();
  std::lock_guard lock(r.mu);
  if (!r.root) return std::nullopt;
  const std::filesystem::path file = path.lexically_normal();
  if (std::mismatch(r.root->begin(), r.root->end(), file.begin(), file.end()).first != r.root->end()) {
    return std::nullopt;
  }
  return Guard{r.log_target, r.owner};
}

IoError detail::not_own_error(std::string why) {
  IoError e{std::move(why), false};
  e.not_own = true;
  return e;
}

std::string detail::too_large_text(std::uint64_t max_bytes) {
  return "it is larger than " + std::to_string(max_bytes) + " bytes";
}

IoError detail::too_large(const std::filesystem::path& path, std::uint64_t max_bytes) {
  IoError e{path_text(path) + " is larger than " + std::to_string(max_bytes) + " bytes", false};
  e.too_large = true;
  return e;
}

std::optional<IoError> detail::refuse_reparse_folders(const std::filesystem::path& path) {
  return refuse_reparse_points(path.lexically_normal().parent_path());
}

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

}  // namespace

int detail::step_fault(Step step, const std::filesystem::path& path) {
  Faults& f = faults();
  if (!f.any.load(std::memory_order_acquire)) return 0;
  StepFault fault;
  {
    const std::lock_guard lock(f.mu);
    fault = f.fault;
  }
  return fault ? fault(step, path) : 0;
}

bool detail::faulted(Step step, const std::filesystem::path& path) {
  const int code = step_fault(step, path);
  if (code == 0) return false;
  set_last_error(code);
  return true;
}

namespace {

// Frees the name `path` without following it: a folder (a reparse point is no folder here), or with `keep`
// anything, is renamed beside it to aside_name's name, which is returned; anything else loses the name (it
// is moved aside and deleted there; what can't be deleted stays there, and that name is returned). Nothing
// there is no error.
qv::expected<std::optional<std::filesystem::path>, IoError> vacate(const std::filesystem::path& path, bool keep) {
  auto aside = Aside::take(path, kUntrustedWord);
  if (!aside) return qv::unexpected(std::move(aside.error()));
  if (!aside->holds()) return std::nullopt;
  return aside->let_go(keep);
}

}  // namespace

std::string detail::put_back(Aside& aside, const std::filesystem::path& path, const std::string& log_target) {
  if (!aside.holds()) return {};
  auto back = aside.put_back();
  if (back) return {};
  QV_ERROR(log_target, "{} is left at {}: can't put it back ({})", path_text(path), path_text(aside.where()),
           back.error().text);
  return ", and it can't be put back (" + back.error().text + "; it is at " + path_text(aside.where()) + ")";
}

std::string detail::replaced_note(const std::filesystem::path& path, const std::string& why,
                                  const std::optional<std::filesystem::path>& kept) {
  std::string note = "replaced " + path_text(path) + ": " + why;
  if (kept) note += " (kept as " + path_text(*kept) + ")";
  return note;
}

qv::expected<void, IoError> detail::free_stale_name(const std::filesystem::path& path, const Guard& guard) {
  auto aside = Aside::take(path, kUntrustedWord);
  if (!aside) return qv::unexpected(std::move(aside.error()));
  const bool folder = aside->folder();
  const auto kept = aside->let_go(false);
  if (folder) QV_WARN(guard.log_target, "{}", replaced_note(path, "it is a folder", kept));
  return {};
}

void set_step_fault(StepFault fault) {
  Faults& f = faults();
  const std::lock_guard lock(f.mu);
  f.fault = std::move(fault);
  f.any.store(static_cast<bool>(f.fault), std::memory_order_release);
}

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
    auto taken = Aside::take(to, kUntrustedWord);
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

using Seconds = std::chrono::sys_seconds;

// The latest time the name's four-digit year can say.
constexpr Seconds kLastTime =
    std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::hours(24) - std::chrono::seconds(1);

// "YYYYMMDDTHHMMSSZ", which sorts as text in the order of the times.
std::string time_text(Seconds t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{t - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// The time of time_text's form; nothing for one that names no time (a month 13).
std::optional<Seconds> time_of(std::string_view text) {
  const auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day date{std::chrono::year{number(0, 4)},
                                         std::chrono::month{static_cast<unsigned>(number(4, 2))},
                                         std::chrono::day{static_cast<unsigned>(number(6, 2))}};
  const int h = number(9, 2), m = number(11, 2), s = number(13, 2);
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
}

struct FoundAside {
  std::filesystem::path path;
  std::optional<Seconds> time;  // the name's; nothing for one that names no time
};

// The names aside_name gave `path` with `word` that stand in its folder now, in the listing's order.
std::vector<FoundAside> asides_there(const std::filesystem::path& path, std::string_view word) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const auto own = path_utf8(path.filename());
  auto entries = list_folder(folder);
  if (!own || !entries) return {};
  std::vector<FoundAside> found;
  for (std::filesystem::path& entry : *entries) {
    const auto name = path_utf8(entry.filename());
    const auto parts = name ? aside_parts(*name) : std::nullopt;
    if (!parts || parts->of != *own || parts->word != word) continue;
    found.push_back(FoundAside{std::move(entry), time_of(parts->time)});
  }
  return found;
}

}  // namespace

qv::expected<std::filesystem::path, IoError> aside_name(const std::filesystem::path& path, std::string_view word) {
  unsigned char random[8];
  if (!random_bytes(random, sizeof random)) return qv::unexpected(IoError{"no random name: " + last_error().text});
  Seconds at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (word == kReplacedWord) {
    // A start takes back the newest of these: never named before one already there, so that the names
    // sort in the order they were made whatever the clock did meanwhile (one set back after a run whose
    // clock was fast would otherwise name the newest record as the oldest). Past the last time a name can
    // say, no order is left to keep: no name.
    std::optional<Seconds> latest;
    for (const FoundAside& found : asides_there(path, word)) latest = std::max(latest, found.time);
    if (latest && *latest >= at) at = *latest + std::chrono::seconds(1);
    if (latest && *latest >= kLastTime)
      return qv::unexpected(IoError{"no aside name can come after one for " + time_text(*latest)});
  }
  std::string suffix = fmt::format(".{}-{}-", word, time_text(std::min(at, kLastTime)));
  for (const unsigned char b : random) suffix += fmt::format("{:02x}", b);
  std::filesystem::path name = path.filename();
  name += std::filesystem::path(suffix);
  return name;
}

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

std::vector<std::filesystem::path> find_asides(const std::filesystem::path& path, std::string_view word) {
  struct Found {
    FoundAside aside;
    std::filesystem::file_time_type written;
  };
  std::vector<Found> found;
  for (FoundAside& aside : asides_there(path, word)) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(aside.path, ec);
    found.push_back(Found{std::move(aside), ec ? std::filesystem::file_time_type::min() : written});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.aside.time, a.written) > std::tie(b.aside.time, b.written);
  });
  std::vector<std::filesystem::path> out;
  for (Found& f : found) out.push_back(std::move(f.aside.path));
  return out;
}

}  // namespace qv::data_files
