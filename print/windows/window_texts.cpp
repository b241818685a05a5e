// Window captions and fonts in the chosen language.
#include "print/windows/window_texts.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>

#include "platform/text/text.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_text.h"
#include "print/windows/label_language.h"

namespace talvik {

// Each kind of control gets its own text property. A plain widget takes the text as its window
// title only when it is a top-level window, and any other object is left unchanged.
void setCaption(QObject* control, const std::string& text) {
  const QString q = QString::fromStdString(text);
  if (auto* l = qobject_cast<LabelLanguage*>(control)) {
    l->setCaption(text);
  } else if (auto* b = qobject_cast<QAbstractButton*>(control)) {
    b->setText(q);
  } else if (auto* g = qobject_cast<QGroupBox*>(control)) {
    g->setTitle(q);
  } else if (auto* lb = qobject_cast<QLabel*>(control)) {
    lb->setText(q);
  } else if (auto* w = qobject_cast<QWidget*>(control); w && w->isWindow()) {
    w->setWindowTitle(q);
  }
}

// Unlike setCaption, any widget falls back to its window title, top-level or not. A non-widget
// object gives an empty string.
std::string caption(const QObject* control) {
  if (auto* l = qobject_cast<const LabelLanguage*>(control)) return l->Caption();
  if (auto* b = qobject_cast<const QAbstractButton*>(control)) return b->text().toStdString();
  if (auto* g = qobject_cast<const QGroupBox*>(control)) return g->title().toStdString();
  if (auto* lb = qobject_cast<const QLabel*>(control)) return lb->text().toStdString();
  if (auto* w = qobject_cast<const QWidget*>(control)) return w->windowTitle().toStdString();
  return {};
}

void ApplyLexicon(QWidget& window, const std::string& windowTag, const std::vector<TaggedControl>& controls,
                  const LexiconOptions& options) {
  // Empty tags never match, so untagged controls and untagged lexicon rows are skipped. With
  // upperCase the comparison ignores ASCII case: "cmdPrint" matches "CMDPRINT".
  auto same = [&](const std::string& tag, const std::string& key) {
    if (tag.empty() || key.empty()) return false;
    return options.upperCase ? platform::text::asciiUpper(tag) == platform::text::asciiUpper(key)
                             : tag == key;
  };
  // Every lexicon row is tried against the window tag and every control, so when several rows
  // match the last one read wins. An exception is swallowed and the captions set so far are kept.
  try {
    for (Records rs = fileProcessor().OpenLexicon(); !rs.eof(); rs.MoveNext()) {
      if (same(windowTag, rs.fTag)) window.setWindowTitle(QString::fromStdString(rs.fValue));
      for (const TaggedControl& c : controls) {
        if (same(c.tag, rs.fTag)) setCaption(c.control, rs.fValue);
      }
    }
  } catch (...) {
  }
}

void ApplyFontSettings(QWidget& window) {
  try {
    const bool japanese = fileProcessor().Japanese();
    const QString name = QString::fromStdString(fileProcessor().FontName());
    if (!name.isEmpty()) {
      QFont f = window.font();
      f.setFamily(name);
      window.setFont(f);
    }
    // Walks the parents up to the window, so widgets at any depth inside a LabelLanguage, such as
    // its inner QLabel, are found.
    auto insideLabel = [&](QWidget* w) {
      for (QWidget* p = w->parentWidget(); p && p != &window; p = p->parentWidget()) {
        if (qobject_cast<LabelLanguage*>(p)) return true;
      }
      return false;
    };
    for (QWidget* w : window.findChildren<QWidget*>()) {
      // The label control takes only a font name; its own parts are its business.
      if (insideLabel(w)) continue;
      if (auto* l = qobject_cast<LabelLanguage*>(w)) {
        if (!name.isEmpty()) l->setFont(name.toStdString());
        continue;
      }
      QFont f = w->font();
      if (!name.isEmpty()) f.setFamily(name);
      // In Japanese mode bold is cleared on every other widget, whether or not a font name is set.
      if (japanese) f.setBold(false);
      w->setFont(f);
    }
    window.update();
  } catch (...) {
  }
}

}  // namespace talvik
