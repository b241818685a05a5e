// Adding and extracting entries: one ordered stream of blocks per call, or per group of outputs. A reader
// cuts the input into blocks and a writer lays them out, both on the calling thread and in order; the
// compressor or decompressor between them runs on the block pool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/system/file_path.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/package/block_pool.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "installer/bootstrapper/package/bzip_package_internal.h"

using namespace package;
using namespace bzip_package_internal;
namespace sys = platform::system;

namespace {

// A bzip2 failure inside a worker; turned into the package failure when its block's turn comes.
struct BlockError {
  int code;
};

// What the calling thread knows of each block in flight: whose it is, and whether it only marks the
// end of an entry.
struct Tag {
  size_t item;
  bool end;
  uint64_t rawSize;
  // Adding: a failure met while reading ahead, raised when the file's turn comes, so that the files
  // before it are finished and logged first.
  std::function<void()> fail = {};
};

// Extraction inputs carry the entry's flag and chunk size ahead of the stored bytes, since entries differ.
constexpr size_t kMetaSize = 5;

// The compressor: a block's bytes as stored (raw when not compressing; an end marker stays empty).
void compressBlockStage(bool compress, std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  if (in.empty() || !compress) {
    out.swap(in);
    return;
  }
  if (const int rc = compressBlock(in.data(), in.size(), out)) throw BlockError{rc};
}

// The decompressor: a stored block (behind its flag and chunk size) as file bytes.
void decompressBlockStage(std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  if (in.empty()) {
    out.clear();
  } else if (in[0]) {
    if (const int rc = decompressBlock(in.data() + kMetaSize, in.size() - kMetaSize, getU32(&in[1]), out))
      throw BlockError{rc};
  } else {
    out.assign(in.begin() + kMetaSize, in.end());
  }
}

}  // namespace

// What one AddFiles call shares between its reader and its entry writer: the files in path order, their
// results, the blocks in flight and the caller's hooks.
struct CBzipPackage::AddRun {
  struct Job {
    std::string path, name;
    bool skip = false, shown = false, announced = false, started = false;
    uint64_t size = 0, entryStart = 0, end = 0;
  };
  std::vector<Job> jobs;
  std::vector<int> results;
  std::deque<Tag> tags;
  bool compress = true;
  PackageProgressCallback callback = nullptr;
  void* context = nullptr;
  std::function<void(const std::string&)> onStart;
  std::function<void(const std::string&, int)> onDone;

  // The calling thread's steps of one file's turn, each taken once: its hook, then its "Adding" line.
  void show(Job& j) {
    if (j.shown) return;
    j.shown = true;
    if (onStart) onStart(j.path);
  }
  void announce(Job& j) {
    show(j);
    if (j.announced) return;
    j.announced = true;
    CLog::GetInstance()->Info("CBzipPackage::AddFile: Adding %s to the package", j.path.c_str());
  }
};

namespace {

bool missingSource(const std::string& path) {
  const CFilePath source(path);
  return !source.IsRegularFile() || !source.IsAvailable();
}

}  // namespace

// Cuts the sources, file after file, into blocks of one chunk; a refused duplicate yields an empty block
// so that it still takes its turn.
class CBzipPackage::SourceReader {
 public:
  SourceReader(CBzipPackage& package, AddRun& run) : p_(package), run_(run) {}

  bool operator()(std::vector<uint8_t>& in) {
    for (;;) {
      if (failed_ || item_ >= run_.jobs.size()) return false;
      AddRun::Job& j = run_.jobs[item_];
      if (j.skip) {
        if (j.path.empty()) {
          ++item_;
          continue;
        }
        in.clear();
        run_.tags.push_back({item_++, true, 0});
        return true;
      }
      if (!reading_ && !Open(j, in)) return true;
      if (pos_ < j.size) return ReadChunk(j, in);
      ::close(p_.sourceFd_);
      p_.sourceFd_ = -1;
      reading_ = false;
      run_.tags.push_back({item_++, true, 0});
      in.clear();
      return true;
    }
  }

 private:
  // Opens the file of this turn; false when it cannot be read (the failure then waits for its turn).
  bool Open(AddRun::Job& j, std::vector<uint8_t>& in) {
    const std::string path = j.path;
    if (missingSource(path)) {
      Defer(in, [this, &j, path] {
        run_.show(j);
        p_.FailMissingSource(path);
      });
      return false;
    }
    p_.currentFileName_ = path;
    p_.sourceFd_ = CFilePath(path).OpenForReading();
    if (p_.sourceFd_ < 0) {
      const uint32_t e = sys::lastError();
      Defer(in, [this, &j, path, e] {
        run_.announce(j);
        p_.Fail("CBzipPackage::AddFile", __LINE__, kErrOpenFile, path, e,
                "failed to open %filename for reading, error %error");
      });
      return false;
    }
    ::posix_fadvise(p_.sourceFd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    j.size = p_.FileSizeOf(p_.sourceFd_);
    pos_ = 0;
    reading_ = true;
    return true;
  }

  bool ReadChunk(AddRun::Job& j, std::vector<uint8_t>& in) {
    const size_t n = size_t(std::min<uint64_t>(kChunkSize, j.size - pos_));
    in.resize(n);
    size_t done = 0;
    if (const uint32_t e = CBzipPackage::ReadAt(p_.sourceFd_, in.data(), n, pos_, done)) {
      const std::string path = j.path;
      Defer(in, [this, &j, path, e, done, n] {
        run_.announce(j);
        p_.ReadFailed(path, e, done, n);
      });
      return true;
    }
    pos_ += n;
    run_.tags.push_back({item_, false, n});
    return true;
  }

  // Ends the reading ahead; the failure is raised when the file's turn to be written comes.
  void Defer(std::vector<uint8_t>& in, std::function<void()> fail) {
    failed_ = true;
    in.clear();
    run_.tags.push_back({item_, true, 0, std::move(fail)});
  }

  CBzipPackage& p_;
  AddRun& run_;
  size_t item_ = 0;
  bool reading_ = false, failed_ = false;
  uint64_t pos_ = 0;
};

// Lays out each entry in its turn: the name record, then every block behind its length, then the header;
// a finished entry joins the map and moves the package's end past it.
class CBzipPackage::EntryWriter {
 public:
  EntryWriter(CBzipPackage& package, AddRun& run) : p_(package), run_(run) {}

  bool operator()(std::vector<uint8_t>&, std::vector<uint8_t>& out) {
    const Tag t = run_.tags.front();
    run_.tags.pop_front();
    AddRun::Job& j = run_.jobs[t.item];
    if (t.fail) t.fail();
    if (j.skip) {
      run_.show(j);
      CLog::GetInstance()->Error("CBzipPackage::AddFile: Filename %s already exists in package",
                                 fileNamePart(j.path).c_str());
      if (run_.onDone) run_.onDone(j.path, run_.results[t.item]);
      return true;
    }
    if (!j.started) Begin(j);
    if (t.end) {
      Finish(j);
    } else {
      Block(j, out, t.rawSize);
    }
    return true;
  }

 private:
  void Begin(AddRun::Job& j) {
    run_.announce(j);
    j.entryStart = p_.packageEnd_;
    const std::string record = encodeNameRecord(j.name);
    p_.WriteToFile(p_.fd_, record.data(), record.size(), j.entryStart, p_.packagePath_);
    j.end = j.entryStart + record.size();
    j.started = true;
    if (run_.callback) run_.callback(run_.context, j.name.c_str(), 0, j.size);
  }

  void Block(AddRun::Job& j, const std::vector<uint8_t>& stored, uint64_t rawSize) {
    uint8_t length[4];
    putU32(length, uint32_t(stored.size()));
    p_.WriteToFile(p_.fd_, length, 4, j.end, p_.packagePath_);
    p_.WriteToFile(p_.fd_, stored.data(), stored.size(), j.end + 4, p_.packagePath_);
    j.end += 4 + stored.size();
    if (run_.callback) run_.callback(run_.context, j.name.c_str(), rawSize, j.size);
  }

  void Finish(AddRun::Job& j) {
    EntryHeader header;
    header.entryLength = j.end - j.entryStart;
    header.flags = run_.compress ? kFlagCompressed : 0;
    header.chunkSize = kChunkSize;
    header.fileSize = j.size;
    const HeaderBytes bytes = encodeHeader(header);
    p_.WriteToFile(p_.fd_, bytes.data(), bytes.size(), j.end, p_.packagePath_);
    inmemory_file_header_t e;
    e.name = j.name;
    e.fileSize = j.size;
    e.flags = header.flags;
    e.nameStart = j.entryStart;
    e.dataStart = j.entryStart + 4 + 2 * utf16Length(j.name);
    e.headerPosition = j.end;
    e.chunkSize = kChunkSize;
    p_.entries_[j.name] = e;
    p_.packageEnd_ = j.end + kHeaderSize;
    CLog::GetInstance()->Info("CBzipPackage::AddFile: Successfully added %s to the package", j.path.c_str());
    if (run_.onDone) run_.onDone(j.path, 0);
  }

  CBzipPackage& p_;
  AddRun& run_;
};

void CBzipPackage::FailMissingSource(const std::string& path) {
  Fail("CBzipPackage::AddFile", __LINE__, kErrFileNotInPackage, path, sys::kErrorFileNotFound,
       "File %filename does not exists");
}

int CBzipPackage::AddFile(const std::string& path, PackageProgressCallback callback, void* context) {
  if (path.empty()) return 0;
  return AddFiles({path}, callback, context).front();
}

std::vector<int> CBzipPackage::AddFiles(const std::vector<std::string>& paths,
                                        PackageProgressCallback callback, void* context,
                                        const std::function<void(const std::string&)>& onStart,
                                        const std::function<void(const std::string&, int)>& onDone) {
  // The first file is checked before the package, as a lone AddFile checks it; the others in their turn.
  const auto first =
      std::find_if(paths.begin(), paths.end(), [](const std::string& p) { return !p.empty(); });
  if (first != paths.end() && missingSource(*first)) {
    if (onStart) onStart(*first);
    FailMissingSource(*first);
  }
  LockHold hold(lock_);
  RequireWritable("CBzipPackage::AddFile");

  AddRun run;
  run.compress = compress_;
  run.callback = callback;
  run.context = context;
  run.onStart = onStart;
  run.onDone = onDone;
  run.jobs.resize(paths.size());
  run.results.assign(paths.size(), 0);
  std::set<std::string> names;
  for (const auto& [name, e] : entries_) names.insert(name);
  for (size_t i = 0; i < paths.size(); ++i) {
    AddRun::Job& j = run.jobs[i];
    j.path = paths[i];
    j.name = lowerName(fileNamePart(paths[i]));
    j.skip = paths[i].empty();
    if (!j.skip && !names.insert(j.name).second) {
      j.skip = true;
      run.results[i] = kDuplicateName;
    }
  }

  // Bytes after the recorded end belong to no entry; new entries take their place.
  if (FileSizeOf(fd_) > packageEnd_) {
    CLog::GetInstance()->Warning("CBzipPackage::AddFile: dropping %llu bytes after the end of package %s",
                                 (unsigned long long)(FileSizeOf(fd_) - packageEnd_), packagePath_.c_str());
    if (::ftruncate(fd_, off_t(packageEnd_)) != 0) {
      const uint32_t e = errnoError(errno);
      Fail("CBzipPackage::AddFile", __LINE__, kErrWrite, packagePath_, e,
           "Failed to write to file %filename, error %error; bytes written: %d; expected: %d", {"0", "0"});
    }
  }

  const bool compress = run.compress;
  OrderedBlocks blocks{SourceReader(*this, run),
                       [compress](std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
                         compressBlockStage(compress, in, out);
                       },
                       EntryWriter(*this, run)};
  try {
    try {
      runOrdered(blocks);
    } catch (const BlockError& e) {
      AddRun::Job& j = run.jobs[run.tags.front().item];
      run.announce(j);
      const std::string text = "CBzipPackage::CompressBlock#" + std::to_string(__LINE__) + ": " +
                               FormatPackageMessage("Failed to compress the input file, error %error",
                                                    uint32_t(e.code), kErrRead, j.path, {});
      CLog::GetInstance()->WriteShown(kLogError, text);
      throw CFatalException(kErrRead, j.path, uint32_t(e.code));
    }
  } catch (...) {
    // A failed add leaves the package as it was before the unfinished entry began.
    if (::ftruncate(fd_, off_t(packageEnd_)) != 0)
      CLog::GetInstance()->Error("CBzipPackage::AddFile: could not cut %s back to %llu after a failed add",
                                 packagePath_.c_str(), (unsigned long long)packageEnd_);
    if (sourceFd_ >= 0) ::close(sourceFd_);
    sourceFd_ = -1;
    currentFileName_.clear();
    throw;
  }
  currentFileName_.clear();
  return run.results;
}

// What one GetFiles call shares between its reader and its file writer.
struct CBzipPackage::ExtractRun {
  std::vector<inmemory_file_header_t> items;
  std::vector<int> outputs;
  std::deque<Tag> tags;
  PackageProgressCallback callback = nullptr;
  void* context = nullptr;
  size_t blockIndex = 0;  // of the entry being read, for the damage report
};

// Reads the stored blocks of the entries in turn, each behind the entry's flag and chunk size; an empty
// block marks an entry's end. A block whose length cannot fit its entry is reported as damage.
class CBzipPackage::StoredBlockReader {
 public:
  StoredBlockReader(CBzipPackage& package, ExtractRun& run) : p_(package), run_(run) {}

  bool operator()(std::vector<uint8_t>& in) {
    if (item_ >= run_.items.size()) return false;
    const inmemory_file_header_t& e = run_.items[item_];
    if (!reading_) {
      pos_ = e.dataStart;
      run_.blockIndex = 0;
      reading_ = true;
    }
    if (pos_ >= e.headerPosition) {
      run_.tags.push_back({item_++, true, 0});
      reading_ = false;
      in.clear();
      return true;
    }
    ++run_.blockIndex;
    const bool compressed = e.flags & kFlagCompressed;
    if (e.headerPosition - pos_ < 4)
      p_.DamagedBlock(e, run_.blockIndex, "block length runs into the header", pos_);
    uint8_t length[4];
    p_.ReadFromFile(p_.fd_, length, 4, pos_, p_.packagePath_);
    const uint32_t stored = getU32(length);
    if (stored > (compressed ? kCompressBound : e.chunkSize) || stored > e.headerPosition - pos_ - 4)
      p_.DamagedBlock(e, run_.blockIndex,
                      "stored length " + std::to_string(stored) + " exceeds the block bound or the entry",
                      pos_);
    in.resize(kMetaSize + stored);
    in[0] = compressed ? 1 : 0;
    putU32(&in[1], e.chunkSize);
    p_.ReadFromFile(p_.fd_, in.data() + kMetaSize, stored, pos_ + 4, p_.packagePath_);
    pos_ += 4 + uint64_t(stored);
    run_.tags.push_back({item_, false, stored});
    return true;
  }

 private:
  CBzipPackage& p_;
  ExtractRun& run_;
  size_t item_ = 0;
  bool reading_ = false;
  uint64_t pos_ = 0;
};

// Writes each entry's bytes into its output from offset 0 and checks the size at its end; false (a cancel
// from the callback) stops the run.
class CBzipPackage::ExtractWriter {
 public:
  ExtractWriter(CBzipPackage& package, ExtractRun& run) : p_(package), run_(run) {}

  bool operator()(std::vector<uint8_t>&, std::vector<uint8_t>& out) {
    const Tag t = run_.tags.front();
    run_.tags.pop_front();
    const inmemory_file_header_t& e = run_.items[t.item];
    const int fd = run_.outputs[t.item];
    if (item_ != t.item && !Begin(t.item, e)) return false;
    if (t.end) {
      Finish(e, fd);
      return true;
    }
    if (out.size() > e.fileSize - written_)
      p_.DamagedBlock(e, run_.blockIndex, "blocks hold more than the file size " + std::to_string(e.fileSize),
                      e.headerPosition);
    p_.WriteToFile(fd, out.data(), out.size(), written_, e.name);
    written_ += out.size();
    CLog::GetInstance()->Debug("Successfully decompressed %u bytes of %s", e.chunkSize, e.name.c_str());
    return !run_.callback || run_.callback(run_.context, e.name.c_str(), out.size(), e.fileSize);
  }

 private:
  bool Begin(size_t item, const inmemory_file_header_t& e) {
    item_ = item;
    written_ = 0;
    p_.currentFileName_ = e.name;
    CLog::GetInstance()->Debug("%s: Attempting to extract %s which is %llu bytes in size",
                               "CBzipPackage::GetFile", e.name.c_str(), (unsigned long long)e.fileSize);
    return !run_.callback || run_.callback(run_.context, e.name.c_str(), 0, e.fileSize);
  }

  void Finish(const inmemory_file_header_t& e, int fd) {
    p_.currentFileName_.clear();
    struct stat st;
    if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) != e.fileSize)
      p_.Fail("CBzipPackage::GetFile", __LINE__, kErrFileInvalidData, e.name, kErrorFileCorrupt,
              "'%filename' failed to extract properly and is corrupt");
    CLog::GetInstance()->Debug("%s: Successfully extracted %s", "CBzipPackage::GetFile", e.name.c_str());
  }

  CBzipPackage& p_;
  ExtractRun& run_;
  size_t item_ = ~size_t(0);
  uint64_t written_ = 0;
};

void CBzipPackage::DamagedBlock(const inmemory_file_header_t& e, size_t block, const std::string& what,
                                uint64_t offset) {
  Fail("CBzipPackage::ExtractFile", __LINE__, kErrFileInvalidData, packagePath_, sys::kErrorInvalidData,
       "Package %filename is damaged: entry '%s', block %d at offset %I64d: %s",
       {e.name, std::to_string(block), std::to_string(offset), what});
}

void CBzipPackage::GetFile(const char* name, int outputFd, PackageProgressCallback callback, void* context) {
  if (!name) {
    CLog::GetInstance()->Error("%s: filename can not be null", "CBzipPackage::GetFile");
    throw CFatalException(kErrBadArguments, "filename", "CBzipPackage::GetFile", sys::kErrorInvalidParameter);
  }
  GetFiles({{name, outputFd}}, callback, context);
}

void CBzipPackage::GetFiles(const std::vector<std::pair<std::string, int>>& outputs,
                            PackageProgressCallback callback, void* context) {
  for (const auto& [name, fd] : outputs)
    if (fd < 0)
      throw CFatalException(kErrBadArguments, "outputFile", "CBzipPackage::GetFile",
                            sys::kErrorInvalidHandle);
  LockHold hold(lock_);
  RequireOpen("CBzipPackage::GetFile");
  ExtractRun run;
  run.callback = callback;
  run.context = context;
  for (const auto& [name, fd] : outputs) {
    auto it = entries_.find(lowered(name.c_str()));
    if (it == entries_.end())
      Fail("CBzipPackage::GetFile", __LINE__, kErrFileNotInPackage, name, sys::kErrorFileNotFound,
           "file %filename does not exist in this package");
    run.items.push_back(it->second);
    run.outputs.push_back(fd);
  }

  OrderedBlocks blocks{StoredBlockReader(*this, run), decompressBlockStage, ExtractWriter(*this, run)};
  bool finished = false;
  try {
    finished = runOrdered(blocks);
  } catch (const BlockError& e) {
    currentFileName_.clear();
    const std::string text = "CBzipPackage::DecompressBlock#" + std::to_string(__LINE__) + ": " +
                             FormatPackageMessage("Failed to decompress data error %error", uint32_t(e.code),
                                                  kErrRead, packagePath_, {});
    CLog::GetInstance()->WriteShown(kLogError, text);
    throw CFatalException(kErrRead, packagePath_, uint32_t(e.code));
  } catch (...) {
    currentFileName_.clear();
    throw;
  }
  if (!finished) {
    currentFileName_.clear();
    Fail("CBzipPackage::ExtractFile", __LINE__, kErrUserCancel, "", 1,
         "User Canceled the extraction operation");
  }
}

void CBzipPackage::ExtractGroup(const std::vector<std::pair<std::string, int>>& outputs,
                                PackageProgressCallback callback, void* context) {
  GetFiles(outputs, callback, context);
}
