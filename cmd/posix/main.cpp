// Entry point of the Linux build.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc != 2) {
    std::fprintf(stderr, "usage: gavozum CONFIG\n");
    return 1;
  }
  return 0;
}
