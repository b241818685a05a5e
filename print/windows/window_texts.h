#pragma once

// Window texts and fonts from the print file: captions from section LEXICON by each control's numeric tag,
// the font name from METADATA FONTNAME, and no bold for a Japanese job.

#include <QWidget>
#include <string>
#include <vector>

namespace talvik {

// A control that shows a caption, with the LEXICON key it takes it from.
struct TaggedControl {
  QObject* control;
  std::string tag;
};

struct LexiconOptions {
  // Compare tags and keys upper-cased (the preview window's copy); else exactly.
  bool upperCase = false;
};

// Sets the window's title (its own tag) and each control's caption from LEXICON; a later record wins. A
// record with an empty key matches no control. Failures are passed over.
void ApplyLexicon(QWidget& window, const std::string& windowTag, const std::vector<TaggedControl>& controls,
                  const LexiconOptions& options = {});

// The caption of a control of any kind this module uses (button, group box, label, LabelLanguage).
void setCaption(QObject* control, const std::string& text);
std::string caption(const QObject* control);

// The job font on the window and each of its child widgets; bold off on a Japanese job.
void ApplyFontSettings(QWidget& window);

}  // namespace talvik
