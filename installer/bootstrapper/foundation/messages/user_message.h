#pragma once

// Messages for the user: a box on the GUI thread, or stderr.

#include <functional>
#include <future>
#include <string>

// Messages for the user. The program installs a handler that shows a box on the GUI thread; until then, and
// wherever no window can be seen, the text goes to stderr. The future gives the box's result (1 for OK).
enum class UserMessageKind { Error, Warning, Information };

using UserMessageHandler = std::function<std::future<int>(const std::string& text, const std::string& caption,
                                                          UserMessageKind kind)>;

// The text and caption are shown as given: the caller has masked the secret values of the run inside the
// texts it put into them (ShownValue, MaskSecretValues), never the program's own words.
std::future<int> ShowUserMessage(const std::string& text, const std::string& caption, UserMessageKind kind);
// `seen` tells whether the handler's boxes can be seen at all (null: they can).
void SetUserMessageHandler(UserMessageHandler handler, std::function<bool()> seen = nullptr);
// True when a message would appear in a window someone can see: a handler is installed and can show it.
bool UserMessagesAreSeen();
// Writes one line to stderr, its inserted texts masked by the caller as for ShowUserMessage: line breaks made
// blanks, controls escaped (EscapeShownText), a NUL included.
void WriteStderrLine(const std::string& text);
