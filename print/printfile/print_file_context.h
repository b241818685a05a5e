#pragma once

// What the print-file reader knows of the run: the program's arguments (the print file's path is the value
// of "-dp"), the key the job's files decipher with, the code page the text was read in, and what became of
// the print file and its picture. The job fills it; the reader reads it and records outcomes in it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvik {

struct PrintFileContext {
  // The program's arguments after its own path, and the command line made of them.
  std::vector<std::string> arguments;
  std::string commandLine;
  // Key number the print file deciphered with; the picture file deciphers with the same (set from the
  // settings when the print file is loaded).
  std::int32_t keyNumber = 0;
  // Code page the loaded print file's text was read in (the preference file's texts use it too).
  std::string codePage = "WINDOWS-1252";
  // True once the print file deciphered: only then may the run delete it.
  bool printFileDeciphered = false;
  // True once the run left the picture file in place because it is no picture (said once, however often it
  // is asked); the job then ends with a failure.
  bool imageLeftInPlace = false;
  // The first answer to whether the picture file is the catalogue's picture, for the file as it stood then
  // (its device, inode, size and change time): deleting it asks again only when the file changed since, so
  // the decoder speaks once a job.
  struct PictureAnswer {
    std::string path;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t changedSeconds = 0, changedNanoseconds = 0;
    bool isCataloguePicture = false;
    std::string why;
  };
  std::optional<PictureAnswer> pictureAnswer;
  // The warnings about the job's values given so far: each is said once a job, however often its line is
  // formatted and by however many reports of the job.
  std::set<std::string> warningsGiven;
};

PrintFileContext& printFileContext();
// Sets the arguments and builds the command line: arguments joined by blanks, one holding a blank quoted.
void setProgramArguments(const std::vector<std::string>& args);

}  // namespace talvik
