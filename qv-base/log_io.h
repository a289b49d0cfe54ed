// The few operating-system calls the logger needs, the same on POSIX and Windows: files that a reader can
// open while the writer holds them (on Windows the C runtime cannot share that way), file names as UTF-8,
// and the system's error texts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qv-base/expected.h"

namespace qv::log::io {

struct IoError {
  std::string text;        // the system's error text
  bool not_found = false;  // the file or a folder on its path does not exist
};

// The system's error text for `ec`, trailing white space removed.
std::string error_text(const std::error_code& ec);

// A file opened (and created if missing) for appending, shared for reading, writing and deleting.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  static qv::expected<AppendFile, IoError> open(const std::filesystem::path& path);
  bool is_open() const;
  // Writes all of `bytes` at the end of the file.
  qv::expected<void, IoError> append(std::string_view bytes);

 private:
  void close();
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// A file opened for reading, sharing read, write and delete access with other openers.
class ReadFile {
 public:
  ReadFile() = default;
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  static qv::expected<ReadFile, IoError> open(const std::filesystem::path& path);
  // Bytes read into `buf` (0 at the end of the file).
  qv::expected<std::size_t, IoError> read(char* buf, std::size_t size);

 private:
  void close();
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The path as UTF-8; nothing when it is not valid text (invalid UTF-8 bytes, unpaired UTF-16 surrogates).
std::optional<std::string> path_utf8(const std::filesystem::path& path);
// The path as UTF-8 for messages, invalid parts replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Writes all of `bytes` to the standard error handle, with no newline translation.
void write_standard_error(std::string_view bytes);
// Lets the console show ANSI colour codes where it has to be asked to (Windows); best effort.
void enable_console_colour();

}  // namespace qv::log::io
