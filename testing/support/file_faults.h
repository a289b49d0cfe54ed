// Faults of the file system that a test can mount where the platform lets it: a file another program
// holds open sharing nothing (Windows enforces sharing; POSIX has none), and a full disk (POSIX: this
// process may grow no file). Each holds while it lives.
#pragma once

#include <filesystem>
#include <memory>

namespace qv::testing {

// Holds `path` open, sharing nothing with other openers, while it lives: nobody can open, replace, move or
// delete the file meanwhile. The file is made (empty) when it is missing. Windows only.
class HeldFile {
 public:
  static constexpr bool kPossible =
#ifdef _WIN32
      true;
#else
      false;
#endif
  explicit HeldFile(const std::filesystem::path& path);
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

}  // namespace qv::testing
