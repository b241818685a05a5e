/*
 * Tests SingleInstance over a socket in a fresh temporary folder: a later instance asks an earlier
 * one to close windows named by title, and the earlier one, listening on a thread with its own
 * event loop, hands the titles to a callback. Every test shares one QCoreApplication made on first
 * use.
 */
#include "print/app/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <mutex>

#include "tests/support/private_env.h"

namespace talvik {
namespace {

// Made on the heap and never deleted, so it outlives every test; argc and argv are static because
// QCoreApplication keeps referring to them.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

TEST(SingleInstance, NoEarlierInstanceAnswersNothing) {
  app();
  testsupport::TempDir dir;
  SingleInstance si(dir / "t.sock");
  // Nothing listens at the fresh socket path, so the ask comes back false.
  EXPECT_FALSE(si.askEarlierInstanceToClose({"Page Setup"}, 200));
}

TEST(SingleInstance, EarlierInstanceClosesTheNamedWindowsAndConfirms) {
  app();
  testsupport::TempDir dir;
  std::string path = dir / "t.sock";
  std::mutex m;
  std::vector<std::string> received;
  std::atomic<bool> listening{false};

  // The earlier instance runs its own event loop on another thread.
  QThread earlier;
  SingleInstance* server = nullptr;
  // Made in the started handler so the server belongs to the earlier thread, and deleted when that
  // thread finishes.
  QObject::connect(&earlier, &QThread::started, [&] {
    server = new SingleInstance(path);
    listening = server->listen([&](const std::vector<std::string>& titles) {
      std::lock_guard<std::mutex> lock(m);
      received = titles;
    });
  });
  QObject::connect(&earlier, &QThread::finished, [&] { delete server; });
  earlier.start();
  while (!listening) QThread::msleep(5);

  SingleInstance later(path);
  EXPECT_TRUE(later.askEarlierInstanceToClose({"Print Preview", "Page Setup", "Print Setup"}));
  {
    std::lock_guard<std::mutex> lock(m);
    // The titles arrive whole and in the order they were sent.
    EXPECT_EQ(received, (std::vector<std::string>{"Print Preview", "Page Setup", "Print Setup"}));
  }
  earlier.quit();
  earlier.wait();
}

TEST(SingleInstance, DefaultSocketIsInThePrivateRuntimeFolder) {
  std::string p = SingleInstance::defaultSocketPath();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.rfind(std::getenv("XDG_RUNTIME_DIR"), 0), 0u);
}

}  // namespace
}  // namespace talvik
