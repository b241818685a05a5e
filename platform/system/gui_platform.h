#pragma once

// Which Qt platform plugin a program starts on. Plain environment work, so that code which only paints
// (the report engine) can make its own application object without linking the widget toolkit.
namespace platform::system::gui {

// Before the QGuiApplication or QApplication is made: with neither DISPLAY nor WAYLAND_DISPLAY (and no
// QT_QPA_PLATFORM of the user's own) select Qt's offscreen platform; with a display, fall back to offscreen
// when it cannot be opened. A QT_QPA_PLATFORM of the user's own gets offscreen as its last fallback.
void selectPlatformForEnvironment();

}  // namespace platform::system::gui
