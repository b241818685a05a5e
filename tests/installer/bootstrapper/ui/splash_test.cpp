#include "installer/bootstrapper/ui/splash.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// One QApplication on the test's main thread, as the program has one on its main thread.
struct QtEnvironment : ::testing::Environment {
  int argc = 1;
  char arg0[8] = "splash";
  char* argv[2] = {arg0, nullptr};
  QApplication* app = nullptr;
  void SetUp() override { app = new QApplication(argc, argv); }
  void TearDown() override { delete app; }
};
const auto* gQt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

TEST(Splash, SilentOrHeadlessShowsNothingAndClosesAtOnce) {
  for (bool silent : {true, false}) {
    CSplash s(silent, nullptr, nullptr);
    s.SetText("Generating list of files...");
    s.Show();  // the offscreen platform counts as no display
    EXPECT_FALSE(s.IsShown());
    const auto t = Clock::now();
    s.Close();
    EXPECT_LT(Clock::now() - t, std::chrono::milliseconds(500));
    EXPECT_EQ(s.GetText(), "Generating list of files...");
  }
}

TEST(Splash, ShippedPlaceholderIsOnePixelAndDrawsNoText) {
  CSplash s(false, nullptr, nullptr);
  EXPECT_EQ(s.GetBitmap().size(), QSize(1, 1));
  s.SetText("text");
  const QImage img = s.Render();
  EXPECT_EQ(img.size(), QSize(1, 1));
  EXPECT_EQ(QColor(img.pixel(0, 0)), QColor(Qt::white));
}

TEST(Splash, LongTextWrapsInsideTheTextRectangle) {
  CSplash s(false, nullptr, nullptr);
  QImage bmp(300, 120, QImage::Format_RGB32);
  bmp.fill(QColor(0, 0, 200));
  s.SetBitmap(bmp);
  s.SetText(std::string("Packing... \n") + std::string(40, 'W') + " " + std::string(40, 'M') + " the end");
  const QImage img = s.Render();
  ASSERT_EQ(img.size(), QSize(300, 120));
  int textRows = 0;
  for (int y = 0; y < 120; ++y) {
    bool textInRow = false;
    for (int x = 0; x < 300; ++x) {
      const bool inRect = x >= 8 && x < 292 && y >= 87 && y < 117;
      const QColor c(img.pixel(x, y));
      if (!inRect) {
        ASSERT_EQ(c, QColor(0, 0, 200)) << x << "," << y;
      }
      if (inRect && c != QColor(0, 0, 200)) textInRow = true;
    }
    textRows += textInRow;
  }
  EXPECT_GT(textRows, 3);
}

// As in the program: the command works on another thread and reaches the window through the GUI thread,
// which keeps running its event loop.
TEST(Splash, CommandThreadShowsAndClosesAfterTheMinimumTime) {
  CSplash::SetShowWithoutDisplay(true);
  std::atomic<bool> done{false};
  bool shownWhileOpen = false, closed = false;
  Clock::duration onScreen{};
  std::thread command([&] {
    CSplash s(false, nullptr, nullptr);
    QImage bmp(120, 60, QImage::Format_RGB32);
    bmp.fill(Qt::gray);
    s.SetBitmap(bmp);
    const auto shown = Clock::now();
    s.Show();
    shownWhileOpen = s.IsShown();
    s.SetText("Extracting package contents...");
    // Longer than the slack allowed below, so a minimum counted from Close instead of Show shows up.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    s.Close();
    onScreen = Clock::now() - shown;
    closed = !s.IsShown();
    s.Close();  // a second close does nothing
    done = true;
  });
  while (!done) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  command.join();
  CSplash::SetShowWithoutDisplay(false);
  EXPECT_TRUE(shownWhileOpen);
  EXPECT_TRUE(closed);
  EXPECT_GE(onScreen, CSplash::kMinimumDisplay);
  EXPECT_LT(onScreen, CSplash::kMinimumDisplay + std::chrono::milliseconds(1500));
}

}  // namespace
