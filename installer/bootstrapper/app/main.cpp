// The program bootstrapper: Qt owns the main thread; the run itself goes on a worker thread that reaches
// windows through calls queued to the GUI thread.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QLoggingCategory>
#include <QMetaObject>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "installer/bootstrapper/app/startup.h"
#include "installer/bootstrapper/foundation/messages/error_ids.h"
#include "installer/bootstrapper/foundation/messages/user_message.h"
#include "installer/bootstrapper/foundation/system/run_ending.h"
#include "platform/system/gui.h"
#include "platform/system/quiet_sigpipe.h"

namespace {

QLoggingCategory::CategoryFilter g_previousCategoryFilter = nullptr;

// The web engine's start-up report (GL type, sandbox) is for developers, not for the user's terminal; its
// warnings and errors still show.
void categoryFilter(QLoggingCategory* category) {
  if (g_previousCategoryFilter) g_previousCategoryFilter(category);
  if (qstrcmp(category->categoryName(), "qt.webenginecontext") == 0) {
    category->setEnabled(QtDebugMsg, false);
    category->setEnabled(QtInfoMsg, false);
  }
}

// A standard descriptor the program was started without (`<&-`, `>&-`) is opened on /dev/null: else the
// first descriptor the program opens takes its number, and what goes to the standard output lands in that
// file, and the script's reads of its standard input read it.
void openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// SIGPIPE is set aside before anything else runs: Qt prints while its libraries initialise (debug logging,
// before main) and while the application is made (a runtime folder with the wrong rights), and a stderr whose
// reader went away must not end the program before it can give its own status. The program's pre-init
// functions run before the initialisers of the libraries it loads.
void quietSigpipeBeforeLibraries(int, char**, char**) {
  platform::system::quietWriteSignalsInProgram();
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const g_quietSigpipeFirst)(int, char**, char**) = &quietSigpipeBeforeLibraries;

}  // namespace

int main(int argc, char** argv) {
  openMissingStandardDescriptors();
  std::vector<std::string> arguments(argv, argv + argc);

  // The HTML interface's web view shares its GL contexts; Chromium's sandbox cannot start as root.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  g_previousCategoryFilter = QLoggingCategory::installFilter(&categoryFilter);
  if (::geteuid() == 0 && !std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"))
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS",
             "--no-sandbox --disable-gpu --disable-dev-shm-usage --disable-background-networking", 1);
  const std::unique_ptr<QApplication> app = platform::system::gui::startGuiApplication(argv);
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt takes every category of the user's locale; numbers the program writes (list sizes, log lines)
  // keep the one form their formats promise.
  std::setlocale(LC_NUMERIC, "C");

  SetUserMessageHandler(
      [](const std::string& text, const std::string& caption, UserMessageKind kind) {
        using platform::system::gui::MessageIcon;
        MessageIcon icon = kind == UserMessageKind::Error     ? MessageIcon::Error
                           : kind == UserMessageKind::Warning ? MessageIcon::Warning
                                                              : MessageIcon::Information;
        return platform::system::gui::showMessageBox(text, caption, icon);
      },
      [] { return !platform::system::gui::isHeadless(); });

  // SIGINT, SIGTERM and SIGHUP stop a run in progress cleanly (rolled back, output folder removed).
  const bool signalsHandled = HandleTerminationSignals();
  int exitCode = 0;
  std::thread worker;
  if (signalsHandled) {
    try {
      worker = std::thread([&] {
        // Named so that the thread that runs the command can be told apart from Qt's and the signal thread.
        ::pthread_setname_np(::pthread_self(), "bootstrap-run");
        exitCode = BootstrapperMain(arguments);
        QMetaObject::invokeMethod(
            app.get(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
      });
    } catch (const std::system_error&) {
    }
  }
  if (!worker.joinable()) {
    // The process may start no more threads (its limits): the run ends at once with the error that says so,
    // logged and reported on this thread.
    return BootstrapperMain(arguments, kErrThread);
  }
  QApplication::exec();
  worker.join();
  // A run stopped by a signal ends as that signal would have ended it.
  EndByStoppingSignal();
  return exitCode;
}
