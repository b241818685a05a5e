// Install sessions: their handles and properties, as custom actions read them.
#include "platform/msi/msi_session.h"

#include <map>
#include <mutex>

#include "platform/text/text.h"

namespace platform::msi {

namespace {

// One session's properties, keyed by the exact UTF-16 name, so lookups are case-sensitive.
struct Session {
  std::map<std::u16string, std::u16string> properties;
};

struct SessionTable {
  std::mutex mutex;
  std::map<MsiHandle, Session> sessions;
  // The handle the next openSession hands out.
  MsiHandle next = 1;
};

SessionTable& table() {
  static SessionTable* t = new SessionTable;  // never destroyed: actions may run during exit
  return *t;
}

// Counts units up to the first zero, so `name` must be terminated.
std::u16string_view terminated(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return {s, n};
}

}  // namespace

MsiHandle openSession() {
  SessionTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  MsiHandle h = t.next++;
  // After handle 0xFFFFFFFF the counter wraps to 0 and is moved on to 1, so 0 is never handed out.
  if (t.next == 0) t.next = 1;
  // operator[] inserts an empty Session under the new handle.
  t.sessions[h];
  return h;
}

bool closeSession(MsiHandle session) {
  SessionTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.sessions.erase(session) == 1;
}

bool setProperty(MsiHandle session, std::u16string_view name, std::u16string_view value) {
  SessionTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.sessions.find(session);
  if (it == t.sessions.end()) return false;
  it->second.properties[std::u16string(name)] = std::u16string(value);
  return true;
}

bool setPropertyUtf8(MsiHandle session, std::string_view name, std::string_view value) {
  return setProperty(session, text::utf8ToUtf16(name), text::utf8ToUtf16(value));
}

}  // namespace platform::msi

using namespace platform::msi;

extern "C" uint32_t MsiGetPropertyW(uint32_t install, const char16_t* name, char16_t* value,
                                    uint32_t* valueLength) {
  if (!name || !valueLength) return kMsiErrorInvalidParameter;
  // Stays empty when the property is not set, so an unset property reads as empty.
  std::u16string found;
  {
    // The value is copied under the lock, and the caller's buffer is written only after the lock
    // is released.
    SessionTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.sessions.find(install);
    if (it == t.sessions.end()) return kMsiErrorInvalidHandle;
    auto p = it->second.properties.find(std::u16string(terminated(name)));
    if (p != it->second.properties.end()) found = p->second;
  }
  const uint32_t capacity = *valueLength;
  const auto length = static_cast<uint32_t>(found.size());
  *valueLength = length;
  if (length == 0) {
    if (value && capacity > 0) value[0] = 0;
    return 0;
  }
  // Example: value "abc" (length 3) with capacity 3 needs 4 units, so "ab" and a terminator are
  // stored, 3 is returned in `valueLength`, and the call returns 234.
  if (!value || capacity <= length) {
    // As much as fits, terminated, so a caller that ignores the result still reads a string.
    if (value && capacity > 0) {
      found.copy(value, capacity - 1);
      value[capacity - 1] = 0;
    }
    return kMsiErrorMoreData;
  }
  // Here capacity > length, so value[length] lies inside the buffer.
  found.copy(value, length);
  value[length] = 0;
  return 0;
}
