// The catalogue notes report.
#include "platform/text/text.h"
#include "print/core/page_setup.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_text.h"
#include "print/reports/notes/notes_reports.h"
#include "rptNotes_layout.h"
#include "sRptCalloutNotes_layout.h"
#include "sRptCatNotes_layout.h"
#include "sRptPartNotes_layout.h"
#include "sRptSectionNotes_layout.h"
#include "sRptVINNotes_layout.h"

namespace talvik {

namespace {

// True for an empty string or one that is only blanks, as trimBlanks defines them.
bool blank(std::string_view s) {
  return trimBlanks(s).empty();
}

}  // namespace

NotesIndex::NotesIndex(Records rs) {
  // Rows are kept in one vector and indexed afterwards, so the pointers stay valid.
  std::vector<std::string> keys;
  for (rs.MoveFirst(); !rs.eof(); rs.MoveNext()) {
    // Keys are upper-cased ASCII, so "abc" and "ABC" share one entry, while catalogues_ keeps the
    // spelling first seen.
    std::string key = platform::text::asciiUpper(rs.fCat);
    // try_emplace makes the empty list on first sight of a key. That marks this record as the
    // catalogue's first, and a catalogue that is only named still gets an entry, with no notes.
    const bool first = byCat_.try_emplace(key).second;
    if (first) catalogues_.push_back(rs.fCat);
    // A catalogue's first record without reference or text only names it (its other fields may be carried
    // over from the line before); a later one is a note of its own and prints with an empty reference.
    if (first && blank(rs.fNoteRef) && blank(rs.fNoteText)) continue;
    rows_.push_back({rs.fCat, rs.fNoteRef, rs.fNoteTitle, rs.fNoteText, rs.fNoteUser, rs.fNoteDate});
    // keys runs parallel to rows_: entry i is the catalogue key of rows_[i].
    keys.push_back(std::move(key));
  }
  // Pointers are taken only after rows_ has stopped growing; taken inside the loop, a reallocation
  // would leave them dangling. Example: records X (blank), X note, Y note give rows [X note, Y
  // note] and byCat_ {X: [row 0], Y: [row 1]}.
  for (std::size_t i = 0; i < rows_.size(); ++i) byCat_[keys[i]].push_back(&rows_[i]);
}

const std::vector<const NoteRow*>& NotesIndex::notesOf(std::string_view cat) const {
  // A static empty list lets an unknown catalogue get a reference that outlives the call.
  static const std::vector<const NoteRow*> none;
  auto it = byCat_.find(platform::text::asciiUpper(cat));
  return it == byCat_.end() ? none : it->second;
}

// ---- the blocks

NotesBlock::NotesBlock(const platform::report::EmbeddedLayout& layout, bool headed)
    : Report(layout), headed_(headed) {}

void NotesBlock::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  std::vector<reports::HeadingFont> fonts{{"fldNoteRef", 9.0}, {"fldNoteTitle", 9.0}};
  // Part and VIN blocks are built unheaded, so only the catalogue, section and callout blocks size
  // fldHeader.
  if (headed_) fonts.push_back({"fldHeader", 10.0});
  reports::ApplyLanguageFonts(*this, fonts, fp.Japanese());
  reports::FitSpec spec;
  // A block fits only its Detail section to the page.
  spec.sections = {"Detail"};
  spec.fontName = fp.FontName();
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  // The separator under each note runs over the middle three fifths only.
  platform::report::Control& line = control("Line1");
  // Example: a print width of 10000 twips puts the line from 2000 to 8000.
  line.setX1(printWidth() / 5);
  line.setX2(printWidth() * 4 / 5);
}

void NotesBlock::ActiveReport_DataInitialize() {
  // A block without an index, or with no notes for its catalogue, cancels itself before adding
  // fields, so neither its heading nor any row prints.
  rows_ = rsData ? &rsData->notesOf(CatToPrint) : nullptr;
  next_ = 0;
  if (!rows_ || rows_->empty()) {
    cancel();
    return;
  }
  for (const char* f : {"Cat", "NoteRef", "NoteTitle", "NoteText", "NoteUser", "NoteDate"}) fields().add(f);
}

void NotesBlock::ActiveReport_FetchData(bool& eof) {
  // rows_ is null when no index was given; this check ends the data without dereferencing it.
  if (!rows_ || next_ >= rows_->size()) {
    eof = true;
    return;
  }
  eof = false;
  const NoteRow& n = *(*rows_)[next_++];
  // Every text goes through ExpandEscapes before it reaches its field.
  fields().set("Cat", ExpandEscapes(n.cat));
  fields().set("NoteRef", ExpandEscapes(n.noteRef));
  fields().set("NoteTitle", ExpandEscapes(n.noteTitle));
  fields().set("NoteText", ExpandEscapes(n.noteText));
  fields().set("NoteUser", ExpandEscapes(n.noteUser));
  fields().set("NoteDate", ExpandEscapes(n.noteDate));
}

// The flag says whether the block has a fldHeader heading to size: true for catalogue, section and
// callout notes, false for part and VIN notes.
sRptCatNotes::sRptCatNotes() : NotesBlock(platform::report::layouts::sRptCatNotes, true) {}
sRptSectionNotes::sRptSectionNotes() : NotesBlock(platform::report::layouts::sRptSectionNotes, true) {}
sRptCalloutNotes::sRptCalloutNotes() : NotesBlock(platform::report::layouts::sRptCalloutNotes, true) {}
sRptPartNotes::sRptPartNotes() : NotesBlock(platform::report::layouts::sRptPartNotes, false) {}
sRptVINNotes::sRptVINNotes() : NotesBlock(platform::report::layouts::sRptVINNotes, false) {}

// ---- the report

rptNotes::rptNotes() : Report(platform::report::layouts::rptNotes) {}

// Drops the five indexes of the last run, which the blocks point into, and restarts the catalogue
// cursor.
void rptNotes::ResetState() {
  sections_.clear();
  next_ = 0;
}

void rptNotes::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  printer().setStartSetting(1);
  reports::ApplyLanguageFonts(
      *this, std::vector<reports::HeadingFont>{{"fldHeading", 16.0}, {"fldCatName", 12.0}}, fp.Japanese());
  reports::FitSpec spec;
  // The master fits its page header, detail and footer. GroupHeader1 takes captions below but is
  // left out of the fit.
  spec.sections = {"PageHeader", "Detail", "PageFooter"};
  spec.fontName = fp.FontName();
  spec.fullWidthLines = {"Line1", "Line2", "Line3", "Line4"};
  reports::FitLayoutToPage(*this, pageSetup(), spec, store_);
  reports::ApplyTaggedCaptions(*this, {{[] { return fileProcessor().OpenReportCaptions(); },
                                        {"PageHeader", "GroupHeader1", "Detail", "PageFooter"}}});
}

void rptNotes::ActiveReport_DataInitialize() {
  clsFileProcessor& fp = fileProcessor();
  // Cat is the master's only bound field; each block reads its own indexed section.
  fields().add("Cat");
  // CATNOTES is read once: its catalogue list is the master, its notes the first block's.
  sections_ = {
      std::make_shared<NotesIndex>(fp.OpenCATNOTES()), std::make_shared<NotesIndex>(fp.OpenSECTIONNOTES()),
      std::make_shared<NotesIndex>(fp.OpenCALLOUTNOTES()), std::make_shared<NotesIndex>(fp.OpenPARTNOTES()),
      std::make_shared<NotesIndex>(fp.OpenVINNOTES())};
  next_ = 0;
}

void rptNotes::ActiveReport_FetchData(bool& eof) {
  // at(0) throws std::out_of_range if this runs before DataInitialize has filled sections_.
  const std::vector<std::string>& catalogues = sections_.at(0)->catalogues();
  if (next_ >= catalogues.size()) {
    eof = true;
    return;
  }
  eof = false;
  // Example: CATNOTES naming A, B, then a gives two bands, A and B, because a shares A's key.
  fields().set("Cat", catalogues[next_++]);
  // The blocks are attached after the field is set, since AttachSubReports reads the catalogue
  // back from it.
  AttachSubReports();
}

void rptNotes::AttachSubReports() {
  // Fresh blocks for every catalogue, each reading its indexed section.
  static const char* const controls[] = {"subCatNotes", "subSectionNotes", "subCalloutNotes", "SubPartNotes",
                                         "SubVINNotes"};
  // New block objects for each band, so no band shares a row cursor with another.
  std::shared_ptr<NotesBlock> blocks[] = {
      std::make_shared<sRptCatNotes>(), std::make_shared<sRptSectionNotes>(),
      std::make_shared<sRptCalloutNotes>(), std::make_shared<sRptPartNotes>(),
      std::make_shared<sRptVINNotes>()};
  // Read back from the bound field that FetchData has just set.
  const std::string cat = fields().value("Cat").toString();
  for (std::size_t i = 0; i < 5; ++i) {
    // A plain pointer into sections_, which the master holds until ResetState; the block must
    // finish reading before then.
    blocks[i]->rsData = sections_.at(i).get();
    blocks[i]->CatToPrint = cat;
    control(controls[i]).setSubReport(blocks[i]);
  }
}

}  // namespace talvik
