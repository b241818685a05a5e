// Labels whose caption and font follow the language.
#include "print/windows/label_language.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>

#include "print/printfile/print_text.h"

namespace talvik {

// The placeholder text stays until setCaption replaces it. The zero-margin layout makes the inner
// label fill the widget, so the label's size and place are the widget's own.
LabelLanguage::LabelLanguage(QWidget* parent) : QWidget(parent), label_(new QLabel("LabelLanguage", this)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(label_);
}

void LabelLanguage::setFontName(const std::string& name) {
  QFont f = label_->font();
  f.setFamily(QString::fromStdString(name));
  label_->setFont(f);
}

void LabelLanguage::setCaption(const std::string& caption) {
  label_->setText(QString::fromStdString(caption));
}

std::string LabelLanguage::Caption() const {
  return trimmed(label_->text().toStdString());
}

void LabelLanguage::setFontBold(bool bold) {
  QFont f = label_->font();
  f.setBold(bold);
  label_->setFont(f);
}

// A click counts only when the left button is released inside the widget's rectangle, so a press
// dragged off the label emits no Click. The event goes on to the base class either way.
void LabelLanguage::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit Click();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace talvik
