#pragma once

// Handing a finished job to the print system. The job is a whole PDF file the caller has written and
// checked; the print system's own library sends it to the queue with the job's settings, and its answer
// decides: a queue that refuses the job, an unreachable scheduler or a failed transfer is a failure with
// the print system's reason, never a job reported as printed.

#include <string>
#include <utility>
#include <vector>

namespace platform::printing {

struct PrintJob {
  // The queue ("name" or "name/instance"); the instance's saved options apply as the print system's own
  // dialogs apply them.
  std::string printer;
  std::string title;
  // The job's sheet, portrait, in millimetres; the queue gets its standard media name.
  double paperWidthMm = 210;
  double paperHeightMm = 297;
  bool landscape = false;
  int copies = 1;
  // What else the job was given (a print dialog's choices: two-sided, pages per sheet, a range of pages), as
  // the print system's option names and values. They go over the queue's saved options; the settings above
  // go over them.
  std::vector<std::pair<std::string, std::string>> options;
};

// Sends the PDF file at `pdfPath` as one job. True once the print system has taken all of it; false with
// the print system's reason in `error` (if given).
bool submitPdfJob(const PrintJob& job, const std::string& pdfPath, std::string* error = nullptr);

}  // namespace platform::printing
