// Loaded into the installer under test (LD_PRELOAD): while the file named by ROAD_HOLD_WINDOW_UNTIL does not
// exist, the GUI thread is held in the middle of making the installer's window, as a machine too busy to
// start the web engine in time holds it.
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

void holdWhileNoReleaseFile() {
  const char* release = std::getenv("ROAD_HOLD_WINDOW_UNTIL");
  if (!release || !*release) return;
  // Bounded: a test that never releases the hold ends with a window made late, not with a hung program.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  std::error_code ec;
  while (!std::filesystem::exists(release, ec) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

// QWebEngineProfile::setHttpCacheType, which the window's maker calls once its profile is made.
extern "C" void _ZN17QWebEngineProfile16setHttpCacheTypeENS_13HttpCacheTypeE(void* self, int type) {
  using Real = void (*)(void*, int);
  static const Real real = reinterpret_cast<Real>(
      dlsym(RTLD_NEXT, "_ZN17QWebEngineProfile16setHttpCacheTypeENS_13HttpCacheTypeE"));
  holdWhileNoReleaseFile();
  if (real) real(self, type);
}
