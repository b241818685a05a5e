// A library the sample module needs at run time, found beside it through the module's $ORIGIN run path.
#include <cstdio>
#include <string>

extern "C" __attribute__((visibility("default"))) int JournalAppend(const char* path, const char* line) {
  std::FILE* f = std::fopen(path, "a");
  if (!f) return 0;
  std::fprintf(f, "%s\n", line);
  std::fclose(f);
  return 1;
}
