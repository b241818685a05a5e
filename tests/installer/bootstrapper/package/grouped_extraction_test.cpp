// Extraction in groups by a package that writes its entries one by one: every group is put in place whole or
// not at all, and a file that stood where an entry goes stays as it was unless the entry's group is finished.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "installer/bootstrapper/foundation/messages/error_ids.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/package/ipackage.h"
#include "installer/bootstrapper/package/replacing_outputs.h"
#include "platform/system/file_io.h"
#include "tests/installer/bootstrapper/package/package_test_util.h"

namespace {

namespace fs = std::filesystem;
using pkgtest::fatalId;
using testsupport::readFile;
using testsupport::writeFile;

// A package held in memory that has only the per-file extraction: each entry is written in two halves, with
// the progress callback asked before and after each; the entry named `failAt` fails after its first half.
class MemoryPackage : public IPackage {
 public:
  std::map<std::string, std::string> entries;
  std::string failAt;

  void GetFile(const char* name, int outputFd, PackageProgressCallback callback, void* context) override {
    const std::string& data = entries.at(name);
    if (callback && !callback(context, name, 0, data.size())) throw CFatalException(kErrUserCancel, 1u);
    const size_t half = data.size() / 2;
    for (const std::string& piece : {data.substr(0, half), data.substr(half)}) {
      EXPECT_EQ(::write(outputFd, piece.data(), piece.size()), ssize_t(piece.size()));
      if (name == failAt) throw CFatalException(kErrRead, name, 5u);
      if (callback && !callback(context, name, piece.size(), data.size()))
        throw CFatalException(kErrUserCancel, 1u);
    }
  }
  CDelimitedList GetAllFilenames() override { return {}; }
  std::vector<std::string> ListFilenames() override {
    std::vector<std::string> names;
    for (const auto& [name, data] : entries) names.push_back(name);
    return names;
  }
  uint64_t GetFileSize(const char* name) override { return entries.at(name).size(); }
  bool FileExists(const char* name) override { return entries.count(name) != 0; }
};

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(GroupedExtraction, FileByFilePackageKeepsEachGroupWholeOrNotAtAll) {
  constexpr int kEntries = 66;  // a full group of 64 and a second one of 2
  const auto entryName = [](int i) { return std::string(i < 10 ? "e0" : "e") + std::to_string(i); };
  const auto range = [&](int from, int to) {
    std::vector<std::string> names;
    for (int i = from; i < to; ++i) names.push_back(entryName(i));
    return names;
  };
  MemoryPackage package;
  for (int i = 0; i < kEntries; ++i) package.entries[entryName(i)] = "data of entry " + std::to_string(i);
  // The user's file holds bytes no entry writes, a NUL among them, and is longer than any entry.
  static constexpr char kUsers[] = "the user's own file\0\x01\xff kept as it is, longer than an entry";
  const std::string users(kUsers, sizeof kUsers - 1);

  struct Case {
    const char* what;
    std::string users;     // the entry whose name the user's file has
    std::string failAt;    // the entry whose writing fails half-way
    std::string cancelAt;  // the entry after whose first half the progress callback refuses
    int id;
    std::vector<std::string> inPlace;  // entries whose data is in the folder afterwards
    std::vector<std::string> discarded;
  };
  const Case cases[] = {
      {"every group finished", "e65", "", "", -1, range(0, kEntries), {}},
      {"the second group fails", "e64", "e65", "", kErrRead, range(0, 64), range(64, kEntries)},
      {"the first group fails", "e03", "e10", "", kErrRead, {}, range(0, 64)},
      {"the second group cancelled", "e64", "", "e65", kErrUserCancel, range(0, 64), range(64, kEntries)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const fs::path out = dir / "out";
    fs::create_directory(out);
    writeFile(out / "unrelated", "mine");
    writeFile(out / c.users, users);
    package.failAt = c.failAt;
    struct Cancel {
      std::string at;
      static bool cb(void* ctx, const char* name, uint64_t done, uint64_t) {
        return done == 0 || static_cast<Cancel*>(ctx)->at != name;
      }
    } cancel{c.cancelAt};
    std::vector<std::string> discarded, kept;
    const size_t fds = openDescriptors();
    {
      ReplacingOutputs outputs(".extract-");
      IPackage& source = package;
      EXPECT_EQ(fatalId([&] {
                  source.ExtractInGroups(
                      range(0, kEntries),
                      [&](const std::string& name) { return outputs.Create(name, out / name); },
                      [&](const std::string& name) {
                        discarded.push_back(name);
                        outputs.Discard(name);
                      },
                      &Cancel::cb, &cancel,
                      [&](const std::string& name) {
                        kept.push_back(name);
                        outputs.Keep(name);
                      });
                }),
                c.id);
    }
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(kept, c.inPlace);
    EXPECT_EQ(discarded, c.discarded);
    // Nothing but the finished entries, the user's file and the unrelated file: no temporary is left.
    std::vector<std::string> left, expected = c.inPlace;
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().filename() != "unrelated") left.push_back(e.path().filename());
    if (std::find(expected.begin(), expected.end(), c.users) == expected.end()) expected.push_back(c.users);
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(readFile(out / "unrelated"), "mine");
    for (const std::string& name : c.inPlace) EXPECT_EQ(readFile(out / name), package.entries[name]) << name;
    if (std::find(c.inPlace.begin(), c.inPlace.end(), c.users) == c.inPlace.end()) {
      EXPECT_EQ(readFile(out / c.users), users);
    }
  }
}

}  // namespace
