#pragma once

// The splash window shown while a maintenance command works.

#include <chrono>
#include <memory>
#include <string>

class QImage;

// A small always-on-top picture with a line or two of status text, shown while a maintenance command
// works. The window lives on the GUI thread; the command's thread sets the text and closes it. Once
// shown it stays for a minimum time on the monotonic clock, so a fast command does not just flash it.
// A silent run, or one without a visible display, shows nothing.
class CSplash {
 public:
  static constexpr std::chrono::milliseconds kMinimumDisplay{3000};
  static constexpr std::chrono::milliseconds kReadyTimeout{5000};
  static constexpr std::chrono::milliseconds kCloseTimeout{1000};

  // `parentWindow` and `instance` come from CAppState; the picture is bitmap 130 of the running program.
  CSplash(bool silent, void* parentWindow, void* instance);
  ~CSplash();
  CSplash(const CSplash&) = delete;
  CSplash& operator=(const CSplash&) = delete;

  // Creates the window unless it exists, the run is silent or nothing can be seen. Raises id 1 when the
  // window is not ready within kReadyTimeout.
  void Show();
  // Replaces the status text (UTF-8) and repaints.
  void SetText(const std::string& text);
  // Ends the window after its minimum time on screen.
  void Close();

  bool IsShown() const;
  std::string GetText() const;
  // The picture the window shows (its size is the window's); replaceable before Show.
  const QImage& GetBitmap() const;
  void SetBitmap(const QImage& bitmap);
  // Draws the splash as the window paints it.
  QImage Render() const;

  // Tests run without a visible display; this lets them create the window anyway.
  static void SetShowWithoutDisplay(bool show);

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool silent_;
  void* parentWindow_;
  void* instance_;
};
