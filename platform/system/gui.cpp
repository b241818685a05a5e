#include "platform/system/gui.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <cstdio>
#include <cstdlib>

namespace platform::system::gui {

void selectPlatformForEnvironment() {
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  if (chosen && *chosen) {
    // The user's own choice comes first, but Qt ends the process when none of the listed platforms can
    // start (xcb without a reachable display), so one that always starts goes last.
    const std::string list = std::string(";") + chosen + ";";
    if (list.find(";offscreen;") == std::string::npos && list.find(";minimal;") == std::string::npos) {
      ::setenv("QT_QPA_PLATFORM", (std::string(chosen) + ";offscreen").c_str(), 1);
    }
    return;
  }
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  if (w && *w) {
    ::setenv("QT_QPA_PLATFORM", "wayland;xcb;offscreen", 1);
  } else if (x && *x) {
    ::setenv("QT_QPA_PLATFORM", "xcb;offscreen", 1);
  } else {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
}

bool isHeadless() {
  if (!qApp) return true;
  const QString name = QGuiApplication::platformName();
  return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

bool isGuiThread() {
  return qApp && QThread::currentThread() == qApp->thread();
}

std::future<void> postToGuiThread(std::function<void()> f) {
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> result = promise->get_future();
  auto run = [promise, f = std::move(f)] {
    try {
      f();
      promise->set_value();
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  if (!qApp || isGuiThread()) {
    run();
  } else {
    QMetaObject::invokeMethod(qApp, run, Qt::QueuedConnection);
  }
  return result;
}

std::future<int> showMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
  if (isHeadless()) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    std::promise<int> p;
    p.set_value(kIdOk);
    return p.get_future();
  }
  auto promise = std::make_shared<std::promise<int>>();
  std::future<int> result = promise->get_future();
  postToGuiThread([promise, text, caption, icon] {
    QMessageBox::Icon qicon = icon == MessageIcon::Error     ? QMessageBox::Critical
                              : icon == MessageIcon::Warning ? QMessageBox::Warning
                                                             : QMessageBox::Information;
    QMessageBox box(qicon, QString::fromStdString(caption), QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
    promise->set_value(kIdOk);
  });
  return result;
}

}  // namespace platform::system::gui
