#include "print/printfile/picture.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace talvik {

bool decodePicture(std::string_view bytes, QImage* image, std::string* why) {
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  QImage decoded;
  if (!reader.canRead()) {
    if (why) *why = "is not a picture";
    return false;
  }
  // A picture whose pixels would pass the decoder's memory limit is refused before they are allocated.
  const QSize size = reader.size();
  const qint64 limit = static_cast<qint64>(QImageReader::allocationLimit()) * 1024 * 1024;
  if (size.isValid() && limit > 0 && static_cast<qint64>(size.width()) * size.height() * 4 > limit) {
    if (why) {
      *why = "is too large to show (" + std::to_string(size.width()) + " x " + std::to_string(size.height()) +
             " pixels)";
    }
    return false;
  }
  if (!reader.read(&decoded) || decoded.isNull()) {
    if (why) *why = "is not a picture";
    return false;
  }
  if (image) *image = std::move(decoded);
  return true;
}

}  // namespace talvik
