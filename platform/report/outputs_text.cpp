// The plain-text output of a report.
#include <algorithm>
#include <cmath>
#include <map>

#include "platform/report/internal/output_file.h"
#include "platform/report/outputs.h"
#include "platform/system/file_io.h"
#include "platform/text/text.h"

namespace platform::report {

namespace {

constexpr double kColumn = 120;  // twips a character: 12 to the inch
// A row is measured from its first run's top, not from the run before it.
constexpr Twips kSameRow = 60;   // line tops closer than this share a text row

struct Run {
  Twips top;
  long column;
  std::string text;
};

}  // namespace

std::string documentText(const Document& doc) {
  std::string out;
  for (std::size_t p = 0; p < doc.pages.size(); ++p) {
    if (p > 0) out += '\f';
    std::vector<Run> runs;
    for (const Item& item : doc.pages[p].items) {
      const auto* t = std::get_if<TextItem>(&item);
      if (!t || t->text.empty()) continue;
      std::size_t start = 0;
      for (int i = 0;; ++i) {
        std::size_t end = t->text.find('\n', start);
        std::string line = t->text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Lines are spaced by the item's lineHeight alone. The first line is always kept, and
        // later lines only while they fit the box, as in painting.
        Twips y = t->box.top + static_cast<Twips>(i) * t->lineHeight;
        if (!line.empty() && (i == 0 || y + t->lineHeight <= t->box.bottom() + 1)) {
          long len = static_cast<long>(platform::text::countCodePoints(line));
          long col;
          if (t->alignment == Alignment::Right) {
            // Right example: a box right edge of 2400 is column 20, so a 5-character line starts
            // at column 15.
            col = std::lround(t->box.right() / kColumn) - len;
          } else if (t->alignment == Alignment::Center) {
            // Centre example: a centre at 1200 is column 10, so a 5-character line starts at 10 -
            // 2 = 8.
            col = std::lround((t->box.left + t->box.width / 2) / kColumn) - len / 2;
          } else {
            col = std::lround(t->box.left / kColumn);
          }
          // Negative columns are clamped to 0.
          runs.push_back({y, std::max(0L, col), std::move(line)});
        }
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
    // The stable sort keeps item order among runs with equal tops.
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.top < b.top; });
    std::size_t i = 0;
    while (i < runs.size()) {
      std::size_t j = i;
      while (j < runs.size() && runs[j].top - runs[i].top < kSameRow) ++j;
      std::stable_sort(runs.begin() + static_cast<long>(i), runs.begin() + static_cast<long>(j),
                       [](const Run& a, const Run& b) { return a.column < b.column; });
      std::string row;
      long used = 0;
      for (std::size_t k = i; k < j; ++k) {
        // A run that overlaps the text before it is set off by a single space. used counts code
        // points, not bytes.
        if (runs[k].column > used) {
          row.append(static_cast<std::size_t>(runs[k].column - used), ' ');
          used = runs[k].column;
        } else if (!row.empty()) {
          row += ' ';
          ++used;
        }
        row += runs[k].text;
        used += static_cast<long>(platform::text::countCodePoints(runs[k].text));
      }
      out += row;
      out += '\n';
      i = j;
    }
  }
  return out;
}

bool writeText(const Document& doc, const std::filesystem::path& file, std::string* error) {
  // Through a private temporary, as the other exports: no half-written file, no writing through a link.
  internal::OutputFile output(file.string());
  platform::system::ReplacingFile& out = output.file();
  if (!out.ok() || !out.write(documentText(doc)) || !out.commit()) {
    // The generic message is used when the file gives no reason.
    if (error) *error = out.error().empty() ? "Cannot write " + file.string() : out.error();
    return false;
  }
  return true;
}

}  // namespace platform::report
