// The splash window: the program's bitmap with a line of text, shown while the run starts.
#include "installer/bootstrapper/ui/splash.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "platform/resource/resource_file.h"
#include "platform/system/error_codes.h"
#include "platform/system/folders.h"
#include "platform/system/gui.h"

namespace gui = platform::system::gui;
namespace res = platform::resource;

namespace {

// A process-wide switch that every Show reads. It is atomic so it can be set from any thread.
std::atomic<bool> gShowWithoutDisplay{false};

// Bitmap 130 of the running program (a DIB without its file header); 1x1 when there is none.
QImage loadProgramBitmap() {
  auto dib = res::loadResource(platform::system::programPath(), res::kTypeBitmap, res::resourceName(130));
  // At least 40 bytes, so the header fields read below exist.
  if (dib && dib->size() >= 40) {
    // The DIB's own header size, little-endian, in its first four bytes.
    const uint32_t headerSize =
        (*dib)[0] | ((*dib)[1] << 8) | ((*dib)[2] << 16) | (uint32_t((*dib)[3]) << 24);
    const uint16_t bits = uint16_t((*dib)[14] | ((*dib)[15] << 8));
    // Palette bytes for 8 bits a pixel or fewer: 2^bits entries of four bytes each. With a 40-byte
    // header at 8 bits, that is 256*4 = 1024, and the offset is 14+40+1024 = 1078.
    const uint32_t colors = bits <= 8 ? (1u << bits) * 4 : 0;
    const uint32_t offset = 14 + headerSize + colors;
    const uint32_t size = uint32_t(dib->size()) + 14;
    QByteArray bmp("BM", 2);
    // After "BM" come the file size, a reserved word and the pixel offset, four bytes each and
    // little-endian: 14 bytes in all, the file header the DIB lacks.
    for (uint32_t v : {size, 0u, offset})
      for (int i = 0; i < 4; ++i) bmp.append(char(v >> (8 * i)));
    bmp.resize(14);
    bmp.append(reinterpret_cast<const char*>(dib->data()), qsizetype(dib->size()));
    QImage image;
    if (image.loadFromData(bmp, "BMP")) return image;
  }
  // A missing resource, or one that fails to decode, gives a white 1x1 image. Its text area is
  // empty, so only that pixel is drawn.
  QImage placeholder(1, 1, QImage::Format_RGB32);
  placeholder.fill(Qt::white);
  return placeholder;
}

// The text area: 8 pixels in from the sides, the lowest 30 pixels above a 3-pixel margin.
QRect textRect(int w, int h) {
  // QRect's two-point form includes both corners, hence the -1s. For 400x300 the area runs 8..391
  // by 267..296, which is 384 by 30 pixels.
  return QRect(QPoint(8, h - 33), QPoint(w - 8 - 1, h - 3 - 1));
}

}  // namespace

// Shared by CSplash and its window. The mutex guards text, bitmap, window and shownAt; it is
// mutable so that the const paint can lock it.
struct CSplash::State {
  mutable std::mutex mutex;
  std::string text;
  QImage bitmap;
  QWidget* window = nullptr;  // owned by the GUI thread
  std::chrono::steady_clock::time_point shownAt;

  void paint(QPainter& p) const {
    std::lock_guard<std::mutex> lock(mutex);
    const int w = bitmap.width(), h = bitmap.height();
    p.drawImage(0, 0, bitmap);
    QFont font("Tahoma");
    font.setPointSizeF(5.0);
    p.setFont(font);
    p.setPen(QColor(100, 100, 100));
    const QRect r = textRect(w, h);
    // The bitmap is drawn even when the area is empty. Text is clipped to the area so wrapped
    // lines cannot spill over the picture.
    if (r.width() <= 0 || r.height() <= 0) return;
    p.setClipRect(r);
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, QString::fromStdString(text));
  }
};

namespace {

class SplashWindow : public QWidget {
 public:
  explicit SplashWindow(std::shared_ptr<CSplash::State> state)
      : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
        state_(std::move(state)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("Korvane Setup"));
    setCursor(Qt::BusyCursor);
    const QSize size = state_->bitmap.size();
    setFixedSize(size);
    // Centred in the primary screen's available area. Without a screen, the area is the bitmap's
    // own size at the origin, which puts the window at or near the top-left corner.
    QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                  : QRect(0, 0, size.width(), size.height());
    move(area.center() - QPoint(size.width() / 2, size.height() / 2));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    state_->paint(p);
  }

 private:
  std::shared_ptr<CSplash::State> state_;
};

}  // namespace

void CSplash::SetShowWithoutDisplay(bool show) {
  gShowWithoutDisplay = show;
}

CSplash::CSplash(bool silent, void* parentWindow, void* instance)
    : state_(std::make_shared<State>()), silent_(silent), parentWindow_(parentWindow), instance_(instance) {
  state_->bitmap = loadProgramBitmap();
}

// Close may sleep until the minimum display time has passed.
CSplash::~CSplash() {
  try {
    Close();
  } catch (...) {
    // Closing cannot fail in a way anyone could act on here.
  }
}

bool CSplash::IsShown() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->window != nullptr;
}

std::string CSplash::GetText() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->text;
}

const QImage& CSplash::GetBitmap() const {
  return state_->bitmap;
}

void CSplash::SetBitmap(const QImage& bitmap) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->bitmap = bitmap;
}

// Paints onto a white image with the same routine the window uses, whether or not a window exists.
QImage CSplash::Render() const {
  QImage image(state_->bitmap.size(), QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  state_->paint(p);
  return image;
}

void CSplash::Show() {
  // Nothing happens when the run is silent, the window is already shown, or there is no
  // QApplication. On a headless display the window appears only when the switch is set.
  if (silent_ || IsShown() || !qApp) return;
  if (gui::isHeadless() && !gShowWithoutDisplay) return;
  auto state = state_;
  std::future<void> ready = gui::postToGuiThread([state] {
    auto* w = new SplashWindow(state);
    w->show();
    w->raise();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->window = w;
  });
  // A GUI thread that has not run the task within kReadyTimeout raises kErrUnknown with the
  // system's last error.
  if (ready.wait_for(kReadyTimeout) != std::future_status::ready)
    throw CFatalException(kErrUnknown, platform::system::lastError());
  // get rethrows anything the task threw.
  ready.get();
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The minimum display time counts from here, after the window exists.
  state_->shownAt = std::chrono::steady_clock::now();
}

void CSplash::SetText(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Stored even when nothing is shown, so a later Show paints it.
    state_->text = text;
  }
  if (!IsShown()) return;
  auto state = state_;
  // The repaint is queued without waiting for it.
  gui::postToGuiThread([state] {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->window) state->window->update();
  });
}

void CSplash::Close() {
  std::chrono::steady_clock::time_point shownAt;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A splash that was never shown has nothing to wait for.
    if (!state_->window) return;
    shownAt = state_->shownAt;
  }
  // For example, shown at t and closed at t+1s, this sleeps 2s. Closed after t+3s, it returns at
  // once.
  std::this_thread::sleep_until(shownAt + kMinimumDisplay);
  auto state = state_;
  std::future<void> done = gui::postToGuiThread([state] {
    QWidget* w;
    {
      // Taking and clearing the pointer under the lock makes IsShown false at once. close and
      // delete run after the lock is released, because the window's paint takes the same mutex.
      std::lock_guard<std::mutex> lock(state->mutex);
      w = state->window;
      state->window = nullptr;
    }
    if (w) {
      w->close();
      delete w;
    }
  });
  // The window holds the shared state, so a GUI thread that is late cannot reach a freed object.
  done.wait_for(kCloseTimeout);
}
