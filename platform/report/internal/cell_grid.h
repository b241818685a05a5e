#pragma once

// Places the texts of a report's pages into spreadsheet cells: columns from the texts' left edges across
// the whole document, rows from their tops page by page, so texts that line up on paper line up in cells.

#include <vector>

#include "platform/report/display_list.h"

namespace platform::report::internal {

struct GridCell {
  int row = 0;
  int column = 0;
  const TextItem* item = nullptr;  // the first text of the cell; later ones are appended to its text
  std::string text;
};

struct CellGrid {
  std::vector<GridCell> cells;      // by row, then column
  std::vector<Twips> columnWidths;  // twips
  std::vector<Twips> rowHeights;    // twips
};

// Left edges closer than this share a column; tops closer than kRowTolerance share a row.
inline constexpr Twips kColumnTolerance = 120;
inline constexpr Twips kRowTolerance = 90;

CellGrid buildCellGrid(const Document& doc);

}  // namespace platform::report::internal
