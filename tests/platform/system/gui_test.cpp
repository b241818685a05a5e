// The GUI thread model: Qt on the main thread, work on another thread reaching it through queued calls.
#include "platform/system/gui.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <thread>

#include "tests/support/private_env.h"

using namespace platform::system::gui;

namespace {

TEST(Gui, PlatformChoiceWithoutDisplay) {
  // The variable is put back at the end, so later tests run under the platform that main chose.
  std::string saved = std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // With no display variable and no choice of its own, the offscreen platform is chosen.
  selectPlatformForEnvironment();
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "offscreen");
  ::setenv("DISPLAY", ":99", 1);
  ::unsetenv("QT_QPA_PLATFORM");
  selectPlatformForEnvironment();
  // When DISPLAY is set, xcb is tried first and offscreen is kept as the fallback.
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "xcb;offscreen");
  ::setenv("QT_QPA_PLATFORM", "minimal", 1);
  selectPlatformForEnvironment();
  EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), "minimal");
  ::unsetenv("DISPLAY");
  // The user's own list is kept, with a last fallback that cannot fail for want of a display.
  const struct {
    const char* own;
    const char* chosen;
  } cases[] = {{"xcb", "xcb;offscreen"},
               {"wayland;xcb", "wayland;xcb;offscreen"},
               {"xcb;offscreen", "xcb;offscreen"},
               {"offscreen", "offscreen"},
               {"eglfs;minimal", "eglfs;minimal"}};
  // Lists that end in xcb or wayland get offscreen added at the end, while lists that end in
  // offscreen or minimal are left as they are.
  for (const auto& c : cases) {
    ::setenv("QT_QPA_PLATFORM", c.own, 1);
    selectPlatformForEnvironment();
    EXPECT_STREQ(std::getenv("QT_QPA_PLATFORM"), c.chosen) << c.own;
  }
  ::setenv("QT_QPA_PLATFORM", saved.c_str(), 1);
}

TEST(Gui, WorkerReachesTheGuiThreadAndNeverBlocksHeadless) {
  ASSERT_TRUE(qApp);
  EXPECT_TRUE(isGuiThread());
  EXPECT_TRUE(isHeadless());
  bool ranOnGui = false;
  bool workerIsGui = true;
  int boxResult = 0;
  // Running headless, the message box writes "caption: text" to stderr and shows no dialog, so
  // stderr is captured to check it.
  testing::internal::CaptureStderr();
  std::thread worker([&] {
    workerIsGui = isGuiThread();
    // wait() holds the worker back until the posted call has run on the GUI thread.
    postToGuiThread([&] { ranOnGui = isGuiThread(); }).wait();
    boxResult = showMessageBox("the text", "caption", MessageIcon::Error).get();
    // The quit call is queued to the GUI thread, so exec returns only after the worker has done
    // its steps.
    QMetaObject::invokeMethod(
        qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  });
  // This event loop runs the worker's posted calls. Without it, the worker's waits would never
  // end.
  QApplication::exec();
  worker.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(workerIsGui);
  EXPECT_TRUE(ranOnGui);
  EXPECT_EQ(boxResult, kIdOk);
  EXPECT_NE(err.find("caption: the text"), std::string::npos) << err;
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::setUpPrivateEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
