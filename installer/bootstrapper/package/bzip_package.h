#pragma once

// A package file of bzip2-compressed entries, alone or after a program.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "installer/bootstrapper/package/ipackage.h"

// A package file: entries appended to a plain file, or to a program file after its image and an 8-byte
// end-of-package slot whose position the program's resource 99 records. Entries are found by walking
// the 44-byte headers backwards from the package's end; the walk must land exactly on the package's start,
// so a damaged or truncated package is reported instead of being read as a shorter one.
class CBzipPackage : public IPackage {
 public:
  struct inmemory_file_header_t {
    std::string name;  // lower-cased
    uint64_t fileSize = 0;
    uint64_t flags = 0;
    uint64_t dataStart = 0;
    uint64_t nameStart = 0;
    uint64_t headerPosition = 0;
    uint32_t chunkSize = 0;
  };

  // kReadWrite creates a missing package file; kReadWriteExisting opens only a file that exists (one that
  // another party removed is not made anew).
  enum OpenMode { kReadOnly = 0, kReadWrite = 1, kReadWriteExisting = 2 };
  static constexpr int kDuplicateName = 52;

  CBzipPackage();
  ~CBzipPackage() override;

  void OpenPackage(const std::string& path, int mode);
  // Opens the file `path` reaches (a descriptor's own path, "/proc/self/fd/N", for a file a writer made and
  // holds open) as the package the user knows as `shownAs`: messages, the lock between objects and the
  // kind of file (a program by the extension "exe" or "dll") go by that name; the bytes by `path`.
  void OpenPackage(const std::string& path, int mode, const std::string& shownAs);
  void ClosePackage();
  // 0 when added or when the path is empty; kDuplicateName when an entry of that name exists.
  int AddFile(const std::string& path, PackageProgressCallback callback, void* context);
  // Adds several files in one stream of blocks, so the workers never wait at a file boundary. Gives each
  // path's AddFile result. Files are read ahead of the one being written, yet every file's log lines,
  // failures and hooks come in path order, as one AddFile call after another would give them: `onStart`
  // with the path as its turn comes, `onDone` with the path and its result once it is finished. Empty
  // paths are passed over. A failure keeps the entries finished before it.
  std::vector<int> AddFiles(const std::vector<std::string>& paths, PackageProgressCallback callback,
                            void* context, const std::function<void(const std::string&)>& onStart = {},
                            const std::function<void(const std::string&, int)>& onDone = {});
  void RemoveFile(const char* name);
  // Erases the named entries in one pass over the file: every later byte moves down once and the headers
  // are walked once, however many entries go. Names not in the package are passed over.
  void RemoveFiles(const std::vector<std::string>& names);

  void GetFile(const char* name, int outputFd, PackageProgressCallback callback, void* context) override;
  // Extracts several entries (name, output) in one stream of blocks; each as GetFile would.
  void GetFiles(const std::vector<std::pair<std::string, int>>& outputs, PackageProgressCallback callback,
                void* context);
  CDelimitedList GetAllFilenames() override;
  std::vector<std::string> ListFilenames() override;
  uint64_t GetFileSize(const char* name) override;
  bool FileExists(const char* name) override;

  // Compression of the blocks of later AddFile calls (on at construction).
  void SetCompress(bool compress);
  bool GetCompress() const { return compress_; }

  bool IsOpen() const { return open_; }
  const std::string& GetPath() const { return packagePath_; }
  // Where the end-of-package slot lies (0: none) and the offset just past the last entry.
  uint64_t GetSlotPosition() const { return slotPosition_; }
  uint64_t GetPackageEnd() const { return packageEnd_; }
  // The entries as loaded (for tests and tools).
  std::vector<inmemory_file_header_t> GetEntries();

  // The lock of this object (the pack command switches compression under it).
  CNamedMutex& Lock() { return lock_; }

 protected:
  // A group goes through GetFiles: one stream of blocks.
  void ExtractGroup(const std::vector<std::pair<std::string, int>>& outputs, PackageProgressCallback callback,
                    void* context) override;

 private:
  // The stages of adding and extracting (bzip_package_transfer.cpp): a reader that cuts the sources, or
  // the stored entries, into blocks; the compressor or decompressor on the block pool; and a writer that
  // lays out the entries, or the extracted files, in order.
  struct AddRun;
  class SourceReader;
  class EntryWriter;
  struct ExtractRun;
  class StoredBlockReader;
  class ExtractWriter;

  // Closes the package file after opening or closing it failed: the object is left closed and empty.
  void DropFile();
  void GetRCPackagePositionUpdate(bool create);
  void LoadHeaders();
  void EraseFiles(std::vector<inmemory_file_header_t> entries);
  void RequireOpen(const char* operation);
  void RequireWritable(const char* operation);
  uint64_t FileSizeOf(int fd);
  void ReadFromFile(int fd, void* buffer, size_t size, uint64_t position, const std::string& payload);
  // Reads the full count; 0, or the system error with the bytes read so far in `done`.
  static uint32_t ReadAt(int fd, void* buffer, size_t size, uint64_t position, size_t& done);
  [[noreturn]] void ReadFailed(const std::string& payload, uint32_t systemError, size_t done, size_t size);
  void WriteToFile(int fd, const void* buffer, size_t size, uint64_t position, const std::string& payload);
  [[noreturn]] void Damaged(const std::string& what, uint64_t offset, size_t entryFromEnd);
  [[noreturn]] void DamagedBlock(const inmemory_file_header_t& entry, size_t block, const std::string& what,
                                 uint64_t offset);
  [[noreturn]] void FailMissingSource(const std::string& path);

  // Logs "<operation>#<line>: <message>" at error level and raises the id. The template's "%error",
  // "%id" and "%filename" and its %s, %d, %I64d (from args, in order) are filled in one pass.
  [[noreturn]] void Fail(const char* operation, int line, int id, const std::string& payload,
                         uint32_t systemError, const char* messageTemplate,
                         std::initializer_list<std::string> args = {});

  // The package as the user knows it (messages name it), and the path its bytes are opened by.
  std::string packagePath_;
  std::string openPath_;
  int fd_ = -1;
  std::string currentFileName_;
  int sourceFd_ = -1;
  std::map<std::string, inmemory_file_header_t> entries_;
  bool headersLoaded_ = false;
  bool compress_ = true;
  bool open_ = false;
  bool writable_ = false;
  uint64_t slotPosition_ = 0;
  uint64_t packageEnd_ = 0;
  // First byte an entry may occupy; kUnknownStart for a program file without a resource section, whose
  // walk stops at the first header that fails its digest.
  uint64_t packageStart_ = 0;
  // A program whose resource records no slot: it carries no package whatever bytes follow its image.
  bool noPackage_ = false;

  static constexpr uint64_t kUnknownStart = ~uint64_t(0);
};

// Fills a failure template (see CBzipPackage::Fail), the file name and the texts it takes in as ShownValue
// shows them (the template's own words stay); exposed for tests.
std::string FormatPackageMessage(const char* messageTemplate, uint32_t systemError, int id,
                                 const std::string& fileName, std::initializer_list<std::string> args);
