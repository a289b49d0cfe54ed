// Rewrites the dialect's \w, \s and \b into PCRE2 syntax.
//
// \b is spelled out as look-arounds. Where the character on one side of it is known to be a word
// character (as in \b[0-9a-f]{32}\b), one look-around is enough; that keeps PCRE2's start-of-match
// optimisations working, which the two-sided form defeats.
#include <algorithm>
#include <vector>

#include "qv-diag/regex.h"

namespace qv::regex {
namespace {

// The dialect's \w: letters, marks, decimal digits and connector punctuation of any script.
constexpr std::string_view kWordItems = R"(\p{L}\p{M}\p{Nd}\p{Pc})";
// The dialect's \s: the White_Space property (PCRE2's \s also takes U+180E).
constexpr std::string_view kSpaceItems =
    R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
constexpr std::string_view kNotAfterWord = R"((?<![\p{L}\p{M}\p{Nd}\p{Pc}]))";
constexpr std::string_view kNotBeforeWord = R"((?![\p{L}\p{M}\p{Nd}\p{Pc}]))";
// A \w character on exactly one side; the edge of the text counts as a non-word side.
constexpr std::string_view kBoundary =
    R"((?:(?<=[\p{L}\p{M}\p{Nd}\p{Pc}])(?![\p{L}\p{M}\p{Nd}\p{Pc}])|(?<![\p{L}\p{M}\p{Nd}\p{Pc}])(?=[\p{L}\p{M}\p{Nd}\p{Pc}])))";

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

enum class Kind {
  kAtom,    // one character, escape or class
  kOpen,    // "(" or "(?:": a group that consumes text
  kAssert,  // "(?=", "(?!", "(?<=", "(?<!"
  kClose,
  kAlt,
  kQuant,     // *, +, ?, {n}, {n,}, {n,m}, possibly lazy or possessive
  kBoundary,  // \b
  kOther,     // anchors, inline flags, verbs and whatever else consumes nothing
};

struct Token {
  Kind kind;
  std::string_view text;
  bool word_only = false;  // an atom that can only match one \w character
  unsigned min = 1;        // a quantifier's least count
};

// Whether a class (from its "[" to its "]") holds only ASCII letters and digits, their ranges, \d and \w.
bool class_word_only(std::string_view cls) {
  std::string_view inner = cls.substr(1, cls.size() - 2);
  if (inner.starts_with('^') || inner.empty()) return false;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '\\') {
      if (i + 1 >= inner.size() || (inner[i + 1] != 'd' && inner[i + 1] != 'w')) return false;
      ++i;
    } else if (c == '-') {
      // Only as a range between two ASCII letters or digits.
      if (i == 0 || i + 1 >= inner.size() || !ascii_alnum(inner[i - 1]) || !ascii_alnum(inner[i + 1])) return false;
    } else if (!ascii_alnum(c)) {
      return false;
    }
  }
  return true;
}

std::size_t class_end(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a "]" right after the opening is a member
  while (j < p.size() && p[j] != ']') {
    if (p[j] == '\\') {
      j += 2;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const std::size_t close = p.find(":]", j + 2);
      j = close == std::string_view::npos ? j + 1 : close + 2;
    } else {
      ++j;
    }
  }
  return std::min(j + 1, p.size());
}

std::vector<Token> tokenize(std::string_view p) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    const std::size_t start = i;
    if (c == '\\' && i + 1 < p.size()) {
      const char d = p[i + 1];
      i += 2;
      if ((d == 'p' || d == 'P' || d == 'x') && i < p.size() && p[i] == '{') {
        const std::size_t close = p.find('}', i);
        i = close == std::string_view::npos ? p.size() : close + 1;
      }
      if (d == 'b') {
        tokens.push_back({Kind::kBoundary, p.substr(start, 2)});
      } else {
        tokens.push_back({Kind::kAtom, p.substr(start, i - start), d == 'd' || d == 'w'});
      }
    } else if (c == '[') {
      i = class_end(p, i);
      const std::string_view cls = p.substr(start, i - start);
      tokens.push_back({Kind::kAtom, cls, cls.size() >= 2 && cls.back() == ']' && class_word_only(cls)});
    } else if (c == '(') {
      if (p.substr(i).starts_with("(*")) {
        // A backtracking verb such as (*SKIP): it consumes nothing.
        const std::size_t close = p.find(')', i);
        i = close == std::string_view::npos ? p.size() : close + 1;
        tokens.push_back({Kind::kOther, p.substr(start, i - start)});
      } else if (p.substr(i).starts_with("(?:")) {
        i += 3;
        tokens.push_back({Kind::kOpen, p.substr(start, 3)});
      } else if (p.substr(i).starts_with("(?=") || p.substr(i).starts_with("(?!")) {
        i += 3;
        tokens.push_back({Kind::kAssert, p.substr(start, 3)});
      } else if (p.substr(i).starts_with("(?<=") || p.substr(i).starts_with("(?<!")) {
        i += 4;
        tokens.push_back({Kind::kAssert, p.substr(start, 4)});
      } else if (p.substr(i).starts_with("(?")) {
        // Inline flags such as (?i) or (?im), or a construct this dialect does not use.
        std::size_t j = i + 2;
        while (j < p.size() && ((p[j] >= 'a' && p[j] <= 'z') || p[j] == '-')) ++j;
        if (j < p.size() && p[j] == ')') {
          i = j + 1;
          tokens.push_back({Kind::kOther, p.substr(start, i - start)});
        } else {
          i += 2;
          tokens.push_back({Kind::kAssert, p.substr(start, 2)});
        }
      } else {
        i += 1;
        tokens.push_back({Kind::kOpen, p.substr(start, 1)});
      }
    } else if (c == ')') {
      i += 1;
      tokens.push_back({Kind::kClose, p.substr(start, 1)});
    } else if (c == '|') {
      i += 1;
      tokens.push_back({Kind::kAlt, p.substr(start, 1)});
    } else if (c == '*' || c == '+' || c == '?' || (c == '{' && i + 1 < p.size() && ascii_digit(p[i + 1]))) {
      unsigned min = c == '+' ? 1 : 0;
      if (c == '{') {
        std::size_t j = i + 1;
        min = 0;
        while (j < p.size() && ascii_digit(p[j])) min = min * 10 + static_cast<unsigned>(p[j++] - '0');
        while (j < p.size() && (ascii_digit(p[j]) || p[j] == ',')) ++j;
        if (j >= p.size() || p[j] != '}') {
          // Not a quantifier: PCRE2 reads the brace as a literal.
          i += 1;
          tokens.push_back({Kind::kAtom, p.substr(start, 1)});
          continue;
        }
        i = j + 1;
      } else {
        i += 1;
      }
      if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
      tokens.push_back({Kind::kQuant, p.substr(start, i - start), false, min});
    } else if (c == '^' || c == '$') {
      i += 1;
      tokens.push_back({Kind::kOther, p.substr(start, 1)});
    } else {
      // One literal character (all of its UTF-8 bytes).
      i += 1;
      while (i < p.size() && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;
      tokens.push_back({Kind::kAtom, p.substr(start, i - start), i - start == 1 && ascii_alnum(c)});
    }
  }
  return tokens;
}

// Whether the token at k is followed by a quantifier that allows zero repetitions.
bool optional_after(const std::vector<Token>& t, std::size_t k) {
  return k < t.size() && t[k].kind == Kind::kQuant && t[k].min == 0;
}

std::size_t matching_close(const std::vector<Token>& t, std::size_t open) {
  int depth = 0;
  for (std::size_t k = open; k < t.size(); ++k) {
    if (t[k].kind == Kind::kOpen || t[k].kind == Kind::kAssert) ++depth;
    if (t[k].kind == Kind::kClose && --depth == 0) return k;
  }
  return t.size();
}

// Whether whatever the tokens from k on match begins with a \w character.
bool starts_with_word(const std::vector<Token>& t, std::size_t k) {
  if (k >= t.size()) return false;
  if (t[k].kind == Kind::kAtom) return t[k].word_only && !optional_after(t, k + 1);
  if (t[k].kind != Kind::kOpen) return false;
  const std::size_t close = matching_close(t, k);
  if (close >= t.size() || optional_after(t, close + 1)) return false;
  // Every alternative of the group must begin with a word character.
  int depth = 0;
  bool at_branch_start = true;
  for (std::size_t j = k + 1; j < close; ++j) {
    if (at_branch_start) {
      if (!starts_with_word(t, j)) return false;
      at_branch_start = false;
    }
    if (t[j].kind == Kind::kOpen || t[j].kind == Kind::kAssert) ++depth;
    if (t[j].kind == Kind::kClose) --depth;
    if (t[j].kind == Kind::kAlt && depth == 0) at_branch_start = true;
  }
  return !at_branch_start;
}

// Whether whatever the tokens before k matched ends with a \w character.
bool ends_with_word(const std::vector<Token>& t, std::size_t k) {
  if (k == 0) return false;
  std::size_t j = k - 1;
  if (t[j].kind == Kind::kQuant) {
    if (t[j].min == 0 || j == 0) return false;
    --j;
  }
  return t[j].kind == Kind::kAtom && t[j].word_only;
}

void append_translated(std::string& out, std::string_view text, bool in_class) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char d = text[i + 1];
      if (d == 'w' || d == 's') {
        if (!in_class) out += '[';
        out += d == 'w' ? kWordItems : kSpaceItems;
        if (!in_class) out += ']';
      } else {
        out += text.substr(i, 2);
      }
      ++i;
    } else {
      out += text[i];
    }
  }
}

}  // namespace

std::string to_engine_syntax(std::string_view pattern) {
  const std::vector<Token> tokens = tokenize(pattern);
  std::string out;
  out.reserve(pattern.size() + 64);
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& token = tokens[k];
    if (token.kind == Kind::kBoundary) {
      if (ends_with_word(tokens, k)) {
        out += kNotBeforeWord;
      } else if (starts_with_word(tokens, k + 1)) {
        out += kNotAfterWord;
      } else {
        out += kBoundary;
      }
    } else if (token.kind == Kind::kAtom && token.text.starts_with('[')) {
      append_translated(out, token.text, true);
    } else if (token.kind == Kind::kAtom) {
      append_translated(out, token.text, false);
    } else {
      out += token.text;
    }
  }
  return out;
}

}  // namespace qv::regex
