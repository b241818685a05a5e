// The program bootstrapper: Qt owns the main thread; the run itself goes on a worker thread that reaches
// windows through calls queued to the GUI thread.
#include <QApplication>
#include <QMetaObject>
#include <thread>

#include "gui.h"
#include "startup.h"
#include "user_message.h"

int main(int argc, char** argv) {
  // Our own arguments, before Qt takes out the ones it knows.
  std::vector<std::string> arguments(argv, argv + argc);

  platform::system::gui::selectPlatformForEnvironment();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  SetUserMessageHandler([](const std::string& text, const std::string& caption, UserMessageKind kind) {
    using platform::system::gui::MessageIcon;
    MessageIcon icon = kind == UserMessageKind::Error     ? MessageIcon::Error
                       : kind == UserMessageKind::Warning ? MessageIcon::Warning
                                                          : MessageIcon::Information;
    return platform::system::gui::showMessageBox(text, caption, icon);
  });

  int exitCode = 0;
  std::thread worker([&] {
    exitCode = BootstrapperMain(arguments);
    QMetaObject::invokeMethod(
        &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  QApplication::exec();
  worker.join();
  return exitCode;
}
