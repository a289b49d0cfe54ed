// qv-probe redact: shows what a diagnostics bundle would keep of a text.
//
//   qv-probe redact [--user NAME] [--cut] [COMPUTER-NAME...] < text
//
// Reads the whole of standard input and writes it redacted line by line with the bundle's own line
// function: each computer name is replaced by "computer", the user name as the bundle's requester, and the
// profile path comes from USERPROFILE; lines longer than 2000 characters are cut after redaction, as in
// the bundle, and lines longer than 16,000 characters are cut before it. With --cut every line counts as
// one whose end the log reader cut off (as it does past 8,192 bytes), so any cut can be tried.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "qv-diag/bundle.h"
#include "qv-diag/redact.h"
#include "testing/qv-probe/commands.h"

namespace {

int redact_usage() {
  std::fputs("usage: qv-probe redact [--user NAME] [--cut] [COMPUTER-NAME...] < text\n", stderr);
  return 2;
}

}  // namespace

int qv::probe::redact(int argc, char** argv) {
  qv::redact::RedactionNames names;
  std::optional<std::string> user;
  bool cut = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--user") {
      if (i + 1 >= argc) return redact_usage();
      user = argv[++i];
    } else if (arg == "--cut") {
      cut = true;
    } else if (arg.starts_with("--")) {
      return redact_usage();
    } else {
      names[std::string(arg)] = "computer";
    }
  }
#ifdef _WIN32
  // Bytes in, bytes out: no line-end translation.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const std::optional<std::string_view> user_view = user ? std::optional<std::string_view>(*user) : std::nullopt;
  const qv::redact::NameStarts starts(names, user_view);  // once, as for a bundle's lines
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (end == std::string::npos && line.empty()) break;  // nothing after the last line feed
    out += qv::bundle::redact_line(line, names, user_view, starts, cut);
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
