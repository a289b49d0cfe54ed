// qv-pipe: sends request lines to the service's control pipe and prints each reply line.
//
//   qv-pipe '{"cmd":"status"}' '{"cmd":"hello"}'   one reply line per request, in order
//   qv-pipe --subscribe [--lines N]                 the status stream (N lines, or until the pipe closes)
//   qv-pipe --pipe \\.\pipe\other ...               another pipe name
//   qv-pipe --leave '{"cmd":"doctor"}' ...          clients that go: one connection per request, each
//                                                   written, then all closed at once, no reply read
//   qv-pipe --hold [--fill B] [--half TEXT] [REQUEST...]
//                                                   a client that stays and reads nothing: the requests
//                                                   written (and, after them, a reply waited for until it
//                                                   begins to arrive), then B filler bytes (blanks), then
//                                                   TEXT without a line feed; prints "held" and keeps the
//                                                   pipe until stdin closes
//
// Exits 0 when every reply came, 1 when the pipe cannot be opened or closes early, 2 on a usage error.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

HANDLE open_pipe(const std::wstring& name) {
  // Administrators run this: a program that took the pipe's name first may learn who connected, but
  // never act as them (identification level, not impersonation).
  constexpr DWORD kIdentifyOnly = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 50; ++attempt) {
    HANDLE h =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kIdentifyOnly, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    error = GetLastError();
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(name.c_str(), 5000);
    } else if (error == ERROR_FILE_NOT_FOUND) {
      Sleep(100);  // the service may be starting
    } else {
      std::fprintf(stderr, "qv-pipe: can't open the pipe: error %lu\n", error);
      return INVALID_HANDLE_VALUE;
    }
  }
  // The last attempt tells why: a pipe found busy exists, other clients kept taking its free instance.
  std::fprintf(stderr, "qv-pipe: can't open the pipe: %s\n",
               error == ERROR_PIPE_BUSY ? "every instance stayed busy" : "it does not exist");
  return INVALID_HANDLE_VALUE;
}

bool write_line(HANDLE h, const std::string& line) {
  const std::string bytes = line + "\n";
  DWORD written = 0;
  return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
}

// Reads up to and including the next "\n"; false when the pipe closed first.
bool read_line(HANDLE h, std::string& pending, std::string& line) {
  for (;;) {
    const auto lf = pending.find('\n');
    if (lf != std::string::npos) {
      line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      return true;
    }
    // As much as the pipe's buffer holds: a long reply (a history day) then takes few reads.
    static char buf[1 << 16];
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr) || got == 0) return false;
    pending.append(buf, got);
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: qv-pipe [--pipe NAME] ([--leave] REQUEST... | --subscribe [--lines N] | --hold [--fill B] "
               "[--half TEXT] [REQUEST...])\n");
  return 2;
}

// One connection per request, each written; then all are closed at once without a reply read.
int leave(const std::wstring& name, const std::vector<std::string>& requests) {
  std::vector<HANDLE> open;
  int rc = 0;
  for (const auto& request : requests) {
    HANDLE h = open_pipe(name);
    if (h == INVALID_HANDLE_VALUE || !write_line(h, request)) {
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      rc = 1;
      break;
    }
    open.push_back(h);
  }
  for (HANDLE h : open) CloseHandle(h);
  return rc;
}

// Writes the requests and the half line, then keeps the connection, reading nothing, until stdin closes.
int hold(const std::wstring& name, const std::vector<std::string>& requests, long long fill, const std::string& half) {
  HANDLE h = open_pipe(name);
  if (h == INVALID_HANDLE_VALUE) return 1;
  bool ok = true;
  for (const auto& request : requests) ok = ok && write_line(h, request);
  // A reply begun: the service is now writing to a client that does not read.
  for (int waited = 0; ok && !requests.empty(); waited += 10) {
    DWORD available = 0;
    ok = PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) != 0 && waited < 30000;
    if (available > 0) break;
    Sleep(10);
  }
  const std::string blanks(1 << 16, ' ');
  for (DWORD n = 0; ok && fill > 0; fill -= n) {
    const auto size = static_cast<DWORD>(std::min<long long>(fill, static_cast<long long>(blanks.size())));
    ok = WriteFile(h, blanks.data(), size, &n, nullptr) != 0 && n > 0;
  }
  DWORD n = 0;
  if (ok && !half.empty()) ok = WriteFile(h, half.data(), static_cast<DWORD>(half.size()), &n, nullptr) != 0;
  if (!ok) {
    std::fprintf(stderr, "qv-pipe: the pipe closed before the client was held\n");
    CloseHandle(h);
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  CloseHandle(h);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring name = L"\\\\.\\pipe\\quorvanta-control";
  bool subscribe = false;
  bool leaving = false;
  bool holding = false;
  long long fill = 0;
  std::string half;
  long lines = -1;
  std::vector<std::string> requests;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--pipe" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == L"--subscribe") {
      subscribe = true;
    } else if (arg == L"--leave") {
      leaving = true;
    } else if (arg == L"--hold") {
      holding = true;
    } else if (arg == L"--fill" && i + 1 < argc) {
      fill = std::wcstoll(argv[++i], nullptr, 10);
    } else if (arg == L"--half" && i + 1 < argc) {
      half = utf8(argv[++i]);
    } else if (arg == L"--lines" && i + 1 < argc) {
      lines = std::wcstol(argv[++i], nullptr, 10);
    } else if (!arg.empty() && arg.rfind(L"--", 0) == 0) {
      return usage();
    } else {
      requests.push_back(utf8(argv[i]));
    }
  }
  if (holding) return subscribe || leaving ? usage() : hold(name, requests, fill, half);
  if (!half.empty() || fill != 0 || subscribe == !requests.empty() || (subscribe && leaving)) return usage();
  if (leaving) return leave(name, requests);

  HANDLE h = open_pipe(name);
  if (h == INVALID_HANDLE_VALUE) return 1;
  std::string pending;
  std::string line;
  int rc = 0;
  if (subscribe) {
    if (!write_line(h, R"({"cmd":"subscribe"})")) rc = 1;
    for (long n = 0; rc == 0 && (lines < 0 || n < lines); ++n) {
      if (!read_line(h, pending, line)) {
        if (lines >= 0) rc = 1;
        break;
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  } else {
    for (const auto& request : requests) {
      if (!write_line(h, request) || !read_line(h, pending, line)) {
        std::fprintf(stderr, "qv-pipe: the pipe closed before the reply\n");
        rc = 1;
        break;
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  CloseHandle(h);
  return rc;
}
