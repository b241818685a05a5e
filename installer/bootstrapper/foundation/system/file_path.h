#pragma once

// A path with the file-system tests and operations the installer uses.

#include <sys/types.h>

#include <cstdint>
#include <string>

// A path: a text naming a file or folder, with the file-system tests and path operations the installer
// uses. Names accept "\" and "/" as separators; "/" is what this class writes. Each test looks at the
// file system when it is called.
class CFilePath : public std::string {
 public:
  CFilePath() = default;
  CFilePath(const std::string& s) : std::string(s) {}    // NOLINT: a path is a text
  CFilePath(const char* s) : std::string(s ? s : "") {}  // NOLINT

  // File attributes accepted by SetAttributes.
  static constexpr uint32_t kAttributeReadOnly = 0x1;
  static constexpr uint32_t kAttributeNormal = 0x80;

  bool Exists() const;
  bool IsDirectory() const;
  bool IsFile() const;
  // A regular file (a link to one counts): what the installer reads as a package, a configuration or a
  // file to pack. Devices, pipes and sockets never end or block, so they are refused as inputs.
  bool IsRegularFile() const;
  // Opens a regular file for reading without ever blocking on a pipe; -1 with the last error set
  // (kErrorFileInvalid for anything but a regular file). With `refused`, the file is reached under the
  // shared-folder rule (platform::system::followLinks, then its folder by openFolder): a link another user
  // left in a sticky, world-writable folder, at its name or on the way, gives -1 with access denied and
  // `refused` naming it.
  int OpenForReading(std::string* refused = nullptr) const;
  // Exists and may be written (a file with no write permission bit counts as read-only, also for root).
  bool IsWritable() const;
  bool IsAvailable() const;

  // kAttributeReadOnly clears every write bit; kAttributeNormal (or 0) gives the owner write permission.
  bool SetAttributes(uint32_t attributes) const;
  // True when the file does not exist; false for a read-only file (left in place); else unlinks it.
  bool Delete() const;
  bool CopyTo(const std::string& destination, bool failIfExists) const;
  // Copies what the open file `in` holds from where it stands to its end into the open file `out`: 0, or
  // the errno of the read or write that failed.
  static int CopyData(int in, int out);
  // Bytes free to this user on the volume of the directory part.
  uint64_t GetFreeSpace() const;

  // Appends "/" unless the text already ends with a separator; an empty text stays empty.
  void AddBackslash();
  // Replaces the text by its absolute form ("." and ".." removed, "/" separators); false for an empty text.
  bool MakeFullPath();
  std::string GetDirectory() const;
  std::string GetFileName() const;
  std::string GetExtension() const;
  // The root of an absolute path ("/"); the first three characters of a drive path; else empty.
  std::string GetRoot() const;
  void AppendDirectory(const std::string& part);
  void Append(const std::string& name);

  // System folders by kind: 0 temporary, 1 system root, 2 and 3 system libraries, 4 and 6 programs, 5 and 7
  // shared program files, 8 current directory (all with a trailing "/"), 9 the program file itself.
  static std::string GetSystemPath(int kind);
  // The folder of a shell-folder identifier with a trailing "/"; empty when it has no counterpart here.
  static std::string GetShellFolder(int identifier);
  // The folder of a shell-folder word (case ignored); empty for an unknown word or one without counterpart.
  static std::string GetFolderByName(const std::string& word);

  // Expands %NAME% folder words and wildcard items of a "/"-separated path.
  void ExpandFolderNames();
  // A folder as it was made (device and inode): what a delete of the run's own folder may remove.
  struct FolderMade {
    dev_t device = 0;
    ino_t inode = 0;
  };
  // DeleteDirectory's flag that deletes read-only files too (a run's own folder, whatever was made in it).
  static constexpr int kDeleteReadOnly = 4;
  // Recursive delete: flag 1 descends into subfolders, flag 2 deletes files. Links are never followed. With
  // `made`, only while the name holds that folder: a folder or link put there in its place stays (false,
  // file-not-found).
  bool DeleteDirectory(int flags, const FolderMade* made = nullptr) const;
  // Creates every missing level, each one inside the level before it as platform::system::openFolder opened
  // it, so that a link another user left in a shared folder never leads the folders elsewhere; raises id 16
  // with the level that could not be made, id 37 with the reason when such a link stands on the way.
  void CreateDirectories() const;
  // The folder opened through that same walk, made first when it is missing and `create`: an O_PATH
  // descriptor the caller closes. Raises as CreateDirectories does; id 16 with the folder when it cannot be
  // opened, or with `orNone` -1 then (a link refused still raises id 37).
  int OpenDirectory(bool create, bool orNone = false) const;
  // Raises id 37 with the reason the link `link`, another user's in a shared folder, is not followed.
  [[noreturn]] static void RefuseLink(const std::string& link);
};

// True when another user could change what `folder` holds: it, or a folder above it, is another user's (not
// root's) or writable by others without the sticky bit, so that its entries could be renamed and replaced.
// A run's working folders are made only where this is false. `resolved` gets the path with its links
// resolved: the run uses that one, so no link can be changed to point elsewhere afterwards.
bool OthersMayTamperWith(const std::string& folder, std::string* resolved = nullptr);
