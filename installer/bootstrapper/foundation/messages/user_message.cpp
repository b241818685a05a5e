// Messages to the user: a message box where one can be seen, else a line on stderr.
#include "installer/bootstrapper/foundation/messages/user_message.h"

#include <cstdio>
#include <mutex>

#include "installer/bootstrapper/foundation/messages/secret_values.h"

namespace {

// Guards g_handler and g_seen, which SetUserMessageHandler replaces together.
std::mutex g_mutex;
UserMessageHandler g_handler;
std::function<bool()> g_seen;

// Writes "caption: text" as one escaped entry with its line breaks kept, and returns an
// already-ready future holding 1, the OK result.
std::future<int> toStderr(const std::string& text, const std::string& caption) {
  std::fprintf(stderr, "%s\n", EscapeShownText(caption + ": " + text, true).c_str());
  std::fflush(stderr);
  std::promise<int> p;
  p.set_value(1);
  return p.get_future();
}

}  // namespace

std::future<int> ShowUserMessage(const std::string& text, const std::string& caption, UserMessageKind kind) {
  UserMessageHandler h;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The handler is copied under the lock and called after it is released, so a handler that
    // shows another message or installs a new handler does not block on g_mutex.
    h = g_handler;
  }
  return h ? h(text, caption, kind) : toStderr(text, caption);
}

void WriteStderrLine(const std::string& text) {
  std::string line = text;
  // CR and LF become blanks before escaping, so the text always stays on a single stderr line.
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  line = EscapeShownText(line) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void SetUserMessageHandler(UserMessageHandler handler, std::function<bool()> seen) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_handler = std::move(handler);
  g_seen = std::move(seen);
}

bool UserMessagesAreSeen() {
  std::function<bool()> seen;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // No handler means stderr, never seen; a null `seen` means every box can be seen.
    if (!g_handler) return false;
    seen = g_seen;
  }
  return !seen || seen();
}
