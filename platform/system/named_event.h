#pragma once

// A named event shared by the processes of one user.

#include <cstdint>
#include <functional>
#include <string>

// A named event with automatic reset, shared by the processes of one user: a POSIX named semaphore whose
// name is built from the caller's text (encoded, so no text can name a path) and this user's id.
namespace platform::system {

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Opens the event of that name, creating it unsignalled (mode 0600) when nobody has; false with the last
  // error set when it can be neither opened nor created.
  bool open(const std::string& name);
  void close();
  bool isOpen() const { return handle_ != nullptr; }

  // Signals the event; an event that is set already stays set once.
  bool set();
  // Waits until the event is set and resets it; false when `milliseconds` passed first. A negative time-out
  // waits for ever, 0 only tests. With `stopRequested`, it is asked every few tens of milliseconds, and the
  // wait gives up (false) once it answers true.
  bool wait(int64_t milliseconds, const std::function<bool()>& stopRequested = nullptr);

  // The semaphore's name for an event name: "/kvevt.<uid>." and the name's bytes in hex (a long name is cut
  // and completed by a hash of the whole).
  static std::string semaphoreName(const std::string& name);

 private:
  void* handle_ = nullptr;
};

}  // namespace platform::system
