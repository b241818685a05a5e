#pragma once

// Report pages as PDF, painted pages, images and plain text.

#include <QImage>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/report/display_list.h"

class QPainter;

namespace platform::report {

// PDF through QPdfWriter at 1440 dpi, one PDF page per page, fonts embedded. False with a reason on failure.
bool writePdf(const Document& doc, const std::filesystem::path& file, std::string* error = nullptr);

// Paints one page on a painter whose coordinates are twips (scale the painter first); white paper.
void paintPage(QPainter& painter, const Document& doc, std::size_t pageIndex);
// One page as an image at the given resolution (preview).
QImage renderPage(const Document& doc, std::size_t pageIndex, double dpi);

// Plain text: each page's text lines ordered by position on a grid of 120 twips a character (12 to the inch)
// and 240 twips a line; pages separated by a form feed. Right and centred texts are placed by their box.
std::string documentText(const Document& doc);
bool writeText(const Document& doc, const std::filesystem::path& file, std::string* error = nullptr);

}  // namespace platform::report
