#pragma once

// A file written through a private temporary beside its target and renamed over it when complete.

#include <filesystem>
#include <string>
#include <string_view>

namespace report::detail {

class ReplacingFile {
 public:
  // Creates the temporary (O_EXCL) in the target's folder with the mode a new file gets under the
  // process's umask; ok() tells whether that worked.
  explicit ReplacingFile(std::filesystem::path target);
  // Removes the temporary unless commit() succeeded.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  bool ok() const { return fd_ >= 0 || committed_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& temporaryPath() const { return temp_; }

  bool write(std::string_view data);
  // Closes the descriptor so that another writer may open the temporary by its path.
  bool closeForReopen();
  // Flushes, closes and renames the temporary over the target.
  bool commit();

 private:
  bool fail(const std::string& what);

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
  std::string error_;
};

}  // namespace report::detail
