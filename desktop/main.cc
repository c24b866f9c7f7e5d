#include <cstdio>

int main() {
  std::fprintf(stderr, "ostravine %s: the desktop shell is not built yet\n", OSTRAVINE_VERSION);
  return 0;
}
