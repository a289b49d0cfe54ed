// Faults of the file system that a test can mount where the platform lets it: a file another program
// holds open sharing nothing (Windows enforces sharing; POSIX has none), a full disk (POSIX: this process
// may grow no file), and one step of the data folder's writes failing as the system would fail it. Each
// holds while it lives.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "qv-base/data_files.h"

namespace qv::testing {

// Holds `path` open, sharing nothing with other openers, while it lives. Read: nobody can open, replace,
// move or delete the file meanwhile. AttributesOnly, what anyone who may name the file can do: an open
// that takes no part in sharing, so others still open, move and delete it, but Windows replaces no file
// held so. Write: open for writing, sharing writes alone, as a program that writes into a file itself may
// hold it: others may write (append) but not read, move or delete it. The file is made (empty) when it is
// missing. Windows only.
class HeldFile {
 public:
  static constexpr bool kPossible =
#ifdef _WIN32
      true;
#else
      false;
#endif
  enum class Access { Read, AttributesOnly, Write };
  explicit HeldFile(const std::filesystem::path& path, Access access = Access::Read);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  // Whether the file could be held.
  bool held() const;

 private:
  void* handle_ = nullptr;
};

// While it lives, no file of this process may grow (a write fails as on a full disk: "File too large").
// POSIX only: the limit is the process's, so no other thread of the test should need to write meanwhile.
class FullDisk {
 public:
  static constexpr bool kPossible =
#ifdef _WIN32
      false;
#else
      true;
#endif
  FullDisk();
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Runs `body` on a thread of its own that sees a file system of `bytes` (tmpfs, whole pages) at `folder`
// (made when missing), mounted in a mount namespace of that thread's own: nothing else sees it, and it
// goes with the thread. Empty when `body` ran; otherwise why it could not (not root, not Linux). A disk
// that fills up mid-write takes the pages it has room for and refuses the rest, as a real one does.
std::string on_small_disk(const std::filesystem::path& folder, std::size_t bytes, const std::function<void()>& body);

// How a step fails, as the system says it: refused (access denied), held (on Windows a sharing violation,
// on POSIX busy), or a full disk.
enum class Failure { Refused, Held, Full };

// While it lives, `step` of the data folder's writes (data_files::Step) fails with `failure` the `nth` time it
// is taken from now on (counted from 1), or every time with `nth` 0. Several may live at once.
class FailingStep {
 public:
  FailingStep(data_files::Step step, Failure failure, int nth = 0);
  ~FailingStep();
  FailingStep(const FailingStep&) = delete;
  FailingStep& operator=(const FailingStep&) = delete;
  // How often the step was taken while this lived.
  int taken() const;
  struct State;  // what the file layer's hook counts (file_faults.cpp)

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::testing
