// Entry point of the Windows build.
#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  (void)argv;
  if (argc != 2) {
    std::fprintf(stderr, "usage: gavozum CONFIG\n");
    return 1;
  }
  return 0;
}
