// holdfile.exe PATH: holds the file PATH open as an editor does (read access,
// others may read it but neither write nor delete nor replace it), prints
// "held" and keeps it until its standard input ends. Built for Windows only;
// the end-to-end tests run it under Wine to meet a sharing violation.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: holdfile PATH\n", stderr);
    return 2;
  }
  HANDLE h =
      CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "holdfile: open failed, error %lu\n", GetLastError());
    return 1;
  }
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char buf[64];
  DWORD got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {}
  CloseHandle(h);
  return 0;
}
