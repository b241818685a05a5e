#pragma once

// INI files with the semantics of the private-profile functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// INI files with the semantics of the Windows private-profile functions: "[section]" lines and "key=value"
// lines; section and key names compare without regard to case; blanks around names and values are dropped
// and one pair of matching quotes around a value is removed; lines starting with ";" are comments; the first
// of repeated sections or keys wins. A missing file (or anything but a regular file) reads as empty; a file
// that starts with a byte-order mark is read, and written back, as UTF-16LE or UTF-8. Writes keep every other
// line as it was and replace the file atomically; writers in any process take turns, so none loses another's
// change.
namespace platform::profile {

// One "key=value" line of a section: the key as written (blanks dropped), the value unquoted.
struct Entry {
  std::string key;
  std::string value;

  bool operator==(const Entry&) const = default;
};

class Document {
 public:
  // How the file stores its text: UTF-8, or, after a byte-order mark, UTF-8 or UTF-16LE.
  enum class Encoding { Utf8, Utf8Bom, Utf16Le };

  Document() = default;
  // The file's bytes; a byte-order mark chooses the encoding, which serialize keeps.
  static Document parse(const std::string& bytes);
  std::string serialize() const;
  Encoding encoding() const { return encoding_; }

  std::optional<std::string> get(const std::string& section, const std::string& key) const;
  std::vector<std::string> keys(const std::string& section) const;
  // Every key keys() lists, in file order, with the value get() gives for it: a repeated key repeats the
  // value of its first line.
  std::vector<Entry> entries(const std::string& section) const;
  std::vector<std::string> sections() const;
  // Sets a value (adds the section at the end, the key after the section's last entry); nullopt deletes it.
  void set(const std::string& section, const std::string& key, const std::optional<std::string>& value);
  void removeSection(const std::string& section);

 private:
  std::vector<std::string> lines_;  // as read, without line ends
  std::string eol_ = "\r\n";
  Encoding encoding_ = Encoding::Utf8;
};

// The value, or `defaultValue` (its trailing blanks removed) when the file, the section or the key is
// missing.
std::string getString(const std::string& path, const std::string& section, const std::string& key,
                      const std::string& defaultValue);
std::vector<std::string> getKeys(const std::string& path, const std::string& section);
// A section's keys with their values in one read of the file, as getKeys and getString would give them;
// empty when the file or the section is missing.
std::vector<Entry> getEntries(const std::string& path, const std::string& section);
std::vector<std::string> getSections(const std::string& path);
// Writes (nullopt deletes) a value; creates the file when missing. Returns 0 or a Windows error number. A
// file that is there but cannot be read whole is never written over: 5 when this user may not read it, or
// something other than a file stands in its place; 267 for a folder; 223 for a file past 64 MiB; the
// system's error for a failed read. The file is replaced whole through a temporary in its own folder or left
// byte for byte: a folder where none can be made (5 when this user may not write there, 112 when the disk
// or its inodes are full) refuses the write, never rewrites the file in place. A symbolic link is followed:
// the file it leads to is replaced and the link stays. The new file keeps the owner (where this user may),
// mode and access list; 5 for a file with a second name (a hard link) or whose access list cannot be kept,
// 223 for a change that would take the file past 64 MiB.
uint32_t writeString(const std::string& path, const std::string& section, const std::string& key,
                     const std::optional<std::string>& value);
uint32_t deleteSection(const std::string& path, const std::string& section);
// After a write of this thread that failed on the file: the file and why, in words ("/x/a.ini is left as it
// was: Cannot create a file in /x: Permission denied"); empty after one that did not.
const std::string& lastWriteProblem();

}  // namespace platform::profile
