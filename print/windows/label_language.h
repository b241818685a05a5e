#pragma once

// `LabelLanguage`: the caption-only label the print windows place wherever a label takes a lexicon text, a
// font size or bold. Font members are write-only; Caption reads back without surrounding blanks.

#include <QWidget>
#include <cstdint>
#include <string>

class QLabel;

namespace talvik {

class LabelLanguage : public QWidget {
  Q_OBJECT

 public:
  explicit LabelLanguage(QWidget* parent = nullptr);

  void setFontName(const std::string& name);
  // The member through which ApplyFontSettings reaches the control: the same as FontName.
  void setFont(const std::string& name) { setFontName(name); }
  void setCaption(const std::string& caption);
  std::string Caption() const;
  void setFontBold(bool bold);

 signals:
  void Click();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QLabel* label_;
};

}  // namespace talvik
