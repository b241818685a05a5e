// Jobs handed to the print system through libcups.
#include <cups/cups.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/printing/print_job.h"

namespace platform::printing {

namespace {

// The options of a job, freed whatever happens.
class JobOptions {
 public:
  ~JobOptions() { cupsFreeOptions(count_, options_); }
  void add(const char* name, const std::string& value) {
    count_ = cupsAddOption(name, value.c_str(), count_, &options_);
  }
  int count() const { return count_; }
  cups_option_t* options() const { return options_; }

 private:
  int count_ = 0;
  cups_option_t* options_ = nullptr;
};

// The standard (PWG) name of a sheet, which every queue maps onto its own: a custom one for a sheet that
// has none, measured to a tenth of a millimetre (the sheet comes in twips, which are no round millimetres).
std::string mediaName(double widthMm, double heightMm) {
  const int w = static_cast<int>(std::lround(std::min(widthMm, heightMm) * 10)) * 10;
  const int h = static_cast<int>(std::lround(std::max(widthMm, heightMm) * 10)) * 10;
  pwg_media_t* media = pwgMediaForSize(w, h);
  return media && media->pwg ? std::string(media->pwg) : std::string();
}

}  // namespace

bool submitPdfJob(const PrintJob& job, const std::string& pdfPath, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (job.printer.empty()) return fail("no printer is named for it");
  // The queue takes the name alone; an instance only brings its saved options.
  const std::size_t slash = job.printer.find('/');
  const std::string queue = job.printer.substr(0, slash);
  JobOptions options;
  if (cups_dest_t* dest =
          cupsGetNamedDest(CUPS_HTTP_DEFAULT, queue.c_str(),
                           slash == std::string::npos ? nullptr : job.printer.c_str() + slash + 1)) {
    for (int i = 0; i < dest->num_options; ++i) options.add(dest->options[i].name, dest->options[i].value);
    cupsFreeDests(1, dest);
  }
  for (const auto& [name, value] : job.options) options.add(name.c_str(), value);
  if (const std::string media = mediaName(job.paperWidthMm, job.paperHeightMm); !media.empty())
    options.add("media", media);
  options.add("orientation-requested", job.landscape ? "4" : "3");
  options.add("copies", std::to_string(std::max(1, job.copies)));
  options.add("document-format", "application/pdf");
  const int id = cupsPrintFile2(CUPS_HTTP_DEFAULT, queue.c_str(), pdfPath.c_str(), job.title.c_str(),
                                options.count(), options.options());
  if (id <= 0) {
    const char* why = cupsLastErrorString();
    return fail("the print system refused it: " + std::string(why && *why ? why : "no reason given"));
  }
  return true;
}

}  // namespace platform::printing
