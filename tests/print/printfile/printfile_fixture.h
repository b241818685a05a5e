#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <string>

#include "platform/system/code_page.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_file.h"

namespace talvik::testing {

// Loads print-file text into the shared line store, as a deciphered file would arrive.
inline void loadPrintText(const std::string& text,
                          const std::string& codePage = platform::system::kDefaultCodePage) {
  releaseFileProcessor();
  storePrintFileText(text, codePage);
}

// The bytes of a PNG picture of one colour, as a catalogue picture file holds them before enciphering.
inline std::string pngPicture(int width, int height) {
  QImage picture(width, height, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  return bytes.toStdString();
}

}  // namespace talvik::testing
