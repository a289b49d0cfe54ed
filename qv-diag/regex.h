// Regular expressions for the redactor, on PCRE2.
//
// Patterns are written in one fixed dialect: UTF-8 text, Unicode-aware \d \w \s \b, "$" at the very end
// of the text unless the m flag is set, line feed as the only line end, leftmost-first alternation. The
// dialect's \w (letters, marks, decimal digits, connector punctuation), \s (the White_Space property) and
// \b differ from PCRE2's own classes, so they are rewritten before PCRE2 compiles the pattern.
//
// Every search runs under a match limit (PCRE2 counts its internal backtracking steps from each start
// position); a search that exceeds it fails with an error instead of running on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/expected.h"

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;

namespace qv::regex {

inline constexpr std::uint32_t kMatchLimit = 1'000'000;

struct Error {
  int code = 0;
  std::string message;
  const std::string& display() const { return message; }
};

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The pattern in PCRE2's own syntax: the dialect's \w, \s and \b spelled out.
std::string to_engine_syntax(std::string_view pattern);

// A pattern text that matches `text` literally. Text without any of # $ ( ) * + . ? [ \ ] ^ { | } is
// returned unchanged; otherwise those get a reverse solidus and tab, line feed and carriage return are
// written as \t, \n and \r.
std::string escape(std::string_view text);

class Regex {
 public:
  static qv::expected<Regex, Error> compile(std::string_view pattern);

  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;
  ~Regex() = default;

  // Number of capturing groups, not counting group 0.
  std::uint32_t capture_count() const;

 private:
  struct CodeFree {
    void operator()(pcre2_real_code_8* code) const;
  };
  friend class Matches;
  explicit Regex(pcre2_real_code_8* code) : code_(code) {}
  std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
};

// The successive non-overlapping matches of a pattern in a text, from its start. Lookarounds and the
// anchors see the whole text, not only the part after the previous match.
class Matches {
 public:
  Matches(const Regex& re, std::string_view text, std::uint32_t match_limit = kMatchLimit);
  Matches(const Matches&) = delete;
  Matches& operator=(const Matches&) = delete;
  ~Matches();

  // True with the next match in place, false at the end, or the engine's error (a text that is not
  // UTF-8 is one). After false or an error every further call returns the same.
  qv::expected<bool, Error> next();

  // The next search starts at `pos` (a character boundary) instead, when that is further on.
  void skip_to(std::size_t pos);
  // The next search starts at `pos` (a character boundary), also where that is before the end of the
  // current match.
  void resume_at(std::size_t pos);

  // Group 0 (the whole match) or a numbered group of the current match; none when it took no part.
  std::optional<Span> group(std::size_t index) const;
  Span match() const { return *group(0); }

 private:
  const Regex& re_;
  std::string_view text_;
  pcre2_real_match_data_8* data_ = nullptr;
  pcre2_real_match_context_8* context_ = nullptr;
  std::uint32_t pairs_ = 0;  // group 0 and the pattern's groups
  std::size_t next_start_ = 0;
  bool done_ = false;
  std::optional<Error> failed_;
};

}  // namespace qv::regex
