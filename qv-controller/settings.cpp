#include "qv-controller/settings.h"

#include <array>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "qv-base/data_files.h"
#include "qv-base/json.h"
#include "qv-base/log.h"
#include "qv-ipc/decode_util.h"

namespace qv::settings {

namespace {

using ipc::DecodeError;
using ipc::detail::Decoded;

constexpr std::array<std::string_view, 6> kStoredKeys = {"version",       "auto_connect", "user_disconnected",
                                                         "chosen_serial", "strict_dns",   "last_versions"};
constexpr std::array<std::string_view, 2> kVersionKeys = {"computer", "phone"};

void write_optional(json::Writer& w, const std::optional<std::string>& s) {
  if (s)
    w.string(*s);
  else
    w.null();
}

void write_versions(json::Writer& w, const LastVersions& versions) {
  w.key("last_versions").begin_object();
  w.key("computer");
  write_optional(w, versions.computer);
  w.key("phone");
  write_optional(w, versions.phone);
  w.end_object();
}

// The values of a record's fields, by object or by array form; null slots take their defaults.
template <std::size_t N>
Decoded<std::array<const json::Value*, N>> fields_of(const json::Value& v, const std::array<std::string_view, N>& keys,
                                                     std::string_view record) {
  if (const json::Object* o = v.as_object()) {
    const auto members = ipc::detail::members_of(*o);
    return ipc::detail::match_fields(std::span<const json::Member* const>(members), keys);
  }
  if (const json::Array* a = v.as_array()) {
    if (a->size() > N)
      return qv::unexpected(
          ipc::detail::invalid_length(a->size(), std::string(record) + " with " + std::to_string(N) + " elements"));
    std::array<const json::Value*, N> found{};
    for (std::size_t i = 0; i < a->size(); ++i) found[i] = &(*a)[i];
    return found;
  }
  return qv::unexpected(ipc::detail::invalid_type(v, record));
}

Decoded<bool> boolean(const json::Value* v, bool fallback) {
  if (v == nullptr) return fallback;
  if (const auto b = v->as_bool()) return *b;
  return qv::unexpected(ipc::detail::invalid_type(*v, "a boolean"));
}

// Absent gives the default (none); null is none; otherwise a string.
Decoded<std::optional<std::string>> text(const json::Value* v) { return ipc::detail::optional_string(v); }

Decoded<std::uint32_t> version(const json::Value* v) {
  if (v == nullptr) return Stored{}.version;
  const auto t = v->type();
  if (t != json::Type::Int && t != json::Type::UInt) return qv::unexpected(ipc::detail::invalid_type(*v, "u32"));
  const auto n = v->as_i64();
  if (!n || *n < 0 || *n > 0xFFFFFFFF)
    return qv::unexpected(ipc::detail::invalid_value(ipc::detail::describe(*v), "u32"));
  return static_cast<std::uint32_t>(*n);
}

Decoded<LastVersions> last_versions(const json::Value* v) {
  if (v == nullptr) return LastVersions{};
  QV_TRY(f, fields_of(*v, kVersionKeys, "struct LastVersions"));
  QV_TRY(computer, text(f[0]));
  QV_TRY(phone, text(f[1]));
  return LastVersions{std::move(computer), std::move(phone)};
}

Decoded<Stored> decode_stored(const json::Value& v) {
  QV_TRY(f, fields_of(v, kStoredKeys, "struct Stored"));
  Stored s;
  QV_TRY(ver, version(f[0]));
  s.version = ver;
  QV_TRY(auto_connect, boolean(f[1], s.auto_connect));
  s.auto_connect = auto_connect;
  QV_TRY(user_disconnected, boolean(f[2], s.user_disconnected));
  s.user_disconnected = user_disconnected;
  QV_TRY(chosen, text(f[3]));
  s.chosen_serial = std::move(chosen);
  QV_TRY(strict, boolean(f[4], s.strict_dns));
  s.strict_dns = strict;
  QV_TRY(versions, last_versions(f[5]));
  s.last_versions = std::move(versions);
  return s;
}

std::string failed(std::string_view what, const std::filesystem::path& path, const data_files::IoError& e) {
  return std::string(what) + " " + data_files::path_text(path) + ": " + e.text;
}

}  // namespace

std::string encode(const Stored& stored) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Layout::Pretty);
  w.begin_object();
  w.key("version").u64(stored.version);
  w.key("auto_connect").boolean(stored.auto_connect);
  w.key("user_disconnected").boolean(stored.user_disconnected);
  w.key("chosen_serial");
  write_optional(w, stored.chosen_serial);
  w.key("strict_dns").boolean(stored.strict_dns);
  write_versions(w, stored.last_versions);
  w.end_object();
  return out;
}

qv::expected<Stored, DecodeError> decode(std::string_view text) {
  return ipc::detail::parse_and_decode<Stored>(text, decode_stored);
}

namespace {

// The save's temporary sibling: the extension replaced by "json.tmp" (settings.json.tmp).
std::filesystem::path temporary_of(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("json.tmp");
  return temporary;
}

// The record a file holds, when it reads whole as the service's own: nothing for one that is gone, not
// the service's own, cut short or malformed.
std::optional<Stored> whole_record(const std::filesystem::path& path) {
  auto bytes = data_files::read_all(path, kMaxFileBytes);
  if (!bytes) return std::nullopt;
  auto stored = decode(*bytes);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

// What the next start runs on, as far as the file at the name says now: the record it holds; the defaults
// when it is malformed or not the service's own (the start puts it aside); nothing when it can't be read
// (it may yet hold the user's choices).
std::optional<Stored> next_start_reads(const std::filesystem::path& path) {
  auto bytes = data_files::read_all(path, kMaxFileBytes);
  if (!bytes) {
    if (bytes.error().not_own || bytes.error().too_large) return Stored{};
    return std::nullopt;
  }
  return decode(*bytes).value_or(Stored{});
}

// With no file at the name, a save may have been cut short after the file refused the move (read-only or
// held open on Windows) and was moved aside, before the move that followed: the user's settings are then
// beside the name, the save in flight in the temporary file (whole once it was moved aside) and the last
// one saved at the aside name, several such when it happened more than once. The newest whole record and
// where it is: what a start takes back. Nothing when none is there.
struct LeftOver {
  std::filesystem::path where;
  Stored stored;
};

std::optional<LeftOver> newest_left_over(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> kept = data_files::find_asides(path, data_files::kReplacedWord);
  kept.insert(kept.begin(), temporary_of(path));
  for (std::filesystem::path& candidate : kept) {
    if (auto stored = whole_record(candidate)) return LeftOver{std::move(candidate), std::move(*stored)};
  }
  return std::nullopt;
}

// The newest record left beside the missing file takes the name back, told, and is what the file gives;
// should the move fail, the record is used all the same and `left_over` says that it is still only beside
// the name (the start's write is to put it there). Nothing when none is there.
std::optional<Stored> restore_cut_save(const std::filesystem::path& path, bool& left_over) {
  auto found = newest_left_over(path);
  if (!found) return std::nullopt;
  QV_WARN(kLogTarget, "settings at {} were not there after a save was cut short; restored them from {}",
          data_files::path_text(path), data_files::path_text(found->where));
  if (auto moved = data_files::replace_file(found->where, path); !moved) {
    QV_DEBUG(kLogTarget, "can't move {} back: {}", data_files::path_text(found->where), moved.error().text);
    left_over = true;
  }
  return std::move(found->stored);
}

// Whether something stands at the file's name.
bool still_there(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Before a save makes its temporary file new: with no file at the name, a whole record at the temporary
// name that this run's saves did not leave is what a save cut short left there (the newest the disk
// holds), and making the file new would delete it before the name holds the record. It is kept at an
// aside name instead, where a start looks for it (the newest there) until a start finds the file holding
// the record; the save fails when it can't be. What this run's own saves leave there is made new as ever:
// the record waits in memory meanwhile, and a save that keeps failing keeps no trail of copies.
qv::expected<void, std::string> keep_left_over(const SettingsStore& store, const std::filesystem::path& temporary) {
  const std::filesystem::path& path = *store.path;
  if (store.temporary_ours || still_there(path) || !whole_record(temporary)) return {};
  const auto name = data_files::aside_name(path, data_files::kReplacedWord);
  if (!name) return qv::unexpected("can't keep " + data_files::path_text(temporary) + " aside: " + name.error().text);
  const std::filesystem::path aside = path.parent_path() / *name;
  if (auto moved = data_files::replace_file(temporary, aside); !moved)
    return qv::unexpected("can't keep " + data_files::path_text(temporary) + " aside: " + moved.error().text);
  QV_DEBUG(kLogTarget, "kept {} as {} until {} holds it", data_files::path_text(temporary),
           data_files::path_text(aside), data_files::path_text(path));
  return {};
}

// Once the file holds the record, what saves moved aside and did not delete (cut short, or the delete
// failed) is superseded. Only what reads as settings goes; anything else is left for whoever looks.
void drop_superseded(const std::filesystem::path& path) {
  for (const std::filesystem::path& aside : data_files::find_asides(path, data_files::kReplacedWord)) {
    if (!whole_record(aside)) continue;
    if (auto removed = data_files::remove_file(aside); !removed)
      QV_DEBUG(kLogTarget, "can't remove {}: {}", data_files::path_text(aside), removed.error().text);
  }
}

// What stood at the temporary name and was moved aside to be deleted, where the delete failed or the run
// was killed first: a save's scratch, never a record a start takes back (one that was is kept at a
// `.replaced-` name instead). Deleted as the save meant to; a folder, or a link, stays for whoever looks.
void drop_stale_temporaries(const std::filesystem::path& path) {
  for (const std::filesystem::path& stale : data_files::find_asides(temporary_of(path), data_files::kUntrustedWord)) {
    if (auto removed = data_files::remove_file(stale); !removed)
      QV_DEBUG(kLogTarget, "can't remove {}: {}", data_files::path_text(stale), removed.error().text);
  }
}

// What the file gives the store, as `load` and `read_again` read it: the record it holds; the defaults
// when it is missing, or malformed and kept aside; none when it must not be written over (it could not be
// read, or it is malformed and could not be kept aside). Each of these is logged where it is found; a
// store that is `unread` already was told that the file could not be read. `left_over`: the record was
// taken back from beside the missing file and could not be put at its name.
std::optional<Stored> read_record(SettingsStore& store, bool& left_over) {
  const std::filesystem::path& path = *store.path;
  // The file is closed again before anything is written: Windows cannot replace a file that is still open.
  auto bytes = data_files::read_all(path, kMaxFileBytes);
  std::string malformed;
  if (!bytes && bytes.error().not_own) {
    // Not the service's own file (a link, a folder, another account's): nothing it says is taken. It gives
    // up the name, told once, and the defaults are written in its place; a failure is tried again quietly.
    if (auto given = data_files::give_up_name(path, bytes.error().text); !given) {
      QV_LOG(store.aside_failed ? log::Level::Debug : log::Level::Warn, kLogTarget, "can't replace {} ({}): {}",
             data_files::path_text(path), bytes.error().text, given.error().text);
      store.aside_failed = true;
      return std::nullopt;
    }
    store.aside_failed = false;
    return Stored{};
  }
  if (!bytes && !bytes.error().too_large) {
    if (bytes.error().not_found) return restore_cut_save(path, left_over).value_or(Stored{});
    // The file may well hold the user's choices (a sharing violation, a permission): run on the
    // defaults without writing them over it.
    if (store.unread) {
      QV_DEBUG(kLogTarget, "settings at {} still can't be read ({})", data_files::path_text(path), bytes.error().text);
    } else {
      QV_WARN(kLogTarget, "can't read settings at {} ({}); using defaults", data_files::path_text(path),
              bytes.error().text);
    }
    return std::nullopt;
  }
  if (!bytes) {
    malformed = std::move(bytes.error().text);  // larger than any settings file the service writes
  } else if (auto stored = decode(*bytes)) {
    return std::move(*stored);
  } else {
    malformed = std::move(stored.error().message);
  }

  // Malformed: kept beside it for the user to mend, and the defaults take its place; without that copy
  // the file is not replaced either. A move that failed before is tried again without telling it again.
  const log::Level level = store.aside_failed ? log::Level::Debug : log::Level::Warn;
  QV_LOG(level, kLogTarget, "settings at {} unreadable ({}); using defaults", data_files::path_text(path), malformed);
  std::filesystem::path bad = path;
  bad += ".bad";
  auto kept = data_files::replace_file(path, bad);
  if (!kept) {
    QV_LOG(level, kLogTarget, "can't keep malformed settings as {}: {}", data_files::path_text(bad), kept.error().text);
    store.aside_failed = true;
    return std::nullopt;
  }
  if (*kept) QV_WARN(kLogTarget, "{}", **kept);
  store.aside_failed = false;
  return Stored{};
}

// Every field of the record, as a patch that sets them all.
Patch whole(const Stored& stored) {
  return Patch{stored.auto_connect, stored.user_disconnected, stored.chosen_serial, stored.strict_dns,
               stored.last_versions};
}

// The fields in which `to` differs from `from`, as `to` has them.
Patch difference(const Stored& from, const Stored& to) {
  Patch p;
  if (from.auto_connect != to.auto_connect) p.auto_connect = to.auto_connect;
  if (from.user_disconnected != to.user_disconnected) p.user_disconnected = to.user_disconnected;
  if (from.chosen_serial != to.chosen_serial) p.chosen_serial = to.chosen_serial;
  if (from.strict_dns != to.strict_dns) p.strict_dns = to.strict_dns;
  if (from.last_versions != to.last_versions) p.last_versions = to.last_versions;
  return p;
}

}  // namespace

SettingsStore load(const std::filesystem::path& path) {
  SettingsStore store;
  store.path = path;
  bool left_over = false;
  auto read = read_record(store, left_over);
  if (!read) {
    store.unread = true;
    return store;
  }
  store.stored = std::move(*read);
  store.unwritten = true;  // written back at once, in its canonical form
  // Taken back but not at the name: the record waits as a change would, until a write puts it there.
  if (left_over) store.waiting = whole(store.stored);
  write_waiting(store);
  if (whole_record(path) == store.stored) drop_superseded(path);
  drop_stale_temporaries(path);
  return store;
}

qv::expected<void, std::string> save(SettingsStore& store) {
  if (!store.path) return {};
  const std::filesystem::path& path = *store.path;
  if (path.has_parent_path()) {
    if (auto made = data_files::create_folders(path.parent_path()); !made)
      return qv::unexpected("can't create " + data_files::path_text(path.parent_path()) + ": " + made.error().text);
  }
  const std::filesystem::path temporary = temporary_of(path);
  if (auto kept = keep_left_over(store, temporary); !kept) return kept;
  store.temporary_ours = true;
  if (auto written = data_files::write_new(temporary, encode(store.stored)); !written)
    return qv::unexpected(failed("can't write", temporary, written.error()));
  auto moved = data_files::replace_file(temporary, path);
  if (!moved) return qv::unexpected(failed("can't replace", path, moved.error()));
  if (*moved) QV_LOG(store.name_given_up ? log::Level::Debug : log::Level::Warn, kLogTarget, "{}", **moved);
  store.name_given_up = moved->has_value();
  return {};
}

namespace {

// What `change` sets.
Patch patch_of(const Change& change) {
  Patch p;
  std::visit(
      [&p](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, change::LastVersionsSeen>) {
          p.last_versions = c.versions;
        } else if constexpr (std::is_same_v<C, change::Connect>) {
          if (c.serial) p.chosen_serial = c.serial;
          p.user_disconnected = false;
        } else if constexpr (std::is_same_v<C, change::StrictDns>) {
          p.strict_dns = c.on;
        } else if constexpr (std::is_same_v<C, change::SetSettings>) {
          p.auto_connect = c.auto_connect;
          if (c.phone) {
            const std::string* serial = c.phone->serial();
            p.chosen_serial = serial ? std::optional<std::string>(*serial) : std::nullopt;
          }
        } else {
          p.user_disconnected = true;
          p.chosen_serial = std::optional<std::string>();
        }
      },
      change);
  return p;
}

template <class T, class V>
void set_if(T& field, const std::optional<V>& value) {
  if (value) field = *value;
}

// Sets what `p` sets, on a record or on an earlier patch (the later value wins).
template <class Into>
void lay_over(Into& into, const Patch& p) {
  set_if(into.auto_connect, p.auto_connect);
  set_if(into.user_disconnected, p.user_disconnected);
  set_if(into.chosen_serial, p.chosen_serial);
  set_if(into.strict_dns, p.strict_dns);
  set_if(into.last_versions, p.last_versions);
}

}  // namespace

void update(SettingsStore& store, std::span<const Change> changes) {
  Patch patch;
  for (const Change& change : changes) lay_over(patch, patch_of(change));
  Stored next = store.stored;
  lay_over(next, patch);
  if (store.unread) {
    // Kept whether or not it alters the record: what the file holds may differ from the defaults here.
    // The first change to wait is told; the INFO of the write or the WARN of `read_at_exit` ends it.
    lay_over(store.waiting, patch);
    store.stored = std::move(next);
    const bool first = store.told == SettingsStore::Told::Nothing && store.waiting != Patch{};
    if (first) store.told = SettingsStore::Told::Unread;
    QV_LOG(first ? log::Level::Warn : log::Level::Debug, kLogTarget,
           "can't write settings: {} has not been read; changes wait in memory until it is",
           data_files::path_text(*store.path));
    return;
  }
  if (next == store.stored) return;
  store.stored = std::move(next);
  lay_over(store.waiting, patch);
  store.unwritten = true;
  write_waiting(store);
}

void update(SettingsStore& store, const Change& change) { update(store, std::span<const Change>(&change, 1)); }

bool read_again(SettingsStore& store) {
  if (!store.unread || !store.path) return false;
  bool left_over = false;
  auto read = read_record(store, left_over);
  if (!read) return false;
  Stored next = std::move(*read);
  lay_over(next, store.waiting);
  const bool changed = next != store.stored;
  if (left_over) store.waiting = whole(next);  // as at `load`
  store.stored = std::move(next);
  store.unread = false;
  store.unwritten = true;  // written as `load` writes what it read, with the changes made meanwhile
  return changed;
}

namespace {

// `write_waiting`. `at_end`: no later try will come, so a failure that leaves changes unwritten is the
// caller's to tell. The failure's text when changes are left unwritten.
std::optional<std::string> write_out(SettingsStore& store, bool at_end) {
  if (store.unread || !store.unwritten) return std::nullopt;
  ++store.writes_tried;
  const bool was_there = store.path && still_there(*store.path);
  auto saved = save(store);
  if (saved) {
    if (store.told == SettingsStore::Told::Unread) {
      QV_INFO(kLogTarget, "settings at {} read again; the changes made meanwhile are written",
              data_files::path_text(*store.path));
    } else if (store.told == SettingsStore::Told::WriteFailed) {
      QV_INFO(kLogTarget, "settings at {} written; the changes that waited are saved",
              data_files::path_text(*store.path));
    }
    store.waiting = Patch{};
    store.unwritten = false;
    store.told = SettingsStore::Told::Nothing;
    return std::nullopt;
  }
  if (store.waiting == Patch{}) {
    if (!was_there || still_there(*store.path)) {
      // Only what was read, and the file still holds it: nothing of the user's is lost, and it is not
      // tried again.
      QV_WARN(kLogTarget, "can't write settings: {}", saved.error());
      store.unwritten = false;
      return std::nullopt;
    }
    // The write took the file from its name and could not put it back (told where it is): all of the
    // record waits, to be written and, should that never work, named as lost.
    store.waiting = whole(store.stored);
  }
  if (!at_end) {
    const bool first = store.told != SettingsStore::Told::WriteFailed;
    store.told = SettingsStore::Told::WriteFailed;
    QV_LOG(first ? log::Level::Warn : log::Level::Debug, kLogTarget,
           "can't write settings: {}; changes wait in memory and are tried again", saved.error());
  }
  return std::move(saved.error());
}

// The fields `p` sets, as the file would hold them.
std::string describe(const Patch& p) {
  std::string out;
  json::Writer w(out, json::Layout::Compact);
  w.begin_object();
  if (p.auto_connect) w.key("auto_connect").boolean(*p.auto_connect);
  if (p.user_disconnected) w.key("user_disconnected").boolean(*p.user_disconnected);
  if (p.chosen_serial) {
    w.key("chosen_serial");
    write_optional(w, *p.chosen_serial);
  }
  if (p.strict_dns) w.key("strict_dns").boolean(*p.strict_dns);
  if (p.last_versions) write_versions(w, *p.last_versions);
  w.end_object();
  return out;
}

}  // namespace

void write_waiting(SettingsStore& store) { write_out(store, false); }

bool changes_wait(const SettingsStore& store) { return store.waiting != Patch{}; }

void read_at_exit(SettingsStore& store) {
  if (!changes_wait(store)) return;
  Patch lost = store.waiting;
  read_again(store);
  std::string why = "it still can't be read";
  if (!store.unread) {
    auto failed = write_out(store, true);
    if (!failed) return;
    why = std::move(*failed);
    // Only what the next start will not read is lost. With no file at the name it takes back the newest
    // record left beside it, else makes the defaults; with the file there it reads that, or the defaults
    // when the file is malformed or not the service's own. A change may set a field to what it reads
    // already (a connect clears `user_disconnected` whatever it was).
    std::optional<LeftOver> kept;
    std::optional<Stored> next;
    if (!still_there(*store.path)) {
      kept = newest_left_over(*store.path);
      next = kept ? kept->stored : Stored{};
    } else {
      next = next_start_reads(*store.path);
    }
    if (next) {
      lost = difference(*next, store.stored);
      if (lost == Patch{} && kept) {
        QV_WARN(kLogTarget, "can't write settings at {} before the end ({}); the next start takes them back from {}",
                data_files::path_text(*store.path), why, data_files::path_text(kept->where));
        return;
      }
      if (lost == Patch{}) {
        QV_DEBUG(kLogTarget, "can't write settings at {} before the end ({}); the next start reads every change",
                 data_files::path_text(*store.path), why);
        return;
      }
    }
  }
  QV_WARN(kLogTarget, "can't write settings at {} before the end ({}); lost: {}", data_files::path_text(*store.path),
          why, describe(lost));
}

}  // namespace qv::settings
