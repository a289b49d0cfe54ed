#include "qv-diag/regex.h"

#include <pcre2.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "qv-base/text.h"

namespace qv::regex {
namespace {

constexpr std::string_view kMeta = "#$()*+.?[\\]^{|}";

Error error_from(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  std::string text = n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n))
                           : "regular expression error " + std::to_string(code);
  return Error{code, std::move(text)};
}

// PCRE2 keeps its backtracking frames in the match data and grows them as a search needs. Match data is
// kept for the next set of searches: getting the frames of a long text from the system anew for every
// set (and handing them back) cost more than the searches, and more per character the longer the text.
// (Not a thread_local: in the MinGW build a thread_local destructor crashed at thread exit under Wine.)
class MatchDataPool {
 public:
  MatchDataPool() = default;
  MatchDataPool(const MatchDataPool&) = delete;
  MatchDataPool& operator=(const MatchDataPool&) = delete;
  ~MatchDataPool() {
    for (pcre2_match_data* data : kept_) pcre2_match_data_free(data);
  }

  // Kept match data with room for `pairs`, the one given back last (its frames have grown most), or new.
  pcre2_match_data* take(std::uint32_t pairs) {
    {
      const std::lock_guard lock(mutex_);
      if (!kept_.empty() && pcre2_get_ovector_count(kept_.back()) >= pairs) {
        pcre2_match_data* data = kept_.back();
        kept_.pop_back();
        return data;
      }
    }
    return pcre2_match_data_create(std::max(pairs, kPairs), nullptr);
  }

  void give_back(pcre2_match_data* data) {
    const std::lock_guard lock(mutex_);
    if (kept_.size() < kKept) {
      kept_.push_back(data);
    } else {
      pcre2_match_data_free(data);
    }
  }

 private:
  static constexpr std::uint32_t kPairs = 8;  // more than any pattern here has groups
  // Bundles are built one at a time; a search set nested in another's (a replacement that searches its
  // match) needs a second.
  static constexpr std::size_t kKept = 4;
  std::mutex mutex_;
  std::vector<pcre2_match_data*> kept_;
};

MatchDataPool& match_data_pool() {
  static MatchDataPool pool;
  return pool;
}

}  // namespace

std::string escape(std::string_view text) {
  if (text.find_first_of(kMeta) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      if (kMeta.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

void Regex::CodeFree::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

qv::expected<Regex, Error> Regex::compile(std::string_view pattern) {
  const std::string engine = to_engine_syntax(pattern);
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) return qv::unexpected(Error{PCRE2_ERROR_NOMEMORY, "out of memory"});
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int code = 0;
  PCRE2_SIZE offset = 0;
  // DOLLAR_ENDONLY: without the m flag "$" matches only at the very end, not before a final line feed.
  // ALT_CIRCUMFLEX: with the m flag "^" also matches after a line feed that ends the text.
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(engine.data()), engine.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX, &code, &offset, context);
  pcre2_compile_context_free(context);
  if (compiled == nullptr) return qv::unexpected(error_from(code));
  return Regex(compiled);
}

std::uint32_t Regex::capture_count() const {
  std::uint32_t n = 0;
  pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &n);
  return n;
}

Matches::Matches(const Regex& re, std::string_view text, std::uint32_t match_limit) : re_(re), text_(text) {
  pairs_ = re_.capture_count() + 1;
  data_ = match_data_pool().take(pairs_);
  context_ = pcre2_match_context_create(nullptr);
  if (data_ == nullptr || context_ == nullptr) {
    failed_ = Error{PCRE2_ERROR_NOMEMORY, "out of memory"};
    return;
  }
  pcre2_set_match_limit(context_, match_limit);
  // The text is checked once here, so the searches can skip PCRE2's own check of the whole text.
  if (!text::is_valid_utf8(text_)) failed_ = error_from(PCRE2_ERROR_UTF8_ERR1);
}

Matches::~Matches() {
  pcre2_match_context_free(context_);
  if (data_ != nullptr) match_data_pool().give_back(data_);
}

qv::expected<bool, Error> Matches::next() {
  if (failed_) return qv::unexpected(*failed_);
  if (done_) return false;
  const int rc = pcre2_match(re_.code_.get(), reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(), next_start_,
                             PCRE2_NO_UTF_CHECK, data_, context_);
  if (rc == PCRE2_ERROR_NOMATCH) {
    done_ = true;
    return false;
  }
  if (rc < 0) {
    failed_ = error_from(rc);
    return qv::unexpected(*failed_);
  }
  const Span m = match();
  if (m.end > m.start) {
    next_start_ = m.end;
  } else if (m.end >= text_.size()) {
    // An empty match at the end: nothing can follow it.
    done_ = true;
  } else {
    // An empty match: the next search starts one character further on.
    next_start_ = text_.size() - text::skip_scalars(text_.substr(m.end), 1).size();
  }
  return true;
}

void Matches::skip_to(std::size_t pos) {
  if (pos > next_start_) next_start_ = pos;
}

void Matches::resume_at(std::size_t pos) { next_start_ = pos; }

std::optional<Span> Matches::group(std::size_t index) const {
  // The match data may hold more pairs than this pattern has groups; those are another search's.
  if (index >= pairs_) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
  if (ov[2 * index] == PCRE2_UNSET) return std::nullopt;
  return Span{ov[2 * index], ov[2 * index + 1]};
}

}  // namespace qv::regex
