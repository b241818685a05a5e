// The spreadsheet export's grid: a report's texts placed in cells by position.
#include "platform/report/internal/cell_grid.h"

#include <algorithm>
#include <map>
#include <variant>

namespace platform::report::internal {

namespace {

// Counts newline characters and adds one, so an empty text and "a" both give 1, "a\nb" gives 2,
// and a trailing newline adds a further line.
int lineCount(const std::string& text) {
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

// Column starts come from every non-empty text of every page, so all pages share one set of
// columns; rows are found per page but numbered on across pages, so a page's rows follow the
// previous page's rows.
CellGrid buildCellGrid(const Document& doc) {
  CellGrid grid;

  // Column starts: the left edges of all texts, merged where they lie within the tolerance.
  std::vector<Twips> lefts;
  for (const Page& page : doc.pages) {
    for (const Item& item : page.items) {
      if (const auto* t = std::get_if<TextItem>(&item); t && !t->text.empty()) lefts.push_back(t->box.left);
    }
  }
  std::sort(lefts.begin(), lefts.end());
  std::vector<Twips> starts;
  for (Twips l : lefts) {
    // Each left edge is compared with the last start kept, not with the previous edge: with a
    // tolerance of 10, edges 0, 8 and 16 give starts 0 and 16.
    if (starts.empty() || l > starts.back() + kColumnTolerance) starts.push_back(l);
  }
  auto columnOf = [&starts](Twips left) {
    // upper_bound finds the first start beyond `left`, so one less is the last start at or before
    // it; a left edge before the first start would give -1, which the caller clamps to 0.
    auto it = std::upper_bound(starts.begin(), starts.end(), left);
    return static_cast<int>(it - starts.begin()) - 1;
  };
  std::vector<Twips> widest(starts.size(), 0);

  std::map<std::pair<int, int>, std::size_t> byPlace;  // (row, column) -> index in cells
  int nextRow = 0;
  for (const Page& page : doc.pages) {
    std::vector<const TextItem*> texts;
    for (const Item& item : page.items) {
      if (const auto* t = std::get_if<TextItem>(&item); t && !t->text.empty()) texts.push_back(t);
    }
    std::stable_sort(texts.begin(), texts.end(), [](const TextItem* a, const TextItem* b) {
      return a->box.top < b->box.top || (a->box.top == b->box.top && a->box.left < b->box.left);
    });
    Twips rowTop = 0;
    int row = -1;  // no row of this page yet
    for (const TextItem* t : texts) {
      // A row is anchored at the top of its first text, and row < 0 forces a new row at each
      // page's first text, so no row spans two pages.
      if (row < 0 || t->box.top > rowTop + kRowTolerance) {
        row = nextRow++;
        rowTop = t->box.top;
        grid.rowHeights.push_back(0);
      }
      int column = std::max(0, columnOf(t->box.left));
      widest[column] = std::max(widest[column], t->box.width);
      Twips lines = static_cast<Twips>(lineCount(t->text));
      // With a line height of 240 and a text of three lines, this gives 720; without a line
      // height, the box's own height is used.
      Twips height = t->lineHeight > 0 ? lines * t->lineHeight : t->box.height;
      grid.rowHeights[row] = std::max(grid.rowHeights[row], height);
      // When the place is taken, emplace keeps the first index; that index stays valid because
      // cells are only appended until the sort below.
      auto [it, added] = byPlace.emplace(std::make_pair(row, column), grid.cells.size());
      if (added) {
        grid.cells.push_back(GridCell{row, column, t, t->text});
      } else {
        // Two texts in one cell (overlapping on paper): keep both.
        grid.cells[it->second].text += " " + t->text;
      }
    }
  }

  // Within a row, a text slightly lower but further left is placed after texts to its right, so
  // cells are sorted into row and then column order.
  std::sort(grid.cells.begin(), grid.cells.end(), [](const GridCell& a, const GridCell& b) {
    return a.row < b.row || (a.row == b.row && a.column < b.column);
  });
  grid.columnWidths.resize(starts.size());
  for (std::size_t c = 0; c < starts.size(); ++c) {
    // Starts at 0 and 1440 make column 0 1440 wide; the last column has no next start and takes
    // its widest text box instead.
    grid.columnWidths[c] = c + 1 < starts.size() ? starts[c + 1] - starts[c] : widest[c];
  }
  return grid;
}

}  // namespace platform::report::internal
