// The desktop program. Until its window arrives it only says so.
#include <cstdio>

int main() {
  std::puts("Quillfen: the desktop program arrives with a later release; "
            "the event store and risk engine are built and tested.");
  return 0;
}
