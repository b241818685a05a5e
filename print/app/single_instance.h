#pragma once

// One talvik per user at a time owns the desktop's print windows. A new run asks the earlier instance, over a
// local socket in the user's runtime folder, to close its windows with the given titles; it never looks at
// other programs' windows. The new run then answers such requests itself.

#include <QObject>
#include <functional>
#include <string>
#include <vector>

class QLocalServer;

namespace talvik {

class SingleInstance : public QObject {
 public:
  using CloseHandler = std::function<void(const std::vector<std::string>& titles)>;

  // `socketPath` empty: the default path in the user's runtime folder.
  explicit SingleInstance(std::string socketPath = {});
  ~SingleInstance() override;

  // Asks an earlier instance to close windows with these titles and waits (up to `timeoutMs`) for it to
  // confirm. True when an earlier instance answered.
  bool askEarlierInstanceToClose(const std::vector<std::string>& titles, int timeoutMs = 3000);
  // Starts answering requests of later instances with `handler`.
  bool listen(CloseHandler handler);

  const std::string& socketPath() const { return path_; }
  static std::string defaultSocketPath();

 private:
  std::string path_;
  QLocalServer* server_ = nullptr;
  CloseHandler handler_;
};

}  // namespace talvik
