// Reading the print file: sections, pairs and the records the reports use.
#include "print/printfile/file_processor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/text/text.h"
#include "print/printfile/errors.h"
#include "print/printfile/picture.h"
#include "print/printfile/print_file_context.h"
#include "print/printfile/print_text.h"
#include "print/printfile/safe_files.h"

namespace talvik {

namespace {

std::unique_ptr<clsFileProcessor>& processorSlot() {
  static std::unique_ptr<clsFileProcessor> p;
  return p;
}

std::string removeLineFeeds(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    if (c != '\n') r.push_back(c);
  }
  return r;
}

// Trimmed key and value of a KEY=VALUE text without copying (a key holding a line feed is rare: copied).
struct Pair {
  std::string_view key;
  std::string_view value;
  std::string keyStore;
};

void splitPair(std::string_view text, Pair& p) {
  checkPairLength(text);
  std::size_t eq = 0;
  while (eq < text.size() && text[eq] != '=') ++eq;
  if (eq == text.size()) eq = std::string_view::npos;
  if (eq == std::string_view::npos) {
    p.key = p.value = {};
    return;
  }
  std::string_view k = text.substr(0, eq);
  if (k.find('\n') != std::string_view::npos) {
    p.keyStore = trimmed(removeLineFeeds(k));
    p.key = p.keyStore;
  } else {
    p.key = trimBlanks(k);
  }
  p.value = trimBlanks(text.substr(eq + 1));
}

// Lines of a section: after the first line equal to "<NAME>" up to the first line reading "</NAME>" in any
// case.
template <typename F>
void walkSection(std::string_view name, F&& onLine) {
  const DataSource& ds = dataSource();
  std::string upper = platform::text::asciiUpper(trimBlanks(name));
  std::string open = "<" + upper + ">";
  std::string close = "</" + upper + ">";
  std::int32_t at = ds.findLine(open);
  if (at == 0) return;
  for (std::int32_t n = at + 1; n <= ds.lineCount(); ++n) {
    std::string_view line = ds.line(n);
    if (platform::text::equalsIgnoreCase(line, close)) return;
    if (!onLine(line)) return;
  }
}

}  // namespace

DataSource& dataSource() {
  static DataSource ds;
  return ds;
}

clsFileProcessor& fileProcessor() {
  auto& p = processorSlot();
  if (!p) p = std::make_unique<clsFileProcessor>();
  return *p;
}

bool fileProcessorExists() {
  return processorSlot() != nullptr;
}
void releaseFileProcessor() {
  processorSlot().reset();
}

std::string clsFileProcessor::GetPrintFile(std::string& strParameter) const {
  // The program's arguments arrive split already: the switch's value is the next argument, exactly as given
  // (blanks and quote characters included).
  const PrintFileContext& run = printFileContext();
  const auto& args = run.arguments;
  if (args.empty()) return GetPrintFile(run.commandLine, strParameter);
  strParameter = platform::text::asciiUpper(strParameter);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (platform::text::asciiUpper(trimBlanks(args[i])) != strParameter) continue;
    return i + 1 < args.size() ? trimmed(args[i + 1]) : std::string();
  }
  return {};
}

std::string clsFileProcessor::GetPrintFile(std::string_view cl, std::string& strParameter) {
  strParameter = platform::text::asciiUpper(strParameter);
  if (cl.size() > 32767) return {};
  std::size_t tokenStart = 0;
  bool inQuote = false;
  for (std::size_t i = 0; i < cl.size(); ++i) {
    if (cl[i] == '"') inQuote = !inQuote;
    bool last = i + 1 == cl.size();
    if ((cl[i] != ' ' || inQuote) && !last) continue;
    std::string token = platform::text::asciiUpper(trimBlanks(cl.substr(tokenStart, i + 1 - tokenStart)));
    tokenStart = i + 1;
    if (token != strParameter) continue;
    if (last) return {};
    std::size_t v = i + 1;
    std::size_t end;
    if (cl[v] == '"') {
      ++v;
      end = cl.find('"', v);
    } else {
      end = cl.find(' ', v);
    }
    if (end == std::string_view::npos) end = cl.size();
    return trimmed(cl.substr(v, end - v));
  }
  return {};
}

std::string clsFileProcessor::PairKey(std::string_view line) {
  Pair p;
  splitPair(line, p);
  return std::string(p.key);
}

std::string clsFileProcessor::PairValue(std::string_view line) {
  Pair p;
  splitPair(line, p);
  return std::string(p.value);
}

std::string clsFileProcessor::GetSectionValue(std::string_view section, std::string_view key) const {
  std::string wanted = platform::text::asciiUpper(key);
  std::string result;
  walkSection(section, [&](std::string_view line) {
    Pair p;
    splitPair(line, p);
    if (!platform::text::equalsIgnoreCase(p.key, wanted)) return true;
    result.assign(p.value);
    return false;
  });
  return result;
}

Records clsFileProcessor::ReadKeyValueSection(std::string_view section) const {
  Records rs;
  const bool pricing = section == "PRICING";
  const bool systemInfo = section == "SYSTEMINFO";
  walkSection(section, [&](std::string_view line) {
    Pair p;
    splitPair(line, p);
    if (pricing && !platform::text::equalsIgnoreCase(p.key.substr(0, 5), "PRICE")) return true;
    rs.AddNew();
    rs.fTag.assign(p.key);
    if (systemInfo && platform::text::equalsIgnoreCase(p.key, "MEMORY")) {
      rs.fValue = TotalMemoryText();
    } else {
      rs.fValue.assign(p.value);
    }
    rs.Update();
    return true;
  });
  if (rs.RecordCount() > 0) rs.MoveFirst();
  return rs;
}

Records& clsFileProcessor::LoadMultipleDetails(Records& rs, std::string_view strCategory) const {
  const bool emptyLineRule = strCategory == "VINPRICELIST" || strCategory == "ORDERRECORDS";
  std::vector<std::string_view> lines;
  walkSection(strCategory, [&](std::string_view line) {
    if (!line.empty()) lines.push_back(line);
    return true;
  });
  // The set keeps the store's text and splits a line's pairs when its record is read.
  rs.ReadRecordLines(dataSource().text(), lines, emptyLineRule);
  return rs;
}

Records clsFileProcessor::OpenComments() const {
  Records rs;
  walkSection("COMMENTS", [&](std::string_view line) {
    rs.AddNew();
    rs.fComments.assign(line);
    rs.Update();
    return true;
  });
  if (rs.RecordCount() > 0) rs.MoveFirst();
  return rs;
}

Records clsFileProcessor::OpenTessil() const {
  Records rs;
  walkSection("SCREENBUFFER", [&](std::string_view line) {
    rs.AddNew();
    rs.fBuffer.assign(line);
    rs.Update();
    return true;
  });
  if (rs.RecordCount() > 0) rs.MoveFirst();
  return rs;
}

std::string clsFileProcessor::PrintType() {
  if (printType_.empty()) printType_ = GetSectionValue("METADATA", "PRINTTYPE");
  return printType_;
}

std::string clsFileProcessor::upperCasedValue(std::string_view section, std::string_view key) const {
  return platform::text::asciiUpper(GetSectionValue(section, key));
}

std::string clsFileProcessor::orDefault(std::string_view section, std::string_view key,
                                        std::string_view dflt) const {
  std::string v = GetSectionValue(section, key);
  return v.empty() ? std::string(dflt) : v;
}

bool clsFileProcessor::trueExact(std::string_view section, std::string_view key) const {
  return GetSectionValue(section, key) == "TRUE";
}

bool clsFileProcessor::trueAnyCase(std::string_view section, std::string_view key) const {
  return upperCasedValue(section, key) == "TRUE";
}

std::int16_t clsFileProcessor::toInt16OrZeroValue(const std::string& v) {
  return toInt16OrZero(v);
}

platform::decipher::Result clsFileProcessor::ImageData() const {
  std::string path = ImageFile();
  if (path.empty()) return {false, {}, "the print file names no picture file"};
  return platform::decipher::decipherFile(path, printFileContext().keyNumber);
}

namespace {

// The file at `path` as the job's picture.
struct PictureCheck {
  // Empty when it deciphers and decodes (into the image given); else why not, worded to follow "picture file
  // PATH".
  std::string why;
  // It deciphers under the job's key and its header reads as a picture, even where its pixels are refused:
  // the catalogue's own picture file.
  bool isCataloguePicture = false;
};

// The file as it stands, for telling whether an earlier answer about it still holds.
PrintFileContext::PictureAnswer standing(const std::string& path, const struct stat& st) {
  PrintFileContext::PictureAnswer a;
  a.path = path;
  a.device = static_cast<std::uint64_t>(st.st_dev);
  a.inode = static_cast<std::uint64_t>(st.st_ino);
  a.size = static_cast<std::uint64_t>(st.st_size);
  a.changedSeconds = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  a.changedNanoseconds = static_cast<std::int64_t>(st.st_ctim.tv_nsec);
  return a;
}

bool sameFile(const PrintFileContext::PictureAnswer& a, const PrintFileContext::PictureAnswer& b) {
  return a.path == b.path && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.changedSeconds == b.changedSeconds && a.changedNanoseconds == b.changedNanoseconds;
}

PictureCheck checkPicture(const std::string& path, std::int32_t keyNumber, QImage* image) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {errno == ENOENT ? "is missing" : "cannot be examined"};
  if (!S_ISREG(st.st_mode)) return {"is not a regular file"};
  platform::decipher::Result r = platform::decipher::decipherFile(path, keyNumber);
  if (!r.ok) {
    std::string_view why = r.error;
    if (why.rfind(path + ": ", 0) == 0) why.remove_prefix(path.size() + 2);
    return {"does not decipher (" + std::string(why) + ")"};
  }
  PictureCheck check;
  check.isCataloguePicture = decodePicture(r.data, image, &check.why) != PictureKind::NotAPicture;
  // The answer for the file as it stood before it was read; a file changed meanwhile is asked about again.
  PrintFileContext::PictureAnswer answer = standing(path, st);
  answer.isCataloguePicture = check.isCataloguePicture;
  answer.why = check.why;
  printFileContext().pictureAnswer = std::move(answer);
  return check;
}

}  // namespace

JobPicture clsFileProcessor::ImagePicture() const {
  JobPicture p;
  const std::string path = ImageFile();
  if (path.empty()) {
    p.error = "The print file names no picture file.";
    return p;
  }
  const PictureCheck check = checkPicture(path, printFileContext().keyNumber, &p.image);
  if (!check.why.empty()) p.error = "The picture file " + path + " " + check.why + ".";
  return p;
}

// Only a file that deciphers and whose header reads as a picture is the catalogue's picture file, deleted
// even when its pixels are refused (too large to show, damaged): anything else the print file names (a user's
// file, another queued print file, a picture under another key) is left in place, and so is a picture that
// cannot be deleted; the run says why once and ends with a failure. The answer given when the picture was
// shown holds while the file is unchanged.
void clsFileProcessor::DeleteImageFile() const {
  try {
    const std::string path = ImageFile();
    PrintFileContext& job = printFileContext();
    struct stat st {};
    if (path.empty() || job.imageLeftInPlace || ::lstat(path.c_str(), &st) != 0) return;
    PictureCheck check;
    if (job.pictureAnswer && S_ISREG(st.st_mode) && sameFile(*job.pictureAnswer, standing(path, st))) {
      check.isCataloguePicture = job.pictureAnswer->isCataloguePicture;
      check.why = job.pictureAnswer->why;
    } else {
      check = checkPicture(path, job.keyNumber, nullptr);
    }
    std::string why = check.why;
    if (check.isCataloguePicture) {
      errno = 0;
      if (removeRegularFile(path)) return;
      why = std::string("cannot be deleted (") + std::strerror(errno ? errno : EINVAL) + ")";
    }
    job.imageLeftInPlace = true;
    using platform::text::escapeControls;
    using platform::text::EscapeStyle;
    std::fprintf(stderr, "talvik: picture file %s left in place: it %s\n",
                 escapeControls(path, EscapeStyle::Quoted).c_str(),
                 escapeControls(why, EscapeStyle::Quoted).c_str());
  } catch (const std::exception&) {
  }
}

void clsFileProcessor::DeletePrintFile() const {
  if (!printFileContext().printFileDeciphered) return;
  std::string sw = "-dp";
  removeRegularFile(GetPrintFile(sw));
}

}  // namespace talvik
