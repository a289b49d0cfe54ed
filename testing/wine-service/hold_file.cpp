// qv-hold-file: holds files open as another program might, until its standard input ends.
//
//   qv-hold-file [--attributes] PATH...   each opened sharing nothing: for reading, or with --attributes
//                                         for its attributes alone (which anyone who may name it can do)
//
// Prints "held" once every file is open. Exits 1 naming a file it could not open, 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  DWORD access = GENERIC_READ;
  int first = 1;
  if (argc > 1 && std::wcscmp(argv[1], L"--attributes") == 0) {
    access = FILE_READ_ATTRIBUTES;
    first = 2;
  }
  if (first >= argc) {
    std::fputs("usage: qv-hold-file [--attributes] PATH...\n", stderr);
    return 2;
  }
  std::vector<HANDLE> held;
  for (int i = first; i < argc; ++i) {
    const HANDLE h = CreateFileW(argv[i], access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "qv-hold-file: can't open %ls: error %lu\n", argv[i], GetLastError());
      return 1;
    }
    held.push_back(h);
  }
  std::puts("held");
  std::fflush(stdout);
  char buf[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
  }
  for (const HANDLE h : held) CloseHandle(h);
  return 0;
}
