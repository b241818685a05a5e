// Fonts: the free families that stand for the layouts' families, and Qt fonts made from them.
#include "platform/report/fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

#include "platform/report/internal/names.h"
#include "platform/system/gui_platform.h"

namespace platform::report {

using namespace internal;

namespace {

const std::string& cjkFamily() {
  // IPAGothic is TrueType, so its text survives PDF extraction; the Noto CJK collection maps some ideographs
  // to radicals in extracted text and is only the fallback.
  static const std::string family = [] {
    ensureGuiApplication();
    QStringList all = QFontDatabase::families();
    if (all.contains("IPAGothic")) return std::string("IPAGothic");
    return std::string("Noto Sans CJK JP");
  }();
  return family;
}

const std::string& cjkSerifFamily() {
  static const std::string family = [] {
    ensureGuiApplication();
    if (QFontDatabase::families().contains("IPAMincho")) return std::string("IPAMincho");
    return cjkFamily();
  }();
  return family;
}

}  // namespace

void ensureGuiApplication() {
  if (QCoreApplication::instance()) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      throw ReportError(errors::kNoGui, "The report engine needs a QGuiApplication, not a QCoreApplication");
    }
    return;
  }
  // Offscreen without a display, and when the display named cannot be opened: never an abort.
  platform::system::gui::selectPlatformForEnvironment();
  static int argc = 1;
  static char name[] = "report";
  static char* argv[] = {name, nullptr};
  new QGuiApplication(argc, argv);  // lives for the rest of the process, as an application object does
}

std::string substituteFamily(const std::string& name) {
  std::string n = lowerName(name);
  while (!n.empty() && n.back() == ' ') n.pop_back();
  if (n.empty() || n == "arial" || n == "helvetica" || n == "ms sans serif" || n == "microsoft sans serif" ||
      n == "tahoma" || n == "arial narrow" || n == "system") {
    return "Liberation Sans";
  }
  // "Terminal" is the screen print's fixed-pitch face.
  if (n == "courier new" || n == "courier" || n == "lucida console" || n == "terminal")
    return "Liberation Mono";
  if (n == "times new roman" || n == "times" || n == "ms serif") return "Liberation Serif";
  if (n.find("mincho") != std::string::npos || n.find("\xe6\x98\x8e\xe6\x9c\x9d") != std::string::npos) {
    return cjkSerifFamily();  // 明朝
  }
  if (n.find("gothic") != std::string::npos || n.find("meiryo") != std::string::npos ||
      n.find("\xe3\x82\xb4\xe3\x82\xb7\xe3\x83\x83\xe3\x82\xaf") != std::string::npos) {  // ゴシック
    return cjkFamily();
  }
  return name;
}

std::vector<std::string> substitutedFamilies() {
  return {"Arial", "Courier New", "Times New Roman"};
}

QFont toQFont(const Font& font) {
  QFont f;
  f.setFamilies({QString::fromStdString(substituteFamily(font.name)), QString::fromStdString(cjkFamily())});
  f.setPointSizeF(font.size > 0 ? font.size : 8.0);
  f.setBold(font.bold);
  f.setItalic(font.italic);
  f.setUnderline(font.underline);
  // Layout measures without kerning and hinting; painting must use the same advances.
  f.setKerning(false);
  f.setHintingPreference(QFont::PreferNoHinting);
  return f;
}

}  // namespace platform::report
