// Sets a named event from another process: named_event_signal NAME DELAY_MS.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/system/named_event.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
  platform::system::NamedEvent event;
  if (!event.open(argv[1])) return 1;
  return event.set() ? 0 : 1;
}
