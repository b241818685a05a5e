// The program's one run state, made once and asked for by the rest.
#include "installer/bootstrapper/foundation/run/app_state.h"

#include <new>
#include <thread>

namespace {
CAppState* g_instance = nullptr;
std::atomic<int> g_spin{0};
}  // namespace

CAppState* CAppState::CreateInstance() {
  if (!g_instance) g_instance = new (std::nothrow) CAppState();
  return g_instance;
}

CAppState* CAppState::GetInstance() {
  int expected = 0;
  while (!g_spin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
    expected = 0;
    std::this_thread::yield();
  }
  CAppState* s = CreateInstance();
  g_spin.store(0, std::memory_order_release);
  return s;
}
