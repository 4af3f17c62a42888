// Prints the process code page and the bytes of its narrow first argument,
// as a program carrying tarnwick's application manifest sees them.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  std::printf("code page %u argument", GetACP());
  for (const char* p = argc > 1 ? argv[1] : ""; *p != '\0'; ++p) {
    std::printf(" %02x", static_cast<unsigned char>(*p));
  }
  std::printf("\n");
  return 0;
}
