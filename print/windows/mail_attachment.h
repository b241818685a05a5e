#pragma once

// The e-mail attachment of one send attempt: a private folder (mkdtemp, 0700) that holds the exported
// report or the copy of the order file and is removed with its contents after the attempt, whatever
// happened.

#include <string>

#include "platform/system/file_io.h"

namespace talvik {

// A name the user typed for the attachment: not empty, no "/", "\", "..", or control characters.
bool isValidAttachmentName(const std::string& name);

class AttachmentFolder {
 public:
  AttachmentFolder() = default;
  ~AttachmentFolder() { remove(); }
  AttachmentFolder(const AttachmentFolder&) = delete;
  AttachmentFolder& operator=(const AttachmentFolder&) = delete;

  // Creates the folder "talvik-mail-XXXXXX" under $TMPDIR (else /tmp), marked as a live attempt's until it
  // is removed; false with a reason. First the folders of the user's own attempts whose program was ended
  // before removing them go (exactly the names, kind and mode create() gives them, when no live attempt
  // holds them).
  bool create(std::string* why);
  const std::string& path() const { return path_; }
  // Removes the folder and the files in it, through the folders opened when it was made; nothing when there
  // is none.
  void remove();

 private:
  std::string path_;
  std::string name_;
  int baseFd_ = -1;    // the folder it stands in
  int folderFd_ = -1;  // the attachment folder itself
  platform::system::FileLock live_;
};

// Copies the order file (a regular file, never through a symlink) to `target`, which must not exist yet.
// The original stays where it is. False with a reason.
bool copyOrderFile(const std::string& from, const std::string& target, std::string* why);

}  // namespace talvik
