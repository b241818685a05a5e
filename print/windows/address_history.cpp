// The e-mail address history kept in an INI file.
#include "print/windows/address_history.h"

#include <QComboBox>

#include "platform/profile/profile.h"
#include "platform/system/error_codes.h"
#include "platform/system/file_io.h"
#include "platform/text/text.h"
#include "print/printfile/print_text.h"

namespace talvik {

// size is in and out: raised by one (held at INT16_MAX), then the value is cut to size - 1 bytes,
// so 100 becomes 101 and keeps up to 100 bytes; a starting size of 0 or less, an empty value or
// any exception gives defaultValue.
std::string GetINISetting(const std::string& section, const std::string& key, const std::string& defaultValue,
                          std::int16_t& size, const std::string& file) {
  if (size < INT16_MAX) ++size;
  try {
    if (size <= 1) return defaultValue;
    std::string value = platform::profile::getString(file, section, key, "");
    value = std::string(platform::text::cutToBytes(value, static_cast<std::size_t>(size - 1)));
    return value.empty() ? defaultValue : value;
  } catch (...) {
    return defaultValue;
  }
}

// Keys "1" upward fill the box from the top until the first empty value; the typed text is put
// back afterwards.
void LoadAddressHistory(QComboBox& box, const std::string& section, const std::string& file) {
  // Read as the writer would write it: through the user's own links, never through another user's.
  std::string followed;
  // A nonzero result leaves the box as it was.
  if (platform::system::followLinks(file, followed, nullptr, true) != 0) return;
  const QString text = box.currentText();
  for (int i = 1; i <= kAddressHistorySize; ++i) {
    std::int16_t size = 100;
    const std::string value = GetINISetting(section, std::to_string(i), "", size, file);
    if (value.empty()) break;
    box.insertItem(i - 1, QString::fromStdString(value));
  }
  box.setCurrentText(text);
}

// The trimmed text becomes current; an exact, case-sensitive match adds nothing, and a full box
// drops its first item, shifts the rest up and puts the new text last.
void AddToAddressHistory(QComboBox& box) {
  const QString text = QString::fromStdString(trimmed(box.currentText().toStdString()));
  if (text.isEmpty()) return;
  if (box.count() == 0) {
    box.addItem(text);
  } else if (box.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0) {
    if (box.count() >= kAddressHistorySize) {
      for (int i = 0; i < kAddressHistorySize - 1; ++i) box.setItemText(i, box.itemText(i + 1));
      box.setItemText(kAddressHistorySize - 1, text);
    } else {
      box.addItem(text);
    }
  }
  box.setCurrentText(text);
}

bool SaveAddressHistory(const QComboBox& box, const std::string& section, const std::string& file,
                        std::string* why) {
  bool ok = true;
  for (int i = 0; i < box.count(); ++i) {
    const std::string value = trimmed(box.itemText(i).toStdString());
    // Item i is written under key i + 1, the keys LoadAddressHistory reads.
    const std::uint32_t e = platform::profile::writeString(file, section, std::to_string(i + 1), value);
    // Only the first failure is described, but every item is still written; the result is false if
    // any write failed.
    if (e != 0 && ok && why) {
      *why = file + " cannot be written: " + platform::system::errorDescription(e) + " (" +
             std::to_string(e) + ")";
      if (!platform::profile::lastWriteProblem().empty())
        *why += "; " + platform::profile::lastWriteProblem();
    }
    ok = ok && e == 0;
  }
  return ok;
}

}  // namespace talvik
