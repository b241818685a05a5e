#pragma once

// Files the print file names and the program writes or deletes (PDFFILE, IMAGEFILE, PRINTPREF, EMAILHISTORY,
// ORDERFILE) come from outside: a symlink or anything but a regular file at such a path is refused, so a
// print file cannot turn a write or a delete onto another file.

#include <string>

namespace talvik {

// True when the path names a regular file or nothing yet; false (with a reason) for an empty path, a symlink,
// a folder, a device or a pipe, or another user's link in a shared folder on the way (the reason naming it).
bool isSafeTargetPath(const std::string& path, std::string* why = nullptr);
// Deletes the regular file at the path; true when one was deleted. Symlinks and other kinds are left alone,
// and so is a file reached through another user's link in a shared folder.
bool removeRegularFile(const std::string& path);
// open(2) that refuses symlinks and non-regular files; -1 with errno set on refusal (ELOOP, EINVAL, EACCES
// for another user's link in a shared folder on the way).
int openRegularFile(const std::string& path, int flags, unsigned mode = 0600);

}  // namespace talvik
