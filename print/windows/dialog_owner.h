#pragma once

// The modal dialogs of the preview (printing preferences, e-mail) are children of the preview window while
// it is on screen, so they open centred on it and stay with it; without it they centre on the screen.

#include <QDialog>
#include <QObject>
#include <QWidget>
#include <functional>
#include <memory>

namespace talvik {

// Gives the window a dialog belongs to; nullptr when there is none on screen.
using DialogOwner = std::function<QWidget*()>;

// Makes `holder`'s dialog let go of it when its owner window is destroyed first (Qt deletes a child with its
// parent), so the holder never deletes it twice.
inline void releaseWithOwner(std::unique_ptr<QDialog>& holder) {
  QDialog* dlg = holder.get();
  if (QWidget* owner = dlg ? dlg->parentWidget() : nullptr)
    QObject::connect(owner, &QObject::destroyed, dlg, [&holder] { (void)holder.release(); });
}

}  // namespace talvik
