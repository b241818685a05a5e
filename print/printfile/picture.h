#pragma once

// The job's picture (the file METADATA IMAGEFILE names) is decoded here, for the illustration print and for
// the check that decides whether the file may be deleted: only bytes whose header reads as a picture are
// ever taken for the catalogue's own picture file.

#include <QImage>
#include <string>
#include <string_view>

namespace talvik {

// What deciphered bytes are as a picture.
enum class PictureKind {
  Decoded,      // a picture, decoded
  Refused,      // its header reads as a picture (format and size), but its pixels are not taken
  NotAPicture,  // anything else
};

// Decodes deciphered picture bytes into `image` (when given, and only when Decoded). Otherwise `why` says
// why not, worded to follow "the picture file": "is too large to show (W x H pixels)" for a picture past the
// decoder's memory limit, "is damaged (its pixels cannot be read)", or "is not a picture".
PictureKind decodePicture(std::string_view bytes, QImage* image, std::string* why);

}  // namespace talvik
