/*
 * Builds the inputs of an IMAGE print job for tests. One function writes a one-colour PNG with Qt
 * and enciphers it by running the talvik program; the other builds the print file's text that
 * names the enciphered picture.
 */
#include "tests/support/illustration_job.h"

#include <QImage>

#include "tests/support/program_runner.h"

namespace testsupport {

bool writeEncipheredPicture(const std::string& talvik, const std::filesystem::path& out, int width,
                            int height, std::string* error) {
  // The plain PNG sits beside `out` with ".png" appended, so pic.enc gives pic.enc.png, and it is
  // removed whether or not enciphering succeeded.
  const std::filesystem::path plain = out.string() + ".png";
  QImage picture(width, height, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  if (!picture.save(QString::fromStdString(plain.string()), "PNG")) {
    *error = "the picture could not be saved as " + plain.string();
    return false;
  }
  ProgramRun e = runProgram({talvik, "--encipher", plain, out});
  std::error_code ec;
  std::filesystem::remove(plain, ec);
  if (e.exitStatus != 0) {
    *error = "talvik --encipher failed: " + e.err;
    return false;
  }
  return true;
}

std::string illustrationJob(const std::filesystem::path& picture, const std::vector<std::string>& metadata) {
  std::string meta;
  // Each metadata line is ended with CRLF and placed after IMAGEFILE inside METADATA: {"A=1"} adds
  // "A=1\r\n" just before "</METADATA>".
  for (const std::string& line : metadata) meta += line + "\r\n";
  return "<METADATA>\r\nPRINTTYPE=IMAGE\r\nFONTNAME=Liberation Sans\r\nFRANCHISE=128\r\nIMAGEFILE=" +
         picture.string() + "\r\n" + meta +
         "</METADATA>\r\n<PRINTTYPES>\r\nDESCRIPTION=Illustration|PRINTTYPE=IMAGE|\r\n</PRINTTYPES>\r\n"
         "<IMAGEHEADER>\r\nTITLE=Front suspension<CR>Left side\r\n</IMAGEHEADER>\r\n"
         "<REPORTCAPTIONS>\r\nVIN=1ABCD23EFG4567890\r\n</REPORTCAPTIONS>\r\n<LEXICON>\r\n856=Licensed "
         "data\r\n"
         "</LEXICON>\r\n<IMAGERECTS>\r\n"
         "TYPE=1|DECODE=First callout|LEFT=100|RIGHT=400|TOP=100|BOTTOM=200|COLOR=255|FONTSIZE=12|\r\n"
         "TYPE=3|DECODE=Bottom callout|LEFT=2000|RIGHT=2600|TOP=1500|BOTTOM=1600|COLOR=0|FONTSIZE=12|\r\n"
         "</IMAGERECTS>\r\nEND\r\n";
}

}  // namespace testsupport
