// The picture file of an illustration: what it is, decoded.
#include "print/printfile/picture.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace talvik {

PictureKind decodePicture(std::string_view bytes, QImage* image, std::string* why) {
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  QImage decoded;
  if (!reader.canRead()) {
    if (why) *why = "is not a picture";
    return PictureKind::NotAPicture;
  }
  // The header names a format and gives the size only when it reads as that format's header.
  const QSize size = reader.size();
  const bool header = size.isValid() && !size.isEmpty();
  // A picture whose pixels would pass the decoder's memory limit is refused before they are allocated.
  const qint64 limit = static_cast<qint64>(QImageReader::allocationLimit()) * 1024 * 1024;
  if (header && limit > 0 && static_cast<qint64>(size.width()) * size.height() * 4 > limit) {
    if (why) {
      *why = "is too large to show (" + std::to_string(size.width()) + " x " + std::to_string(size.height()) +
             " pixels)";
    }
    return PictureKind::Refused;
  }
  if (!reader.read(&decoded) || decoded.isNull()) {
    if (why) *why = header ? "is damaged (its pixels cannot be read)" : "is not a picture";
    return header ? PictureKind::Refused : PictureKind::NotAPicture;
  }
  if (image) *image = std::move(decoded);
  return PictureKind::Decoded;
}

}  // namespace talvik
