#pragma once

// The job's picture (the file METADATA IMAGEFILE names) is decoded here, for the illustration print and for
// the check that decides whether the file may be deleted: only bytes that decode as a picture are ever
// taken for the catalogue's own picture file.

#include <QImage>
#include <string>
#include <string_view>

namespace talvik {

// Decodes deciphered picture bytes into `image` (when given). False with the reason, worded to follow
// "the picture file": "is not a picture", or "is too large to show (W x H pixels)" for a picture past the
// decoder's memory limit.
bool decodePicture(std::string_view bytes, QImage* image, std::string* why);

}  // namespace talvik
