// Writes that cannot be made whole: a full file system, a folder the writer may not add to, and links to
// the file. The file is replaced whole or stays byte for byte; a link's target gets the change.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/profile/profile.h"
#include "platform/system/error_codes.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

using namespace platform::profile;
namespace fs = std::filesystem;

namespace {

// In a child: a mount namespace of its own with a small tmpfs at `folder`, gone when the child ends.
std::string mountSmallFileSystem(const std::string& folder) {
  if (std::string why = testsupport::enterPrivateMountNamespace(); !why.empty())
    return testsupport::SkippedRows::skipAnswer(why);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,nr_inodes=64,mode=0755") != 0)
    return std::string("SKIP: no tmpfs can be mounted: ") + std::strerror(errno);
  return {};
}

// Takes every free block of the file system that holds `folder`, and with `inodes` every free inode too.
void fillUp(const std::string& folder, bool inodes) {
  const int fd = ::open((folder + "/fill").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::string page(4096, 'f');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  while (::write(fd, "f", 1) > 0) {
  }
  ::close(fd);
  for (int i = 0; inodes; ++i) {
    const int more = ::open((folder + "/n" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (more < 0) break;
    ::close(more);
  }
}

// A file of two sections whose size ends 3 bytes short of two pages: one more entry needs a third page.
std::string twoPageFile() {
  std::string later = "[Later]\r\n";
  for (int i = 0; i < 100; ++i)
    later += "key" + std::to_string(i) + "=" + std::string(64, char('a' + i % 26)) + "\r\n";
  std::string first = "[First]\r\nname=one\r\n";
  const size_t rest = 8192 - 3 - first.size() - later.size() - std::string("; \r\n\r\n").size();
  return first + "; " + std::string(rest, 'p') + "\r\n\r\n" + later;
}

std::vector<std::string> temporariesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') out.push_back(name);
  }
  return out;
}

// Where the file lies, how the writer reaches it, and who the writer is.
enum class Disk { Plain, Full, FullWithoutInodes };
// A link "of nobody in a shared folder" stands in a folder made like /tmp (sticky, writable by all) and
// belongs to nobody, as one another user planted there; one "in nobody's folder" is nobody's own link in a
// folder of nobody's, where no kernel rule stops root from following it.
enum class Via {
  File,
  Link,
  TwoLinks,
  LinkToNothing,
  LinksInACircle,
  NobodysLinkInASharedFolder,
  NobodysLinkToNothingInASharedFolder,
  NobodysLinkInNobodysFolder
};
enum class Writer { Root, NobodyInAClosedFolder, NobodyInAnOpenFolder };

struct Row {
  const char* what;
  Disk disk;
  Via via;
  Writer writer;
  uint32_t status;  // 0: the change is made in the file at the end of the links
};

struct Op {
  const char* what;
  std::function<uint32_t(const std::string&)> run;
  std::function<void(Document&)> change;
  bool makesAFile;  // on a missing file
};

TEST(ProfileStore, AFileIsReplacedWholeOrKeptByteForByte) {
  using platform::system::kErrorAccessDenied;
  using platform::system::kErrorDiskFull;
  const Row rows[] = {
      {"a full file system, room for the temporary's name", Disk::Full, Via::File, Writer::Root,
       kErrorDiskFull},
      {"a full file system, no inode for a temporary", Disk::FullWithoutInodes, Via::File, Writer::Root,
       kErrorDiskFull},
      {"a folder the writer may not add to", Disk::Plain, Via::File, Writer::NobodyInAClosedFolder,
       kErrorAccessDenied},
      {"a file the writer may write in a folder it may", Disk::Plain, Via::File, Writer::NobodyInAnOpenFolder,
       0},
      {"a relative link to a file in another folder", Disk::Plain, Via::Link, Writer::Root, 0},
      {"two links, the second absolute", Disk::Plain, Via::TwoLinks, Writer::Root, 0},
      {"a link to no file yet", Disk::Plain, Via::LinkToNothing, Writer::Root, 0},
      {"a link from a closed folder to a file in an open one", Disk::Plain, Via::Link,
       Writer::NobodyInAnOpenFolder, 0},
      {"a link into a full file system without inodes", Disk::FullWithoutInodes, Via::Link, Writer::Root,
       kErrorDiskFull},
      {"links in a circle", Disk::Plain, Via::LinksInACircle, Writer::Root, kErrorAccessDenied},
      {"another user's link in a shared folder", Disk::Plain, Via::NobodysLinkInASharedFolder, Writer::Root,
       kErrorAccessDenied},
      {"another user's link to no file yet in a shared folder", Disk::Plain,
       Via::NobodysLinkToNothingInASharedFolder, Writer::Root, kErrorAccessDenied},
      {"another user's link in that user's own folder", Disk::Plain, Via::NobodysLinkInNobodysFolder,
       Writer::Root, kErrorAccessDenied},
  };
  const Op ops[] = {
      {"adding an entry",
       [](const std::string& p) { return writeString(p, "First", "added", std::string("1")); },
       [](Document& d) { d.set("First", "added", std::string("1")); }, true},
      {"removing a section", [](const std::string& p) { return deleteSection(p, "Later"); },
       [](Document& d) { d.removeSection("Later"); }, false},
  };
  unsigned nobodyUid = 0, nobodyGid = 0;
  const bool canDrop = ::geteuid() == 0 && testsupport::nobodyIds(&nobodyUid, &nobodyGid);
  const std::string before = twoPageFile();
  ASSERT_EQ(before.size(), 8189u);
  testsupport::SkippedRows skipped;
  for (const Row& row : rows) {
    for (const Op& op : ops) {
      SCOPED_TRACE(std::string(row.what) + ", " + op.what);
      if (row.writer != Writer::Root && !canDrop) {
        skipped.add(row.what, "runs as root to drop to nobody");
        continue;
      }
      testsupport::ReadableTempDir base;
      const std::string own = (base / "own").string(), other = (base / "other").string();
      const std::string small = (base / "small").string();
      for (const auto& folder : {own, other, small}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      const std::string result = testsupport::textOfChild([&]() -> std::string {
        const std::string targetFolder = row.disk != Disk::Plain ? small : row.via == Via::File ? own : other;
        if (row.disk != Disk::Plain) {
          if (std::string why = mountSmallFileSystem(small); !why.empty()) return why;
        }
        const std::string target = targetFolder + (row.via == Via::File ? "/settings.ini" : "/real.ini");
        // The name the writer is given: the file itself, or a link in a folder of its own.
        const std::string ini = row.via == Via::File ? target : own + "/settings.ini";
        const bool foreign = row.via == Via::NobodysLinkInASharedFolder ||
                             row.via == Via::NobodysLinkToNothingInASharedFolder ||
                             row.via == Via::NobodysLinkInNobodysFolder;
        const bool toNothing =
            row.via == Via::LinkToNothing || row.via == Via::NobodysLinkToNothingInASharedFolder;
        if (!toNothing && row.via != Via::LinksInACircle) testsupport::writeFile(target, before);
        switch (row.via) {
          case Via::File:
            break;
          case Via::Link:
          case Via::LinkToNothing:
            if (::symlink(("../" + fs::path(targetFolder).filename().string() + "/real.ini").c_str(),
                          ini.c_str()) != 0)
              return "no link";
            break;
          case Via::TwoLinks:
            if (::symlink("mid.ini", ini.c_str()) != 0 ||
                ::symlink(target.c_str(), (own + "/mid.ini").c_str()) != 0)
              return "no links";
            break;
          case Via::LinksInACircle:
            if (::symlink("mid.ini", ini.c_str()) != 0 ||
                ::symlink("settings.ini", (own + "/mid.ini").c_str()) != 0)
              return "no links";
            break;
          case Via::NobodysLinkInASharedFolder:
          case Via::NobodysLinkToNothingInASharedFolder:
            if (!testsupport::makeSharedFolder(own) || !testsupport::plantLinkAsNobody(ini, target))
              return testsupport::SkippedRows::skipAnswer("runs as root to give a link to nobody");
            break;
          case Via::NobodysLinkInNobodysFolder:
            if (!canDrop || ::chown(own.c_str(), nobodyUid, nobodyGid) != 0 ||
                !testsupport::plantLinkAsNobody(ini, target))
              return testsupport::SkippedRows::skipAnswer("runs as root to give a link to nobody");
            break;
        }
        if (row.disk != Disk::Plain) fillUp(small, row.disk == Disk::FullWithoutInodes);
        if (row.writer != Writer::Root) {
          if (::chown(target.c_str(), nobodyUid, nobodyGid) != 0 && row.via != Via::LinkToNothing)
            return "no chown";
          if (row.writer == Writer::NobodyInAnOpenFolder &&
              ::chown(targetFolder.c_str(), nobodyUid, nobodyGid) != 0)
            return "no chown of the folder";
          if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGid) != 0 || ::setuid(nobodyUid) != 0)
            return "cannot become nobody";
        }
        std::string wrong;
        const uint32_t status = op.run(ini);
        if (status != row.status)
          wrong += "status " + std::to_string(status) + ", not " + std::to_string(row.status) + "; ";
        std::string expected = before;
        if (row.status == 0) {
          Document d = Document::parse(toNothing ? std::string() : before);
          op.change(d);
          expected = d.serialize();
        }
        struct stat st;
        const bool targetThere = ::lstat(target.c_str(), &st) == 0;
        const bool targetWanted =
            row.via != Via::LinksInACircle && (!toNothing || (op.makesAFile && row.status == 0));
        if (targetThere != targetWanted) {
          wrong += targetThere ? "a file was made at the end of the links; " : "the file is gone; ";
        } else if (targetThere && (!S_ISREG(st.st_mode) || testsupport::readFile(target) != expected)) {
          wrong += row.status == 0 ? "the file did not get the change; " : "the file is not byte for byte; ";
        }
        if (row.via != Via::File && (::lstat(ini.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)))
          wrong += "the link was replaced; ";
        // The file at the end of the links, or the link where there is none (a circle) or it is refused.
        const std::string named = row.via == Via::LinksInACircle || foreign ? ini : target;
        if (row.status != 0 &&
            lastWriteProblem().find(fs::path(named).filename().string()) == std::string::npos)
          wrong += "the reason does not name the file: \"" + lastWriteProblem() + "\"; ";
        if (row.status == 0 && !lastWriteProblem().empty()) wrong += "a reason after success; ";
        for (const auto& folder : {own, other, small}) {
          for (const auto& name : temporariesIn(folder)) wrong += "left " + folder + "/" + name + "; ";
        }
        return wrong;
      });
      if (skipped.skippedBy(row.what, result)) continue;
      EXPECT_EQ(result, "");
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped.list();
}

// A file past any settings file's size (a sparse file of a terabyte, or one byte past 64 MiB) is refused by
// a writer with 223 and its size in words, reads as missing, and stays as it is.
TEST(ProfileStore, AFilePastTheSizeLimitIsRefusedNotTakenIntoMemory) {
  testsupport::TempDir dir;
  const std::string path = (dir / "huge.ini").string();
  const std::string head = "[S]\r\nk=v\r\n";
  struct Row {
    const char* what;
    off_t size;
    uint32_t status;
  };
  const Row rows[] = {
      {"a terabyte", off_t{1} << 40, platform::system::kErrorFileTooLarge},
      {"one byte past 64 MiB", (off_t{64} << 20) + 1, platform::system::kErrorFileTooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::writeFile(path, head);
    if (::truncate(path.c_str(), row.size) != 0)
      GTEST_SKIP() << "this file system holds no sparse file of " << row.size
                   << " bytes: " << std::strerror(errno);
    EXPECT_EQ(getString(path, "S", "k", "dflt"), "dflt");
    EXPECT_EQ(writeString(path, "S", "k", std::string("w")), row.status);
    if (row.status) {
      EXPECT_NE(lastWriteProblem().find(path), std::string::npos) << lastWriteProblem();
      EXPECT_NE(lastWriteProblem().find(std::to_string(row.size) + " bytes"), std::string::npos)
          << lastWriteProblem();
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, row.size);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::string start(head.size(), '\0');
      EXPECT_EQ(::read(fd, start.data(), start.size()), ssize_t(head.size()));
      ::close(fd);
      EXPECT_EQ(start, head);
    }
    ::unlink(path.c_str());
  }
}

}  // namespace
