/*
 * Tests for the report file exports, which turn a laid-out Document into RTF, an xlsx workbook,
 * PDF and plain text. The listing() document and the real sample report are exported, then read
 * back: the RTF through rtftest::parse, the workbook by unzipping its XML. The read-back results
 * are compared with the texts that allTexts() collects in page order. The filesystem tests share
 * the kWriters table and check that every writer replaces its target through a private ".report-"
 * temporary. Those tests cover links, full and read-only disks, killed runs, long names, file
 * modes and failures. The mount-based rows run in a child process so that the private tmpfs and
 * namespace end with it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <variant>
#include <vector>

#include "platform/report/export/file_exports.h"
#include "platform/report/internal/cell_grid.h"
#include "platform/report/internal/output_file.h"
#include "platform/report/outputs.h"
#include "tests/platform/report/export/rtf_reader.h"
#include "tests/platform/report/sample_report.h"
#include "tests/support/child_processes.h"
#include "tests/support/command_output.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

using platform::report::Document;
using platform::report::TextItem;

// Builds a one-line text item with its top-left corner at the given twips, a fixed 2000 by 240 box
// and a 240 line height, so tests only vary position, text, alignment and font index.
platform::report::TextItem text(float left, float top, std::string s,
                                platform::report::Alignment a = platform::report::Alignment::Left,
                                std::uint16_t font = 0) {
  TextItem t;
  t.box = {left, top, 2000, 240};
  t.text = std::move(s);
  t.alignment = a;
  t.font = font;
  t.lineHeight = 240;
  return t;
}

// Two pages of a listing with a heading, aligned columns, escapes and non-ASCII text.
Document listing() {
  // Font 0 is plain Arial and font 1 is bold Courier New; each heading uses font 1, so the RTF
  // test can check that boldness follows the item's font index.
  Document doc;
  doc.name = "Order [A]";
  doc.fonts.push_back(platform::report::Font{"Arial", 10, false, false, false});
  doc.fonts.push_back(platform::report::Font{"Courier New", 8.5, true, false, false});
  for (int p = 0; p < 2; ++p) {
    platform::report::Page page;
    // Both pages use the same portrait size, so the RTF export of this document needs no section
    // break.
    page.width = 11906;
    page.height = 16838;
    page.items.emplace_back(text(720, 720, "Page heading {" + std::to_string(p + 1) + "}",
                                 platform::report::Alignment::Center, 1));
    for (int r = 0; r < 3; ++r) {
      float top = 1440 + r * 300;
      // Page 0 gets part numbers PN-0..PN-2 and page 1 gets PN-10..PN-12, which keeps every row's
      // text unique across pages.
      page.items.emplace_back(text(720, top, "PN-" + std::to_string(p * 10 + r)));
      page.items.emplace_back(text(780, top + 40, ""));  // empty texts are skipped
      // The middle row holds backslash, ampersand and angle brackets, which RTF and XML must
      // escape; the other rows hold multi-byte UTF-8.
      page.items.emplace_back(text(3000, top + 20, r == 1 ? "Brake \\ disc & pad <set>" : "Ölfilter 油"));
      // std::to_string of a double prints six decimals, so the values read back as "0.000000",
      // "12.500000" and "25.000000".
      page.items.emplace_back(text(8000, top, std::to_string(r * 12.5), platform::report::Alignment::Right));
    }
    platform::report::LineItem line;
    line.x1 = 720;
    line.x2 = 11000;
    line.y1 = line.y2 = 2500;
    page.items.emplace_back(line);
    doc.pages.push_back(std::move(page));
  }
  // Only the second page gets this text with a newline, a tab and a character outside the Basic
  // Multilingual Plane, so it is the last text in export order.
  doc.pages[1].items.emplace_back(text(720, 3000, "two\nlines\tand a tab 😀"));
  return doc;
}

// Collects the non-empty text items in page order and then item order, each paired with its page
// index; the pointers point into doc, so doc must outlive the result.
std::vector<std::pair<std::size_t, const TextItem*>> allTexts(const Document& doc) {
  std::vector<std::pair<std::size_t, const TextItem*>> out;
  for (std::size_t p = 0; p < doc.pages.size(); ++p) {
    for (const platform::report::Item& item : doc.pages[p].items) {
      if (const auto* t = std::get_if<TextItem>(&item); t && !t->text.empty()) out.emplace_back(p, t);
    }
  }
  return out;
}

std::string xmlUnescape(std::string s) {
  // "&amp;" comes last so that an escaped entity such as "&amp;lt;" becomes "&lt;" and is not
  // unescaped a second time.
  static const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (auto [from, to] : entities) {
    // The search resumes one past the replacement, so the text just inserted is never matched
    // again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
      s.replace(at, std::strlen(from), to);
    }
  }
  return s;
}

// Cells of the first sheet of a workbook: reference ("B3") to text.
std::map<std::string, std::string> sheetCells(const std::filesystem::path& file) {
  // Needs the unzip tool; both member files are read whole as text.
  std::string shared = testsupport::commandOutput("unzip -p '" + file.string() + "' xl/sharedStrings.xml");
  std::string sheet = testsupport::commandOutput("unzip -p '" + file.string() + "' xl/worksheets/sheet1.xml");
  std::vector<std::string> strings;
  // Each <si> shared string may hold several <t> runs, which are joined in order before
  // unescaping.
  std::regex si("<si>([\\s\\S]*?)</si>");
  std::regex t("<t[^>]*>([^<]*)</t>");
  for (auto it = std::sregex_iterator(shared.begin(), shared.end(), si); it != std::sregex_iterator(); ++it) {
    std::string item = (*it)[1], value;
    for (auto jt = std::sregex_iterator(item.begin(), item.end(), t); jt != std::sregex_iterator(); ++jt)
      value += (*jt)[1];
    strings.push_back(xmlUnescape(value));
  }
  std::map<std::string, std::string> cells;
  // Only cells of type "s" (shared string) are captured, and the pattern expects the r attribute
  // to come before t; other cells are absent from the map.
  std::regex c("<c r=\"([A-Z]+[0-9]+)\"[^>]*t=\"s\"[^>]*><v>([0-9]+)</v></c>");
  for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), c); it != std::sregex_iterator(); ++it) {
    // at() throws if a cell points past the shared strings read, so a bad index ends the test
    // instead of reading out of range.
    cells[(*it)[1]] = strings.at(std::stoul((*it)[2]));
  }
  return cells;
}

// Turns zero-based row and column into a sheet reference in bijective base 26: column 0 gives "A",
// column 25 gives "Z", column 26 gives "AA"; row 2, column 1 gives "B3".
std::string cellName(int row, int column) {
  std::string letters;
  for (int c = column + 1; c > 0; c = (c - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
  return letters + std::to_string(row + 1);
}

TEST(RtfExport, EveryTextIsAFramedParagraphOnItsPage) {
  Document doc = listing();
  // The parser reports brace balance and final depth, the breaks it saw, the font table, and one
  // record per framed paragraph with its page, frame, alignment and boldness.
  rtftest::Parsed rtf = rtftest::parse(platform::report::documentRtf(doc));
  EXPECT_TRUE(rtf.balanced);
  EXPECT_EQ(rtf.depth, 0);
  // Two pages of one size need exactly one page break between them and no section break.
  EXPECT_EQ(rtf.pageBreaks, 1);
  EXPECT_EQ(rtf.sectionBreaks, 0);
  auto texts = allTexts(doc);
  // Empty texts produce no paragraph, so the paragraphs pair one to one with allTexts in the same
  // order.
  ASSERT_EQ(rtf.paragraphs.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& [page, t] = texts[i];
    const rtftest::Paragraph& para = rtf.paragraphs[i];
    EXPECT_EQ(para.text, t->text);
    EXPECT_EQ(para.page, static_cast<int>(page)) << t->text;
    EXPECT_EQ(para.posx, std::lround(t->box.left));
    EXPECT_EQ(para.posy, std::lround(t->box.top));
    EXPECT_EQ(para.width, std::lround(t->box.width));
    EXPECT_EQ(para.height, std::lround(t->box.height)) << "at least the box, growing rather than hiding text";
    EXPECT_EQ(para.align, t->alignment == platform::report::Alignment::Right    ? "qr"
                          : t->alignment == platform::report::Alignment::Center ? "qc"
                                                                                : "ql");
    EXPECT_EQ(para.bold, doc.fonts[t->font].bold);
  }
  // The exported font table is expected in this order, the reverse of doc.fonts.
  EXPECT_EQ(rtf.fonts, (std::vector<std::string>{"Courier New", "Arial"}));
}

TEST(RtfExport, SheetOfAnotherSizeStartsASection) {
  Document doc = listing();
  // Page 1 becomes landscape A4 and is copied as page 2, so only the size change before page 1
  // starts a section, and pages 1 and 2 are separated by a plain page break.
  doc.pages[1].width = 16838;
  doc.pages[1].height = 11906;
  doc.pages[1].orientation = 2;
  doc.pages.push_back(doc.pages[1]);
  std::string text = platform::report::documentRtf(doc);
  rtftest::Parsed rtf = rtftest::parse(text);
  EXPECT_EQ(rtf.sectionBreaks, 1);
  EXPECT_EQ(rtf.pageBreaks, 1);
  // The new section must restate the landscape width and height right after \sect\sectd.
  EXPECT_NE(text.find("\\sect\\sectd\\pgwsxn16838\\pghsxn11906"), std::string::npos);
  EXPECT_NE(text.find("\\lndscpsxn"), std::string::npos);
}

TEST(RtfExport, RealReportRunKeepsEveryTextAndOneBreakBetweenPages) {
  sample::SampleReport r(sample::rows(3, 8));
  platform::report::RunResult res = r.run();
  ASSERT_TRUE(res.ok) << res.errorText;
  ASSERT_GT(res.pageCount, 1);
  testsupport::TempDir dir;
  std::string error;
  // exportTo reaches the file writers only after they are installed.
  platform::report::installFileExporters();
  ASSERT_TRUE(r.exportTo(platform::report::ExportFormat::Rtf, dir / "sample.rtf", &error)) << error;
  rtftest::Parsed rtf = rtftest::parse(testsupport::readFile(dir / "sample.rtf"));
  // A run of N pages must give exactly N-1 page breaks.
  EXPECT_EQ(rtf.pageBreaks, res.pageCount - 1);
  auto texts = allTexts(r.document());
  ASSERT_EQ(rtf.paragraphs.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(rtf.paragraphs[i].text, texts[i].second->text);
    EXPECT_EQ(rtf.paragraphs[i].page, static_cast<int>(texts[i].first));
  }
}

TEST(SpreadsheetExport, CellsFollowTheTextsPositions) {
  Document doc = listing();
  testsupport::TempDir dir;
  std::string error;
  // This test calls the writer directly, so it needs no installFileExporters().
  ASSERT_TRUE(platform::report::writeSpreadsheet(doc, dir / "listing.xlsx", &error)) << error;
  auto cells = sheetCells(dir / "listing.xlsx");
  // Columns: 720/780 share A, 3000 is B, 8000 is C; rows: heading, three lines, per page.
  std::map<std::string, std::string> expected = {{"A1", "Page heading {1}"},
                                                 {"A2", "PN-0"},
                                                 {"B2", "Ölfilter 油"},
                                                 {"C2", "0.000000"},
                                                 {"A3", "PN-1"},
                                                 {"B3", "Brake \\ disc & pad <set>"},
                                                 {"C3", "12.500000"},
                                                 {"A4", "PN-2"},
                                                 {"B4", "Ölfilter 油"},
                                                 {"C4", "25.000000"},
                                                 {"A5", "Page heading {2}"},
                                                 {"A6", "PN-10"},
                                                 {"B6", "Ölfilter 油"},
                                                 {"C6", "0.000000"},
                                                 {"A7", "PN-11"},
                                                 {"B7", "Brake \\ disc & pad <set>"},
                                                 {"C7", "12.500000"},
                                                 {"A8", "PN-12"},
                                                 {"B8", "Ölfilter 油"},
                                                 {"C8", "25.000000"},
                                                 {"A9", "two\nlines\tand a tab 😀"}};
  EXPECT_EQ(cells, expected);
  std::string sheet =
      testsupport::commandOutput("unzip -p '" + (dir / "listing.xlsx").string() + "' xl/workbook.xml");
  // The sheet name comes from "Order [A]" with its brackets dropped.
  EXPECT_NE(sheet.find("name=\"Order A\""), std::string::npos) << sheet;
}

TEST(SpreadsheetExport, RealReportRunKeepsEveryText) {
  sample::SampleReport r(sample::rows(2, 6));
  ASSERT_TRUE(r.run().ok);
  testsupport::TempDir dir;
  std::string error;
  platform::report::installFileExporters();
  ASSERT_TRUE(r.exportTo(platform::report::ExportFormat::Spreadsheet, dir / "sample.xlsx", &error)) << error;
  auto cells = sheetCells(dir / "sample.xlsx");
  // The grid that the spreadsheet writer uses is built again here, so every one of its cells can
  // be checked against the cell it produced.
  platform::report::internal::CellGrid grid = platform::report::internal::buildCellGrid(r.document());
  // sheetCells only sees shared-string cells, so this equality also requires every grid cell to be
  // written as a string.
  ASSERT_EQ(cells.size(), grid.cells.size());
  std::multiset<std::string> written, printed;
  for (const auto& [ref, value] : cells) written.insert(value);
  for (const auto& [page, t] : allTexts(r.document())) printed.insert(t->text);
  // Every printed text is in a cell (cells may join overlapping texts).
  for (const std::string& t : printed) {
    // A substring test, because a cell that joins overlapping texts holds each of them inside a
    // longer value.
    bool found = std::any_of(written.begin(), written.end(),
                             [&](const std::string& w) { return w.find(t) != std::string::npos; });
    EXPECT_TRUE(found) << t;
  }
  for (const platform::report::internal::GridCell& cell : grid.cells)
    EXPECT_EQ(cells[cellName(cell.row, cell.column)], cell.text);
}

TEST(CellGrid, OverlappingTextsShareACellAndRowsDoNotMergeAcrossPages) {
  Document doc;
  doc.fonts.emplace_back();
  platform::report::Page page;
  page.width = 12240;
  page.height = 15840;
  page.items.emplace_back(text(1000, 1000, "left"));
  // 50 twips right and 60 twips down from "left" is close enough to share its column and row, and
  // the texts are joined with a space.
  page.items.emplace_back(text(1050, 1060, "over"));  // same column, same row
  // 200 twips below "left" it starts a row of its own.
  page.items.emplace_back(text(1000, 1200, "next"));  // beyond the row tolerance
  // The same page twice: the second copy's rows 2 and 3 stay apart from rows 0 and 1 even though
  // they sit at the same heights.
  doc.pages = {page, page};
  platform::report::internal::CellGrid grid = platform::report::internal::buildCellGrid(doc);
  ASSERT_EQ(grid.cells.size(), 4u);
  EXPECT_EQ(grid.cells[0].text, "left over");
  EXPECT_EQ(grid.cells[1].text, "next");
  EXPECT_EQ(grid.cells[2].row, 2);
  EXPECT_EQ(grid.cells[3].row, 3);
  EXPECT_EQ(grid.rowHeights.size(), 4u);
  // All three texts start near x=1000 and fall into one column, whose width matches the 2000-twip
  // boxes.
  EXPECT_EQ(grid.columnWidths, std::vector<platform::report::Twips>{2000});
}

// Every file export of a report, built in or installed: each writes through a private temporary.
struct Writer {
  // The output name, created inside each test's temporary folder.
  const char* file;
  // All writers share one signature: document, target path and an optional error string; they
  // return true on success.
  bool (*write)(const Document&, const std::filesystem::path&, std::string*);
};
const Writer kWriters[] = {{"out.rtf", &platform::report::writeRtf},
                           {"out.xlsx", &platform::report::writeSpreadsheet},
                           {"out.pdf", &platform::report::writePdf},
                           {"out.txt", &platform::report::writeText}};

TEST(FileExports, WritersReplaceTheTargetAndNeverWriteThroughALink) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "victim", "keep");
  Document doc = listing();
  for (const Writer& w : kWriters) {
    // Each output name starts as a link to the same victim file; a writer that followed the link
    // would overwrite "keep".
    std::filesystem::create_symlink(dir / "victim", dir / w.file);
    std::string error;
    ASSERT_TRUE(w.write(doc, dir / w.file, &error)) << w.file << ": " << error;
    EXPECT_FALSE(std::filesystem::is_symlink(dir / w.file)) << w.file;
    EXPECT_GT(std::filesystem::file_size(dir / w.file), 100u) << w.file;
  }
  EXPECT_EQ(testsupport::readFile(dir / "victim"), "keep");
  // Nothing but the results and the link target, and no temporaries are left.
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // The four outputs plus the victim: any leftover temporary would make the count larger.
  EXPECT_EQ(files, static_cast<int>(std::size(kWriters)) + 1);
}

// Where an export's target lies and how the writer reaches it.
enum class Disk { Plain, NearlyFull, FullInTheLastPage, ReadOnly };
// How the target name is reached: directly, through a link at the name, or through a folder link
// in the path.
enum class Via {
  File,
  LinkToOwnFile,
  LinkToNothing,
  FolderLink,
  // In a folder like /tmp: a link another user planted at the output's name, a folder link of another user
  // in the path, and a folder link of the shared folder's owner.
  ForeignLink,
  ForeignFolderLink,
  OwnersFolderLink,
};

// In a child: a mount namespace of its own with a small tmpfs at `folder`, gone when the child ends; with
// `room`, all but that many bytes of it taken.
std::string mountSmallFileSystem(const std::string& folder) {
  // A mount namespace of its own keeps the tmpfs invisible outside this process and drops it when
  // the process ends; where that is not allowed, the row is skipped rather than failed.
  if (std::string why = testsupport::enterPrivateMountNamespace(); !why.empty())
    return testsupport::SkippedRows::skipAnswer(why);
  // A 512 KB tmpfs is small enough to fill quickly; nosuid and nodev keep it restricted.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0755") != 0)
    return testsupport::SkippedRows::skipAnswer(std::string("no tmpfs can be mounted: ") +
                                                std::strerror(errno));
  return {};
}

// Leaves about `room` bytes free on `folder`: a file of that size is written first, everything
// else is filled, and then that file is removed.
void takeAllBut(const std::string& folder, std::size_t room) {
  // The reserve is written before filling, because once the disk is full it could not be made.
  testsupport::writeFile(folder + "/room", std::string(room, 'r'));
  const int fd = ::open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::string page(4096, 'f');
  // Whole 4 KB pages first, then single bytes, until a write fails, so that no byte of free space
  // is left while the reserve is held.
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  while (::write(fd, "f", 1) > 0) {
  }
  ::close(fd);
  ::unlink((folder + "/room").c_str());
}

// Every export on a disk that fills part way, on a read-only one and through links: the target is the
// whole new file or the old one byte for byte, the reason is the system's and names the file, no file the
// target did not name changes, and no temporary is left. Another user's link in a shared folder is replaced
// at the output's name and refused on the way to it; the shared folder owner's link is followed.
TEST(FileExports, AnExportIsWholeOrTheOldFileStaysByteForByte) {
  struct Row {
    const char* what;
    Disk disk;
    Via via;
    const char* reason;  // empty: written
  };
  const Row rows[] = {
      {"a disk with 4 KB free", Disk::NearlyFull, Via::File, "No space left on device"},
      {"a link into a disk with 4 KB free", Disk::NearlyFull, Via::LinkToOwnFile, "No space left on device"},
      {"a disk that fills in the file's last 4 KB", Disk::FullInTheLastPage, Via::File,
       "No space left on device"},
      {"a read-only file system", Disk::ReadOnly, Via::File, "Read-only file system"},
      {"a link of the same user", Disk::Plain, Via::LinkToOwnFile, ""},
      {"a dangling link", Disk::Plain, Via::LinkToNothing, ""},
      {"a folder link of the same user in the path", Disk::Plain, Via::FolderLink, ""},
      {"another user's link at the name in a shared folder", Disk::Plain, Via::ForeignLink, ""},
      {"another user's folder link in a shared folder in the path", Disk::Plain, Via::ForeignFolderLink,
       "is a link another user made in a shared folder"},
      {"the shared folder owner's folder link in the path", Disk::Plain, Via::OwnersFolderLink, ""},
  };
  // Contents placed in the target or the victim before each export, compared byte for byte
  // afterwards.
  const std::string old = "the old file, byte for byte\n";
  // Forty pages: every export of it needs more than the 4 KB page of room a nearly full disk has left.
  Document doc = listing();
  // A line of letters and digits that do not repeat keeps the compressed workbook that large too.
  std::uint32_t seed = 12345;
  // Page copies alternate between the two listing pages, and each copy gets 400 pseudo-random
  // letters and digits from a linear congruential step, so the workbook cannot compress below a
  // few pages.
  while (doc.pages.size() < 40) {
    doc.pages.push_back(doc.pages[doc.pages.size() % 2]);
    std::string noise;
    for (int i = 0; i < 400; ++i) {
      seed = seed * 1103515245u + 12345u;
      noise += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(seed >> 16) % 62];
    }
    doc.pages.back().items.emplace_back(text(720, 9000, noise));
  }
  // The size of each export, for a disk that has room for all of it but its last page.
  std::map<std::string, std::uintmax_t> sizes;
  {
    testsupport::TempDir plain;
    for (const Writer& w : kWriters) {
      // A nullptr error string is accepted; these sizes are measured on an ordinary disk.
      ASSERT_TRUE(w.write(doc, plain / w.file, nullptr)) << w.file;
      sizes[w.file] = std::filesystem::file_size(plain / w.file);
    }
  }
  testsupport::SkippedRows skipped;
  for (const Row& row : rows) {
    for (const Writer& w : kWriters) {
      SCOPED_TRACE(std::string(row.what) + ", " + w.file);
      testsupport::TempDir dir;
      const std::string disk = (dir / "disk").string(), real = (dir / "real").string();
      std::filesystem::create_directory(disk);
      std::filesystem::create_directory(real);
      // Each row and writer runs in a child whose returned text lists what went wrong: an empty
      // answer passes, and a skip answer marks the row as skipped.
      const std::string answer = testsupport::textOfChild([&]() -> std::string {
        if (row.disk != Disk::Plain) {
          if (std::string why = mountSmallFileSystem(disk); !why.empty()) return why;
        }
        // The name the writer is given, and the file a link there leads to (the victim).
        const std::filesystem::path shared = dir / "shared";
        const bool sharedFolder = row.via == Via::ForeignLink || row.via == Via::ForeignFolderLink ||
                                  row.via == Via::OwnersFolderLink;
        // Shared-folder rows place the link inside the shared folder; other folder-link rows place
        // it directly in the test folder.
        const std::string link = sharedFolder ? shared / "linked" : dir / "linked";
        // ForeignLink writes to the name in the shared folder where the link is planted; the
        // folder-link rows go through the link's folder; every other row writes into disk.
        const std::string target = row.via == Via::ForeignLink ? (shared / w.file).string()
                                   : row.via == Via::FolderLink || row.via == Via::ForeignFolderLink ||
                                           row.via == Via::OwnersFolderLink
                                       ? link + "/" + w.file
                                       : disk + "/" + w.file;
        // For folder links the victim is the file behind the link in real; otherwise it is
        // "victim", kept on the small disk when there is one so that a write through the link
        // would also hit the full disk.
        const std::string victim = row.via == Via::ForeignFolderLink || row.via == Via::OwnersFolderLink
                                       ? real + "/" + w.file
                                       : (row.disk != Disk::Plain ? disk : real) + "/victim";
        // The boolean tells makeSharedFolder whether the link's owner also owns the shared folder.
        if (sharedFolder && !testsupport::makeSharedFolder(shared, row.via == Via::OwnersFolderLink))
          return testsupport::SkippedRows::skipAnswer("needs root to give a link to another user");
        switch (row.via) {
          case Via::File:
            testsupport::writeFile(target, old);
            break;
          case Via::LinkToOwnFile:
            testsupport::writeFile(victim, old);
            std::filesystem::create_symlink(victim, target);
            break;
          case Via::LinkToNothing:
            std::filesystem::create_symlink(victim, target);
            break;
          case Via::FolderLink:
            std::filesystem::create_directory_symlink(real, dir / "linked");
            break;
          case Via::ForeignLink:
            testsupport::writeFile(victim, old);
            // The link is made by another user, so the writer sees a foreign link in a shared
            // folder.
            if (!testsupport::plantLinkAsNobody(target, victim)) return "the link cannot be planted";
            break;
          case Via::ForeignFolderLink:
          case Via::OwnersFolderLink:
            testsupport::writeFile(victim, old);
            if (!testsupport::plantLinkAsNobody(link, real)) return "the folder link cannot be planted";
            break;
        }
        // With 4096 bytes free, every export fails because each file is larger than 8192 bytes, as
        // checked below for the plain-disk rows.
        if (row.disk == Disk::NearlyFull) takeAllBut(disk, 4096);
        // Room for all but the file's last page: a size of 10000 gives (9999/4096)*4096 = 8192
        // bytes, so the failure comes while the final 1808 bytes are written.
        if (row.disk == Disk::FullInTheLastPage) takeAllBut(disk, (sizes[w.file] - 1) / 4096 * 4096);
        // The disk is remounted read-only after the target was written, so the old file exists but
        // cannot be replaced.
        if (row.disk == Disk::ReadOnly &&
            ::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
          return std::string("cannot make the disk read-only: ") + std::strerror(errno);
        std::string wrong, error;
        const bool written = w.write(doc, target, &error);
        // An empty reason means the row expects success; any other reason means it expects
        // failure.
        if (written != (*row.reason == 0))
          wrong += written ? "reported as written; " : "failed: " + error + "; ";
        // A temporary that cannot be made at all is the folder's fault, and the reason names the folder.
        // A link refused on the way is the one named.
        const std::string named = row.disk == Disk::ReadOnly          ? disk
                                  : row.via == Via::ForeignFolderLink ? link
                                                                      : target;
        if (!written &&
            (error.find(row.reason) == std::string::npos || error.find(named) == std::string::npos))
          wrong += "the reason does not name the file and the cause: \"" + error + "\"; ";
        // ".report-" is the prefix of the writers' temporaries, which must never appear in an
        // error text.
        if (error.find(".report-") != std::string::npos) wrong += "the reason names the temporary; ";
        struct stat st {};
        if (written) {
          // Each plain-disk export must be more than two 4 KB pages, so that the nearly full and
          // last-page rows really run out of space.
          if (row.disk == Disk::Plain && std::filesystem::file_size(target) <= 8192)
            wrong += "the file is too small to fill a nearly full disk; ";
          if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
              std::filesystem::file_size(target) < 100)
            wrong += "the target is not the new file; ";
          // pdfinfo must report all 40 pages, so a PDF cut short would fail this check even if it
          // opens.
          if (std::string(w.file) == "out.pdf" &&
              testsupport::commandOutput("pdfinfo " + testsupport::shellQuoted(target) + " 2>&1")
                      .find("Pages:           40") == std::string::npos)
            wrong += "the PDF does not read back with its forty pages; ";
        } else if (row.via == Via::File && testsupport::readFile(target) != old) {
          wrong += "the old file changed; ";
        }
        // A link at the name or in the path must never carry the new bytes to the file it leads
        // to.
        if ((row.via == Via::LinkToOwnFile || row.via == Via::ForeignLink ||
             row.via == Via::ForeignFolderLink) &&
            testsupport::readFile(victim) != old)
          wrong += "the file the link led to changed; ";
        if (row.via == Via::ForeignLink && written && testsupport::readFile(target) == old)
          wrong += "the output went through the link; ";
        // A dangling link must not be followed to create its target file.
        if (row.via == Via::LinkToNothing && ::lstat(victim.c_str(), &st) == 0)
          wrong += "a file was made where the link led; ";
        const bool linkAtName =
            row.via == Via::LinkToOwnFile || row.via == Via::LinkToNothing || row.via == Via::ForeignLink;
        // After a failed export, a link at the name must still be a link and not a regular file.
        if (!written && linkAtName && ::lstat(target.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
          wrong += "the link was replaced by a failed export; ";
        if (!written && row.via == Via::ForeignFolderLink &&
            (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)))
          wrong += "the refused link was touched; ";
        // Every folder the export could have written in is scanned for leftover temporaries; the
        // shared folder exists only in shared-folder rows.
        for (const std::string& folder : {disk, real, dir.path().string(), shared.string()}) {
          if (!std::filesystem::exists(folder)) continue;
          for (const auto& e : std::filesystem::directory_iterator(folder)) {
            if (e.path().filename().string().rfind(".report-", 0) == 0)
              wrong += "left " + e.path().string() + "; ";
          }
        }
        return wrong;
      });
      // After the first skipped writer the rest of the row is not run, since the same cause would
      // skip them too.
      if (skipped.skippedBy(row.what, answer)) break;
      EXPECT_EQ(answer, "");
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped.list();
}

// A run killed part way leaves its temporary; the next output to that name removes it, and nothing else:
// not a fresh one (its run may be about to lock it), not one a running output holds, not another name's,
// not a file of the same form that is not private.
TEST(FileExports, AKilledRunsTemporaryIsSweptByTheNextOutputToThatName) {
  testsupport::TempDir dir;
  // Creates a file in the folder with the given mode; with `old`, both its access and modification
  // times are set an hour back.
  const auto plant = [&](const std::string& name, mode_t mode, bool old) {
    const std::string path = dir / name;
    testsupport::writeFile(path, "a killed run's bytes");
    ::chmod(path.c_str(), mode);
    if (old) {
      const timeval times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ::utimes(path.c_str(), times);
    }
    return path;
  };
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.file);
    const std::string name = w.file;
    // Only this one should be removed: an hour old, mode 0600, unlocked, and named for this
    // output.
    const std::string stale = plant(".report-Ab12Cd-" + name, 0600, true);
    // Its current timestamp marks it as recently created, so it is kept.
    const std::string fresh = plant(".report-Ef34Gh-" + name, 0600, false);
    const std::string live = plant(".report-Ij56Kl-" + name, 0600, true);
    const std::string otherName = plant(".report-Mn78Op-other.pdf", 0600, true);
    // Mode 0644 means it is not private, so it is kept.
    const std::string shared = plant(".report-Qr90St-" + name, 0644, true);
    // A different naming pattern from the ".report-" temporaries, so it is kept.
    const std::string notOurs = plant("." + name + ".Uv12Wx", 0600, true);
    // Holding a live lock on this temporary marks it as in use by a running output.
    platform::system::FileLock held = platform::system::holdLive(live, platform::system::LeftoverKind::File);
    ASSERT_TRUE(held.isOpen());
    // The stale name must count as one of this output's temporaries, so it is removed for matching
    // the pattern and not by chance.
    EXPECT_TRUE(platform::report::internal::isOutputTemporaryName(".report-Ab12Cd-" + name, name));
    std::string error;
    ASSERT_TRUE(w.write(listing(), dir / w.file, &error)) << error;
    EXPECT_FALSE(std::filesystem::exists(stale));
    for (const std::string& kept : {fresh, live, otherName, shared, notOurs})
      EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    // Clearing the kept files lets the next writer's planted files start from the same state.
    for (const std::string& planted : {fresh, live, otherName, shared, notOurs})
      std::filesystem::remove(planted);
  }
}

// A name as long as a folder takes (255 bytes of two-byte characters and the ending) is written too, and a
// killed run's temporary for it, its name cut to fit, is swept like any other.
TEST(FileExports, TheLongestNamesAreWrittenAndTheirTemporariesSwept) {
  testsupport::TempDir dir;
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.file);
    const std::string ending = std::filesystem::path(w.file).extension().string();
    std::string name;
    while (name.size() + 2 + ending.size() <= 255) name += "\xC3\xA9";
    name += ending;
    const std::string stale =
        dir / (".report-Ab12Cd-" + std::string(platform::system::temporaryNameTail(".report-", name)));
    testsupport::writeFile(stale, "a killed run's bytes");
    ::chmod(stale.c_str(), 0600);
    const timeval times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::utimes(stale.c_str(), times);
    std::string error;
    ASSERT_TRUE(w.write(listing(), dir / name, &error)) << error;
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_GT(std::filesystem::file_size(dir / name), 0u);
    std::filesystem::remove(dir / name);
  }
  // Each output is removed after its check, so the folder is empty only if every stale temporary
  // was swept and none was left.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileExports, FinishedFilesHaveTheModeOfANewFile) {
  testsupport::TempDir dir;
  Document doc = listing();
  // umask 027 turns the usual 0666 of a new file into 0640; a writer that kept the temporary's
  // private mode would give 0600.
  mode_t old = ::umask(027);
  std::vector<bool> written;
  // The results are collected before the umask is restored, so a failing ASSERT cannot leave the
  // process with the changed umask.
  for (const Writer& w : kWriters) written.push_back(w.write(doc, dir / w.file, nullptr));
  ::umask(old);
  for (std::size_t i = 0; i < std::size(kWriters); ++i) {
    ASSERT_TRUE(written[i]) << kWriters[i].file;
    struct stat st {};
    ASSERT_EQ(::stat((dir / kWriters[i].file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << kWriters[i].file;
  }
}

TEST(FileExports, FailuresAreReportedAndLeaveNoFile) {
  testsupport::TempDir dir;
  Document empty;
  std::string error;
  // An empty Document with no pages is rejected by the RTF, spreadsheet and PDF writers, and each
  // must say why.
  EXPECT_FALSE(platform::report::writeRtf(empty, dir / "a.rtf", &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(platform::report::writeSpreadsheet(empty, dir / "a.xlsx", &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(platform::report::writePdf(empty, dir / "a.pdf", &error));
  EXPECT_FALSE(error.empty());
  Document doc = listing();
  for (const Writer& w : kWriters) {
    error.clear();
    // The parent folder does not exist, so no temporary can be made beside the target.
    EXPECT_FALSE(w.write(doc, dir / "missing" / w.file, &error)) << w.file;
    EXPECT_FALSE(error.empty()) << w.file;
  }
  // None of the failures may leave a file, not even in the test folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileExports, ATargetThatCannotBeReplacedFailsAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  // A folder at the target: the finished temporary cannot be renamed over it.
  std::filesystem::create_directory(dir / "busy");
  testsupport::writeFile(dir / "busy" / "inside", "keep");
  for (const Writer& w : kWriters) {
    std::string error;
    // Each write must fail when it comes to replacing the folder, and must remove the finished
    // temporary.
    EXPECT_FALSE(w.write(listing(), dir / "busy", &error)) << w.file;
    EXPECT_FALSE(error.empty()) << w.file;
  }
  EXPECT_EQ(testsupport::readFile(dir / "busy" / "inside"), "keep");
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  // Only the "busy" folder remains, so no writer left a temporary beside it.
  EXPECT_EQ(files, 1);
}

}  // namespace
