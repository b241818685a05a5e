// Adding and extracting entries: one ordered stream of blocks per call, read and written on the calling
// thread, compressed or decompressed on the block pool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>

#include "installer/bootstrapper/foundation/fatal_exception.h"
#include "installer/bootstrapper/foundation/file_path.h"
#include "installer/bootstrapper/foundation/log.h"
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

}  // namespace

int CBzipPackage::AddFile(const std::string& path, PackageProgressCallback callback, void* context) {
  if (path.empty()) return 0;
  return AddFiles({path}, callback, context).front();
}

std::vector<int> CBzipPackage::AddFiles(const std::vector<std::string>& paths,
                                        PackageProgressCallback callback, void* context,
                                        const std::function<void(const std::string&)>& onStart,
                                        const std::function<void(const std::string&, int)>& onDone) {
  // The first file is checked before the package, as a lone AddFile checks it; the others in their turn.
  const auto missing = [](const std::string& path) {
    const CFilePath source(path);
    return !source.IsRegularFile() || !source.IsAvailable();
  };
  const auto failMissing = [this](const std::string& path) {
    Fail("CBzipPackage::AddFile", __LINE__, kErrFileNotInPackage, path, sys::kErrorFileNotFound,
         "File %filename does not exists");
  };
  const auto first =
      std::find_if(paths.begin(), paths.end(), [](const std::string& p) { return !p.empty(); });
  if (first != paths.end() && missing(*first)) {
    if (onStart) onStart(*first);
    failMissing(*first);
  }
  LockHold hold(m_lock);
  RequireWritable("CBzipPackage::AddFile");

  struct Job {
    std::string path, name;
    bool skip = false, shown = false, announced = false, started = false;
    uint64_t size = 0, entryStart = 0, end = 0;
  };
  std::vector<Job> jobs(paths.size());
  std::vector<int> results(paths.size(), 0);
  std::set<std::string> names;
  for (const auto& [name, e] : m_entries) names.insert(name);
  for (size_t i = 0; i < paths.size(); ++i) {
    jobs[i].path = paths[i];
    jobs[i].name = lowerName(fileNamePart(paths[i]));
    jobs[i].skip = paths[i].empty();
    if (!jobs[i].skip && !names.insert(jobs[i].name).second) {
      jobs[i].skip = true;
      results[i] = kDuplicateName;
    }
  }

  // Bytes after the recorded end belong to no entry; new entries take their place.
  if (FileSizeOf(m_fd) > m_packageEnd) {
    CLog::GetInstance()->Warning("CBzipPackage::AddFile: dropping %llu bytes after the end of package %s",
                                 (unsigned long long)(FileSizeOf(m_fd) - m_packageEnd),
                                 m_packagePath.c_str());
    if (::ftruncate(m_fd, off_t(m_packageEnd)) != 0) {
      const uint32_t e = errnoError(errno);
      Fail("CBzipPackage::AddFile", __LINE__, kErrWrite, m_packagePath, e,
           "Failed to write to file %filename, error %error; bytes written: %d; expected: %d", {"0", "0"});
    }
  }

  const bool compress = m_compress;
  std::deque<Tag> tags;
  size_t readItem = 0;
  bool reading = false, readFailed = false;
  uint64_t readPos = 0;

  // The calling thread's steps of one file's turn, each taken once: its hook, then its "Adding" line.
  const auto show = [&](Job& j) {
    if (j.shown) return;
    j.shown = true;
    if (onStart) onStart(j.path);
  };
  const auto announce = [&](Job& j) {
    show(j);
    if (j.announced) return;
    j.announced = true;
    CLog::GetInstance()->Info("CBzipPackage::AddFile: Adding %s to the package", j.path.c_str());
  };
  // Ends the reading ahead; the failure is raised when the file's turn to be written comes.
  const auto deferFailure = [&](std::vector<uint8_t>& in, std::function<void()> fail) {
    readFailed = true;
    in.clear();
    tags.push_back({readItem, true, 0, std::move(fail)});
    return true;
  };

  OrderedBlocks blocks{[&](std::vector<uint8_t>& in) {
                         for (;;) {
                           if (readFailed || readItem >= jobs.size()) return false;
                           Job& j = jobs[readItem];
                           if (j.skip) {
                             if (j.path.empty()) {
                               ++readItem;
                               continue;
                             }
                             // A refused duplicate still takes its turn, for its lines and hooks.
                             in.clear();
                             tags.push_back({readItem++, true, 0});
                             return true;
                           }
                           if (!reading) {
                             if (missing(j.path)) {
                               const std::string path = j.path;
                               return deferFailure(in, [&show, &failMissing, &j, path] {
                                 show(j);
                                 failMissing(path);
                               });
                             }
                             m_currentFileName = j.path;
                             m_sourceFd = CFilePath(j.path).OpenForReading();
                             if (m_sourceFd < 0) {
                               const uint32_t e = sys::lastError();
                               const std::string path = j.path;
                               return deferFailure(in, [this, &announce, &j, path, e] {
                                 announce(j);
                                 Fail("CBzipPackage::AddFile", __LINE__, kErrOpenFile, path, e,
                                      "failed to open %filename for reading, error %error");
                               });
                             }
                             ::posix_fadvise(m_sourceFd, 0, 0, POSIX_FADV_SEQUENTIAL);
                             j.size = FileSizeOf(m_sourceFd);
                             readPos = 0;
                             reading = true;
                           }
                           if (readPos < j.size) {
                             const size_t n = size_t(std::min<uint64_t>(kChunkSize, j.size - readPos));
                             in.resize(n);
                             size_t done = 0;
                             if (const uint32_t e = ReadAt(m_sourceFd, in.data(), n, readPos, done)) {
                               const std::string path = j.path;
                               return deferFailure(in, [this, &announce, &j, path, e, done, n] {
                                 announce(j);
                                 ReadFailed(path, e, done, n);
                               });
                             }
                             readPos += n;
                             tags.push_back({readItem, false, n});
                             return true;
                           }
                           ::close(m_sourceFd);
                           m_sourceFd = -1;
                           reading = false;
                           tags.push_back({readItem++, true, 0});
                           in.clear();
                           return true;
                         }
                       },
                       [compress](std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
                         if (in.empty() || !compress) {
                           out.swap(in);
                           return;
                         }
                         if (const int rc = compressBlock(in.data(), in.size(), out)) throw BlockError{rc};
                       },
                       [&](std::vector<uint8_t>&, std::vector<uint8_t>& out) {
                         const Tag t = tags.front();
                         tags.pop_front();
                         Job& j = jobs[t.item];
                         if (t.fail) t.fail();
                         if (j.skip) {
                           show(j);
                           CLog::GetInstance()->Error(
                               "CBzipPackage::AddFile: Filename %s already exists in package",
                               fileNamePart(j.path).c_str());
                           if (onDone) onDone(j.path, results[t.item]);
                           return true;
                         }
                         if (!j.started) {
                           announce(j);
                           j.entryStart = m_packageEnd;
                           const std::string record = encodeNameRecord(j.name);
                           WriteToFile(m_fd, record.data(), record.size(), j.entryStart, m_packagePath);
                           j.end = j.entryStart + record.size();
                           j.started = true;
                           if (callback) callback(context, j.name.c_str(), 0, j.size);
                         }
                         if (!t.end) {
                           uint8_t length[4];
                           putU32(length, uint32_t(out.size()));
                           WriteToFile(m_fd, length, 4, j.end, m_packagePath);
                           WriteToFile(m_fd, out.data(), out.size(), j.end + 4, m_packagePath);
                           j.end += 4 + out.size();
                           if (callback) callback(context, j.name.c_str(), t.rawSize, j.size);
                           return true;
                         }
                         EntryHeader header;
                         header.entryLength = j.end - j.entryStart;
                         header.flags = compress ? kFlagCompressed : 0;
                         header.chunkSize = kChunkSize;
                         header.fileSize = j.size;
                         const HeaderBytes bytes = encodeHeader(header);
                         WriteToFile(m_fd, bytes.data(), bytes.size(), j.end, m_packagePath);
                         inmemory_file_header_t e;
                         e.name = j.name;
                         e.fileSize = j.size;
                         e.flags = header.flags;
                         e.nameStart = j.entryStart;
                         e.dataStart = j.entryStart + 4 + 2 * utf16Length(j.name);
                         e.headerPosition = j.end;
                         e.chunkSize = kChunkSize;
                         m_entries[j.name] = e;
                         m_packageEnd = j.end + kHeaderSize;
                         CLog::GetInstance()->Info(
                             "CBzipPackage::AddFile: Successfully added %s to the package", j.path.c_str());
                         if (onDone) onDone(j.path, 0);
                         return true;
                       }};

  try {
    try {
      runOrdered(blocks);
    } catch (const BlockError& e) {
      Job& j = jobs[tags.front().item];
      announce(j);
      const std::string text = "CBzipPackage::CompressBlock#" + std::to_string(__LINE__) + ": " +
                               FormatPackageMessage("Failed to compress the input file, error %error",
                                                    uint32_t(e.code), kErrRead, j.path, {});
      CLog::GetInstance()->Error("%s", text.c_str());
      throw CFatalException(kErrRead, j.path, uint32_t(e.code));
    }
  } catch (...) {
    // A failed add leaves the package as it was before the unfinished entry began.
    if (::ftruncate(m_fd, off_t(m_packageEnd)) != 0)
      CLog::GetInstance()->Error("CBzipPackage::AddFile: could not cut %s back to %llu after a failed add",
                                 m_packagePath.c_str(), (unsigned long long)m_packageEnd);
    if (m_sourceFd >= 0) ::close(m_sourceFd);
    m_sourceFd = -1;
    m_currentFileName.clear();
    throw;
  }
  m_currentFileName.clear();
  return results;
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
  static const char* kOp = "CBzipPackage::ExtractFile";
  for (const auto& [name, fd] : outputs)
    if (fd < 0)
      throw CFatalException(kErrBadArguments, "outputFile", "CBzipPackage::GetFile",
                            sys::kErrorInvalidHandle);
  LockHold hold(m_lock);
  RequireOpen("CBzipPackage::GetFile");
  std::vector<inmemory_file_header_t> items;
  for (const auto& [name, fd] : outputs) {
    auto it = m_entries.find(lowered(name.c_str()));
    if (it == m_entries.end())
      Fail("CBzipPackage::GetFile", __LINE__, kErrFileNotInPackage, name, sys::kErrorFileNotFound,
           "file %filename does not exist in this package");
    items.push_back(it->second);
  }

  std::deque<Tag> tags;
  size_t readItem = 0, blockIndex = 0;
  bool reading = false;
  uint64_t readPos = 0;
  size_t writeItem = ~size_t(0);
  uint64_t written = 0;
  auto damaged = [&](const inmemory_file_header_t& e, const std::string& what, uint64_t offset) {
    Fail(kOp, __LINE__, kErrFileInvalidData, m_packagePath, sys::kErrorInvalidData,
         "Package %filename is damaged: entry '%s', block %d at offset %I64d: %s",
         {e.name, std::to_string(blockIndex), std::to_string(offset), what});
  };
  auto cancel = [&] { Fail(kOp, __LINE__, kErrUserCancel, "", 1, "User Canceled the extraction operation"); };

  OrderedBlocks blocks{
      [&](std::vector<uint8_t>& in) {
        if (readItem >= items.size()) return false;
        const inmemory_file_header_t& e = items[readItem];
        if (!reading) {
          readPos = e.dataStart;
          blockIndex = 0;
          reading = true;
        }
        if (readPos >= e.headerPosition) {
          tags.push_back({readItem++, true, 0});
          reading = false;
          in.clear();
          return true;
        }
        ++blockIndex;
        const bool compressed = e.flags & kFlagCompressed;
        if (e.headerPosition - readPos < 4) damaged(e, "block length runs into the header", readPos);
        uint8_t length[4];
        ReadFromFile(m_fd, length, 4, readPos, m_packagePath);
        const uint32_t stored = getU32(length);
        if (stored > (compressed ? kCompressBound : e.chunkSize) || stored > e.headerPosition - readPos - 4)
          damaged(e, "stored length " + std::to_string(stored) + " exceeds the block bound or the entry",
                  readPos);
        in.resize(kMetaSize + stored);
        in[0] = compressed ? 1 : 0;
        putU32(&in[1], e.chunkSize);
        ReadFromFile(m_fd, in.data() + kMetaSize, stored, readPos + 4, m_packagePath);
        readPos += 4 + uint64_t(stored);
        tags.push_back({readItem, false, stored});
        return true;
      },
      [](std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
        if (in.empty()) {
          out.clear();
        } else if (in[0]) {
          if (const int rc =
                  decompressBlock(in.data() + kMetaSize, in.size() - kMetaSize, getU32(&in[1]), out))
            throw BlockError{rc};
        } else {
          out.assign(in.begin() + kMetaSize, in.end());
        }
      },
      [&](std::vector<uint8_t>&, std::vector<uint8_t>& out) {
        const Tag t = tags.front();
        tags.pop_front();
        const inmemory_file_header_t& e = items[t.item];
        const int fd = outputs[t.item].second;
        if (writeItem != t.item) {
          writeItem = t.item;
          written = 0;
          m_currentFileName = e.name;
          CLog::GetInstance()->Debug("%s: Attempting to extract %s which is %llu bytes in size",
                                     "CBzipPackage::GetFile", e.name.c_str(), (unsigned long long)e.fileSize);
          if (callback && !callback(context, e.name.c_str(), 0, e.fileSize)) return false;
        }
        if (!t.end) {
          if (out.size() > e.fileSize - written)
            damaged(e, "blocks hold more than the file size " + std::to_string(e.fileSize), e.headerPosition);
          WriteToFile(fd, out.data(), out.size(), written, e.name);
          written += out.size();
          CLog::GetInstance()->Debug("Successfully decompressed %u bytes of %s", e.chunkSize, e.name.c_str());
          return !callback || callback(context, e.name.c_str(), out.size(), e.fileSize);
        }
        m_currentFileName.clear();
        struct stat st;
        if (::fstat(fd, &st) != 0 || uint64_t(st.st_size) != e.fileSize)
          Fail("CBzipPackage::GetFile", __LINE__, kErrFileInvalidData, e.name, kErrorFileCorrupt,
               "'%filename' failed to extract properly and is corrupt");
        CLog::GetInstance()->Debug("%s: Successfully extracted %s", "CBzipPackage::GetFile", e.name.c_str());
        return true;
      }};

  bool finished = false;
  try {
    finished = runOrdered(blocks);
  } catch (const BlockError& e) {
    m_currentFileName.clear();
    const std::string text = "CBzipPackage::DecompressBlock#" + std::to_string(__LINE__) + ": " +
                             FormatPackageMessage("Failed to decompress data error %error", uint32_t(e.code),
                                                  kErrRead, m_packagePath, {});
    CLog::GetInstance()->Error("%s", text.c_str());
    throw CFatalException(kErrRead, m_packagePath, uint32_t(e.code));
  } catch (...) {
    m_currentFileName.clear();
    throw;
  }
  if (!finished) {
    m_currentFileName.clear();
    cancel();
  }
}
