// The user's settings: whether to connect automatically, whether the user disconnected, the chosen phone,
// strict DNS, and the versions seen at the last connect. The controller owns one store and changes it only
// through `update`; with a file behind it, every change that alters the record is written at once,
// atomically (a temporary sibling file flushed to the disk, then moved over the old one). A file that
// could not be read is never written over: changes wait in memory until `read_again` reads it (or finds
// it malformed and moves it aside). Changes whose write failed wait too, until `write_waiting` writes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qv-base/expected.h"
#include "qv-ipc/decode.h"
#include "qv-ipc/request.h"

namespace qv::settings {

inline constexpr std::string_view kLogTarget = "qv_core::settings";
inline constexpr std::string_view kFileName = "settings.json";
// A larger file is malformed. The file the service writes is some 200 bytes; this leaves room for any
// hand-made spacing while a planted huge file costs nothing to turn away.
inline constexpr std::uint64_t kMaxFileBytes = 1 << 20;

struct LastVersions {
  std::optional<std::string> computer;  // this service's version at the last connect
  std::optional<std::string> phone;     // the companion app's version at the last connect
  friend bool operator==(const LastVersions&, const LastVersions&) = default;
};

// The record, fields in the file's key order.
struct Stored {
  std::uint32_t version = 1;  // kept as read and written back unchanged
  bool auto_connect = true;
  bool user_disconnected = false;
  std::optional<std::string> chosen_serial;  // none: the phone is chosen automatically
  bool strict_dns = true;
  LastVersions last_versions;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// The five changes the controller makes.
namespace change {
// After the companion app's hello: the versions seen.
struct LastVersionsSeen {
  LastVersions versions;
};
// A connect command: a named phone becomes the chosen one (an automatic choice keeps the stored one);
// the user no longer counts as disconnected.
struct Connect {
  std::optional<std::string> serial;
};
struct StrictDns {
  bool on = true;
};
// A settings command: auto-connect when given; the phone when the command named one (a serial, or none
// for an automatic choice). Without a phone the stored choice stays, whatever the record holds when the
// change is applied (a file read meanwhile included).
struct SetSettings {
  std::optional<bool> auto_connect;
  std::optional<ipc::PhoneChoice> phone;
};
// A disconnect command: the user disconnected, and the choice of phone is forgotten.
struct Disconnect {};
}  // namespace change

using Change =
    std::variant<change::LastVersionsSeen, change::Connect, change::StrictDns, change::SetSettings, change::Disconnect>;

// The fields that changes set, each with the value set last; a field no change set is left as it is.
struct Patch {
  std::optional<bool> auto_connect;
  std::optional<bool> user_disconnected;
  std::optional<std::optional<std::string>> chosen_serial;  // set to a serial or to none
  std::optional<bool> strict_dns;
  std::optional<LastVersions> last_versions;
  friend bool operator==(const Patch&, const Patch&) = default;
};

struct SettingsStore {
  std::optional<std::filesystem::path> path;  // none: in memory only, nothing is ever written
  Stored stored;
  // The file is there but could not be read (or was malformed and could not be kept aside): it may hold
  // the user's choices, so nothing is written over it. Cleared once it is read again or found gone.
  bool unread = false;
  // What the changes the file does not hold yet have set: made while it is `unread` (to lay over what it
  // holds once it reads), or since the last write that reached it. Named at the end when still unwritten.
  Patch waiting;
  // The file is behind the record: read again and yet to be written over, or a change's write failed.
  bool unwritten = false;
  // Why the changes that wait were last told to wait (one WARN each), so that their write is told once.
  enum class Told { Nothing, Unread, WriteFailed } told = Told::Nothing;
  // What stands at the temporary name is what a save of this store left there (cut short, or whole with
  // the move failing): the next save makes it new. Anything else whole there while the file is missing is
  // a record a save cut short before this run left, which is kept aside first (see `save`).
  bool temporary_ours = false;
  // Writes tried so far, so that an owner can tell whether a step of its own tried one.
  std::uint64_t writes_tried = 0;
  // The last read found the file malformed, or not the service's own, and could not move it aside (or free
  // its name): told once, then tried again quietly at every read until it goes.
  bool aside_failed = false;
  // The last save had to give up the file's name (what stood there was read-only, held open by another
  // program, a folder or a link): told at WARN for the first of a run of such saves, then at DEBUG until a
  // save goes through without it. Anyone may hold the file open, so a user could otherwise fill the log.
  bool name_given_up = false;
};

// The file's text: pretty JSON, two spaces per level, every key written, no line break at the end.
std::string encode(const Stored& stored);
// Reads a file's text: an object (members in any order, unknown ones skipped, missing ones defaulted, a
// repeated one refused) or an array of the values in key order; only white space may follow.
qv::expected<Stored, ipc::DecodeError> decode(std::string_view text);

// The store for the file at `path`. Never fails: a missing file gives the defaults silently, an unreadable
// or malformed one (a file larger than kMaxFileBytes is malformed) the defaults with a WARN. A file read is written
// back in its canonical form at once, a missing one created; a malformed one is first kept beside it as
// "settings.json.bad". A file that could not be read (or a malformed one that could not be kept aside) is not written
// at start and is marked `unread`; see `update` and `read_again` for what happens to it later. In the data
// folder, what stands at the name and is not the service's own file (a link, a folder, another account's
// file) is not read: it gives up the name with a WARN and the defaults are written in its place. A missing
// file that a save cut short left beside its name (at the temporary name, whole, or where the file was
// moved aside for the move) is taken back, with a WARN naming what was; when it can't be put at the name,
// the record waits to be written as a change whose write failed does, and stays beside the name
// meanwhile. Once the file holds the record, the settings that saves moved aside and left there are
// deleted; what saves moved aside from the temporary name to delete it and left there goes at every start.
SettingsStore load(const std::filesystem::path& path);

// Writes the store's file (nothing for an in-memory store): the parent folders, the temporary sibling
// ("json.tmp" as extension; always made new, never one found there), flushed, then moved over the file;
// whatever fails, the file holds what it held or the record. With no file at the name, a whole record at
// the temporary name that no save of this store left there is a save cut short before this run: it is
// kept aside where `load` looks for it, not deleted. What had to give up the file's name for the move is
// told (see `name_given_up`). The failure's text on error.
qv::expected<void, std::string> save(SettingsStore& store);

// Applies `changes` in their order and writes the file once, only when the record changed: the changes
// of one command reach the file together or not at all. A failed write keeps them waiting in memory (in
// force, and tried again by `write_waiting`); a WARN tells of the first failure, an INFO of the write that
// ends the wait. While the file is `unread` nothing is written: the change is in force in memory and kept
// in `waiting`, also when it leaves the record as it is (the file may say otherwise); a WARN tells of the
// first change that waits.
void update(SettingsStore& store, std::span<const Change> changes);
void update(SettingsStore& store, const Change& change);

// For a store whose file is `unread`: reads it again, as `load` reads it. Read, what it holds with every
// change made since laid over it becomes the record; found gone, or malformed and moved aside, the
// defaults with those changes laid over them. Either way the store is no longer `unread`, and the record
// is left for `write_waiting` to write (so that a command's own change goes with it in one write). Still
// unreadable, or malformed and still not moved aside: nothing changes, and the next call tries again. True
// when the record in memory changed. The owner calls it before it looks at the record for a change it is
// about to make.
bool read_again(SettingsStore& store);

// Writes the record when the file, read, is behind it (read again, or a write failed); nothing otherwise.
// A failure that leaves no change of the user's waiting (the record as read, still in the file) is told
// and not tried again; one that left no file at the name (what stood there could not be put back) leaves
// the whole record waiting.
void write_waiting(SettingsStore& store);

// Changes wait to be written: the file is `unread`, or their write failed.
bool changes_wait(const SettingsStore& store);

// The owner's last call before it ends: `read_again` and `write_waiting`, and when changes that waited
// still are not written (the file still unread, or the write failed) a WARN names each of them, for they
// are lost. Only what the next start will not read is named, what the record differs in from: the file
// there (the defaults when it is malformed or not the service's own, for the start puts it aside); with no
// file at the name, the newest record left beside it, which the next start takes back (when it lacks
// nothing the WARN says where it stays), else the defaults. When it differs in nothing, nothing is lost.
void read_at_exit(SettingsStore& store);

}  // namespace qv::settings
