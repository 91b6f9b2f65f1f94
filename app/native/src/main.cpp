// Process entry. Until the desktop shell exists this starts logging and reports the version.
#include <cstdio>

int main() {
  std::printf("Corvane %s\n", CORVANE_VERSION);
  return 0;
}
