#pragma once

// The catalogue notes report `rptNotes` (NOTES) with its five notes blocks, and the comments and fax form
// `rptComments` (COMMENTS) with its vehicle, error and version blocks. Each fits its stored layout to the
// page setup, takes its texts by tag from the print file and attaches its blocks through the shared report
// steps.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/report/report.h"
#include "print/core/report_link.h"
#include "print/printfile/records.h"
#include "print/reports/common/layout_steps.h"
#include "print/reports/common/report_frame.h"

namespace talvik {

// One note as a block prints it.
struct NoteRow {
  std::string cat, noteRef, noteTitle, noteText, noteUser, noteDate;
};

// One notes section read once and indexed by catalogue (names compared without case), so that every block
// finds its catalogue's notes at once, in file order, however long the section is.
class NotesIndex {
 public:
  explicit NotesIndex(Records rs);
  // The index points into its own rows.
  NotesIndex(const NotesIndex&) = delete;
  NotesIndex& operator=(const NotesIndex&) = delete;

  // The printable notes of a catalogue in file order; empty when it has none. The first record of a
  // catalogue whose NOTEREF and NOTETEXT are both blank only names it and is not among them; a later such
  // record is (its title, user and date print under an empty reference).
  const std::vector<const NoteRow*>& notesOf(std::string_view cat) const;
  // Every catalogue the section names, once each, as first written, in order of first appearance.
  const std::vector<std::string>& catalogues() const { return catalogues_; }
  std::size_t size() const { return rows_.size(); }

 private:
  std::vector<NoteRow> rows_;
  std::vector<std::string> catalogues_;
  std::unordered_map<std::string, std::vector<const NoteRow*>> byCat_;
};

// A notes block: the notes of `CatToPrint` in `rsData`. A block with nothing to print closes itself, so its
// heading does not print either.
class NotesBlock : public platform::report::Report {
 public:
  const NotesIndex* rsData = nullptr;
  std::string CatToPrint;

 protected:
  NotesBlock(const platform::report::EmbeddedLayout& layout, bool headed);
  void ActiveReport_ReportStart() override;
  void ActiveReport_DataInitialize() override;
  void ActiveReport_FetchData(bool& eof) override;
  void ResetState() override { next_ = 0; }

 private:
  bool headed_;
  const std::vector<const NoteRow*>* rows_ = nullptr;
  std::size_t next_ = 0;
  reports::RunStore store_;
};

class sRptCatNotes : public NotesBlock {
 public:
  sRptCatNotes();
};
class sRptSectionNotes : public NotesBlock {
 public:
  sRptSectionNotes();
};
class sRptCalloutNotes : public NotesBlock {
 public:
  sRptCalloutNotes();
};
class sRptPartNotes : public NotesBlock {
 public:
  sRptPartNotes();
};
class sRptVINNotes : public NotesBlock {
 public:
  sRptVINNotes();
};

// One band per catalogue of CATNOTES (in order of first appearance), each with its five blocks.
class rptNotes : public platform::report::Report {
 public:
  rptNotes();

 protected:
  void ActiveReport_ReportStart() override;
  void ActiveReport_DataInitialize() override;
  void ActiveReport_FetchData(bool& eof) override;
  void ResetState() override;

 private:
  void AttachSubReports();

  // The catalogue list (CATNOTES, also the first block's section) and the five indexed sections.
  std::vector<std::shared_ptr<const NotesIndex>> sections_;
  std::size_t next_ = 0;
  reports::RunStore store_;
};

// The vehicle details block of the fax form.
class sRptVehicle : public reports::RowReport {
 public:
  sRptVehicle();

 protected:
  void ActiveReport_ReportStart() override;

 private:
  reports::RunStore store_;
};

// The error lines block of the fax form.
class sRptErrors : public reports::RowReport {
 public:
  sRptErrors();

 protected:
  void ActiveReport_ReportStart() override;

 private:
  reports::RunStore store_;
};

// The application and data version block of the fax form.
class sRptVersion : public platform::report::Report {
 public:
  sRptVersion();

 protected:
  void ActiveReport_ReportStart() override;

 private:
  reports::RunStore store_;
};

// The comments and fax form.
class rptComments : public platform::report::Report {
 public:
  rptComments();

 protected:
  void ActiveReport_ReportStart() override;

 private:
  void GroupHeader1_Format();
  void PageHeader_Format();

  reports::RunStore store_;
};

// The comments field's text: the caption value, then each line ended by a carriage return.
std::string commentsText(const std::string& caption, Records lines);

// The shared instance factory of the notes and comments reports; nullptr for any other id.
ReportRef createNotesReport(ReportId id);

}  // namespace talvik
