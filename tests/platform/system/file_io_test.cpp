#include "platform/system/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/process_resources.h"
#include "tests/support/program_runner.h"

namespace sys = platform::system;
namespace fs = std::filesystem;

TEST(FileIo, FullDeviceAndShortFilesAreReported) {
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  EXPECT_EQ(sys::writeFully(full, "x", 1), ENOSPC);
  ::close(full);

  testsupport::TempDir dir;
  testsupport::writeFile(dir / "f", "abc");
  int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[8] = {};
  EXPECT_EQ(sys::readUpTo(fd, buf, sizeof buf), 3);  // stops at the end of the file
  EXPECT_TRUE(sys::preadFully(fd, buf, 2, 1));
  EXPECT_EQ(std::string(buf, 2), "bc");
  EXPECT_FALSE(sys::preadFully(fd, buf, 3, 1));  // an early end is a failure for the exact form
  ::close(fd);
}

TEST(FileIo, ReplaceFileContentsSwapsWholeFilesAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  const auto target = dir / "data.ini";
  testsupport::writeFile(target, "old contents");
  ASSERT_EQ(sys::replaceFileContents(target.string(), "new", 0640), 0);
  EXPECT_EQ(testsupport::readFile(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);

  EXPECT_EQ(sys::replaceFileContents((dir / "missing" / "x").string(), "y", 0600), ENOENT);
}

// Writers run these calls for every file of every run: each way through them (committed, abandoned, a live
// folder made and let go, a sweep, a file removed through a folder's descriptor) closes what it opened and
// leaves nothing of its own behind, however often it is taken.
TEST(FileIo, RepeatedWritesHoldNoDescriptorAndLeaveNothingBehind) {
  testsupport::TempDir dir;
  const std::size_t descriptors = testsupport::openDescriptorCount();
  for (int i = 0; i < 300; ++i) {
    int folder = -1;
    ASSERT_EQ(sys::openFolder(dir.path().string(), folder), 0);
    const std::string inFolder = sys::descriptorPath(folder) + "/";
    {
      sys::ReplacingFile kept(inFolder + "kept.txt", 0644, ".w-");
      ASSERT_TRUE(kept.write("kept") && kept.commit());
      sys::ReplacingFile dropped(inFolder + "dropped.txt");
      ASSERT_TRUE(dropped.write("dropped"));
      EXPECT_EQ(kept.removeStaleTemporaries(), 0);
    }
    ASSERT_EQ(sys::replaceFileContents(inFolder + "whole.txt", "whole", 0600), 0);
    const int fd = sys::openInFolder(inFolder + "made.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    ASSERT_EQ(sys::removeFileMade(inFolder + "made.txt", st.st_dev, st.st_ino), 0);
    {
      std::string name;
      int made = -1;
      sys::FileLock live;
      ASSERT_EQ(sys::makeLiveFolder(folder, "live.", name, made, live), 0);
      ::close(made);
      live = sys::FileLock();
      ASSERT_EQ(::unlinkat(folder, (name + "/" + sys::kLiveLockFile).c_str(), 0), 0);
      ASSERT_EQ(::unlinkat(folder, name.c_str(), AT_REMOVEDIR), 0);
    }
    std::string file;
    ASSERT_EQ(sys::followLinks(inFolder + "kept.txt", file), 0);
    ::close(folder);
  }
  EXPECT_EQ(testsupport::openDescriptorCount(), descriptors);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept.txt", "whole.txt"}));
}

TEST(FileIo, ReplacingFileReplacesALinkAndLeavesTheTargetWhenNotCommitted) {
  testsupport::TempDir dir;
  const auto elsewhere = dir / "elsewhere";
  const auto target = dir / "report.pdf";
  testsupport::writeFile(elsewhere, "not ours");
  std::filesystem::create_symlink(elsewhere, target);
  {
    sys::ReplacingFile out(target.string(), 0600);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out.write("half"));
  }  // abandoned: nothing changes and no temporary stays behind
  EXPECT_TRUE(std::filesystem::is_symlink(target));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);

  sys::ReplacingFile out(target.string(), 0640);
  ASSERT_TRUE(out.write("whole"));
  ASSERT_TRUE(out.commit()) << out.error();
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(testsupport::readFile(target), "whole");
  EXPECT_EQ(testsupport::readFile(elsewhere), "not ours");
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));

  sys::ReplacingFile nowhere((dir / "missing" / "x").string());
  EXPECT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.errorNumber(), ENOENT);
  EXPECT_NE(nowhere.error().find("Cannot create a file in"), std::string::npos);
}

// A temporary named by the writer's prefix keeps the target's name at its end; closed for another writer,
// what that writer put in through the path is what replaces the target, and an abandoned one goes.
TEST(FileIo, ReplacingFileWithAPrefixKeepsTheNameAtTheEnd) {
  testsupport::TempDir dir;
  const auto target = dir / "setup.pkg";
  testsupport::writeFile(target, "old");
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    sys::ReplacingFile out(target.string(), 0750, ".pack-");
    ASSERT_TRUE(out.ok()) << out.error();
    const std::string name = std::filesystem::path(out.temporaryPath()).filename().string();
    EXPECT_EQ(std::filesystem::path(out.temporaryPath()).parent_path(), dir.path());
    ASSERT_EQ(name.size(), std::string(".pack-XXXXXX-setup.pkg").size()) << name;
    EXPECT_EQ(name.substr(0, 6), ".pack-");
    EXPECT_EQ(name.substr(12), "-setup.pkg");
    // Private until complete: a sweep knows an unfinished copy by that mode.
    EXPECT_EQ(std::filesystem::status(out.temporaryPath()).permissions(), std::filesystem::perms(0600));
    ASSERT_TRUE(out.closeForReopen());
    testsupport::writeFile(out.temporaryPath(), "written by another writer");
    if (commit) {
      ASSERT_TRUE(out.commit()) << out.error();
      EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0750));
    }
  }
  EXPECT_EQ(testsupport::readFile(target), "written by another writer");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Any name a folder takes (up to 255 bytes, of one-, two- or three-byte characters) can be written: the
// temporary's name is cut to fit, never inside a character, keeping the name's end after a prefix.
TEST(FileIo, ReplacingFileWritesTheLongestNames) {
  testsupport::TempDir dir;
  const auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string names[] = {repeat("a", 251) + ".pdf", repeat("\xC3\xA9", 124) + ".pdf",
                               repeat("\xE6\x96\x87", 83) + ".pdf"};
  for (const std::string& name : names) {
    for (const std::string prefix : {"", ".report-"}) {
      SCOPED_TRACE(std::to_string(name.size()) + " bytes, prefix " + prefix);
      const auto target = dir / name;
      sys::ReplacingFile out(target.string(), 0644, prefix);
      ASSERT_TRUE(out.ok()) << out.error();
      const std::string temporary = std::filesystem::path(out.temporaryPath()).filename().string();
      EXPECT_LE(temporary.size(), 255u);
      EXPECT_TRUE(temporary.ends_with(prefix.empty() ? temporary.substr(temporary.size() - 7) : ".pdf"));
      // No character is cut: the name reads back as text of whole characters.
      std::string whole;
      for (std::size_t i = 0; i < temporary.size();)
        platform::text::appendUtf8(whole, platform::text::decodeUtf8(temporary, i));
      EXPECT_EQ(whole, temporary);
      if (!prefix.empty()) {
        EXPECT_EQ(temporary.substr(prefix.size() + 6, 1), "-");
        EXPECT_EQ(temporary.substr(prefix.size() + 7), sys::temporaryNameTail(prefix, name));
      }
      ASSERT_TRUE(out.write(name) && out.commit()) << out.error();
      EXPECT_EQ(testsupport::readFile(target), name);
      std::filesystem::remove(target);
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileIo, FileLockExcludesOtherHoldersAndNoticesAReplacedFile) {
  testsupport::TempDir dir;
  const std::string path = (dir / "hive.lock").string();
  // flock locks belong to open file descriptions, so two FileLocks conflict even in one process.
  sys::FileLock a(path, O_RDWR | O_CREAT | O_NOFOLLOW);
  sys::FileLock b(path, O_RDWR | O_NOFOLLOW);
  ASSERT_TRUE(a.isOpen() && b.isOpen());
  EXPECT_EQ(a.lock(sys::FileLock::Kind::Shared), 0);
  EXPECT_EQ(b.lock(sys::FileLock::Kind::Shared, false), 0);
  b.unlock();
  EXPECT_EQ(b.lock(sys::FileLock::Kind::Exclusive, false), EWOULDBLOCK);
  a.unlock();
  EXPECT_EQ(b.lock(sys::FileLock::Kind::Exclusive, false), 0);
  EXPECT_EQ(a.lock(sys::FileLock::Kind::Shared, false), EWOULDBLOCK);

  sys::FileLock moved = std::move(b);  // the lock goes with the descriptor
  EXPECT_EQ(a.lock(sys::FileLock::Kind::Shared, false), EWOULDBLOCK);
  EXPECT_TRUE(moved.isFileAt(path));
  ::unlink(path.c_str());
  testsupport::writeFile(path, "");
  EXPECT_FALSE(moved.isFileAt(path));
  ASSERT_TRUE(moved.reopen(path, O_RDWR | O_NOFOLLOW));
  EXPECT_TRUE(moved.isFileAt(path));

  sys::FileLock link((dir / "absent").string(), O_RDONLY);
  EXPECT_FALSE(link.isOpen());
  EXPECT_EQ(link.lock(sys::FileLock::Kind::Shared), ENOENT);
}

// A store's reader takes a file whole up to its limit and refuses one past it before reading, whatever its
// holes; a pipe, which has no size to go by, is held to the limit as it is read.
TEST(FileIo, ReadToEndStopsAtTheLimit) {
  testsupport::TempDir dir;
  const std::string path = (dir / "f").string();
  struct Row {
    const char* what;
    off_t size;
    int error;
  };
  const Row rows[] = {
      {"empty", 0, 0},
      {"one byte short of the limit", 9, 0},
      {"at the limit", 10, 0},
      {"one byte past", 11, EFBIG},
      {"a sparse terabyte", off_t{1} << 40, EFBIG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::writeFile(path, "");
    if (::truncate(path.c_str(), row.size) != 0)
      GTEST_SKIP() << "no sparse file of " << row.size << " bytes here";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string out = "stale";
    EXPECT_EQ(sys::readToEnd(fd, out, 10), row.error);
    EXPECT_EQ(out, row.error ? std::string() : std::string(size_t(row.size), '\0'));
    ::close(fd);
  }
  for (const size_t length : {size_t{10}, size_t{11}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], std::string(length, 'p').data(), length), ssize_t(length));
    ::close(fds[1]);
    std::string out;
    EXPECT_EQ(sys::readToEnd(fds[0], out, 10), length > 10 ? EFBIG : 0) << length;
    EXPECT_EQ(out.size(), length > 10 ? 0 : length);
    ::close(fds[0]);
  }
}

// Links at the end of a path are followed to the file a writer replaces: relative ones from their own
// folder, absolute ones as they stand, through a chain, to a file not made yet; a circle is refused.
TEST(FileIo, FollowLinksFindsTheFileAtTheEnd) {
  testsupport::TempDir dir;
  const std::string d = dir.path().string();
  std::filesystem::create_directory(dir / "sub");
  testsupport::writeFile(dir / "sub" / "real", "x");
  struct Link {
    const char* name;
    std::string target;
  };
  const Link links[] = {{"rel", "sub/real"},  {"abs", d + "/sub/real"}, {"chain", "rel"},
                        {"sub/up", "../rel"}, {"none", "sub/later"},    {"loop1", "loop2"},
                        {"loop2", "loop1"}};
  for (const Link& l : links) ASSERT_EQ(::symlink(l.target.c_str(), (d + "/" + l.name).c_str()), 0) << l.name;
  struct Row {
    std::string path;
    int error;
    std::string file;
  };
  const Row rows[] = {
      {d + "/sub/real", 0, d + "/sub/real"}, {d + "/rel", 0, d + "/sub/real"},
      {d + "/abs", 0, d + "/sub/real"},      {d + "/chain", 0, d + "/sub/real"},
      {d + "/sub/up", 0, d + "/sub/real"},   {d + "/none", 0, d + "/sub/later"},
      {d + "/missing", 0, d + "/missing"},   {d + "/loop1", ELOOP, ""},
      {d + "/sub/real/below", ENOTDIR, ""},
  };
  for (const Row& row : rows) {
    std::string file;
    EXPECT_EQ(sys::followLinks(row.path, file), row.error) << row.path;
    if (row.error == 0) {
      EXPECT_EQ(std::filesystem::weakly_canonical(file), std::filesystem::weakly_canonical(row.file))
          << row.path;
    }
  }
}

// A link in a folder like /tmp is followed only when the kernel's protected_symlinks rule would follow it:
// the link is the writer's own or the folder owner's. Every other one is refused, whether it stands at the
// end (followed by a configuration writer), is a folder on the way to the target or leads nowhere yet, and
// what it leads to keeps its bytes; a folder link in any other folder is followed as the kernel follows it.
// A link at the end chooses the file written, so there another user's link is refused in any folder.
TEST(FileIo, LinksOfAnotherUserInASharedFolderAreNotFollowed) {
  testsupport::TempDir dir;
  const auto victimDir = dir / "private";
  std::filesystem::create_directory(victimDir);
  const auto victim = victimDir / "secret.conf";
  enum class Folder { SharedMine, SharedNobodys, Sticky, Plain };
  enum class Owner { Me, Nobody };
  enum class Place { AtEnd, FolderOnTheWay, Dangling };
  struct Row {
    Folder folder;
    Owner owner;
    Place place;
    bool followed;
    int refusal = EACCES;  // the error of a link not followed
  };
  const Row rows[] = {
      {Folder::SharedMine, Owner::Me, Place::AtEnd, true},
      {Folder::SharedMine, Owner::Nobody, Place::AtEnd, false},
      {Folder::SharedMine, Owner::Nobody, Place::FolderOnTheWay, false},
      {Folder::SharedMine, Owner::Nobody, Place::Dangling, false},
      {Folder::SharedMine, Owner::Me, Place::FolderOnTheWay, true},
      {Folder::SharedNobodys, Owner::Nobody, Place::AtEnd, false, EPERM},
      {Folder::SharedNobodys, Owner::Nobody, Place::FolderOnTheWay, true},
      {Folder::Sticky, Owner::Nobody, Place::AtEnd, false, EPERM},
      {Folder::Plain, Owner::Nobody, Place::AtEnd, false, EPERM},
      {Folder::Plain, Owner::Nobody, Place::FolderOnTheWay, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(n);
    testsupport::writeFile(victim, "root only");
    const auto folder = dir / ("f" + std::to_string(n++));
    if (row.folder == Folder::Plain || row.folder == Folder::Sticky) {
      std::filesystem::create_directory(folder);
      ::chmod(folder.c_str(), row.folder == Folder::Sticky ? 01755 : 0777);
    } else if (!testsupport::makeSharedFolder(folder, row.folder == Folder::SharedNobodys)) {
      GTEST_SKIP() << "needs root to give a link to another user";
    }
    const auto link = folder / "link";
    const auto target = row.place == Place::AtEnd            ? victim
                        : row.place == Place::FolderOnTheWay ? victimDir
                                                             : victimDir / "new.conf";
    if (row.owner == Owner::Me) {
      std::filesystem::create_symlink(target, link);
    } else {
      ASSERT_TRUE(testsupport::plantLinkAsNobody(link, target));
    }
    if (row.place == Place::FolderOnTheWay) {
      sys::ReplacingFile out((link / "secret.conf").string());
      EXPECT_EQ(out.ok(), row.followed) << out.error();
      if (row.followed) {
        ASSERT_TRUE(out.write("changed") && out.commit()) << out.error();
        EXPECT_EQ(testsupport::readFile(victim), "changed");
      } else {
        EXPECT_EQ(out.errorNumber(), EACCES);
        EXPECT_NE(out.error().find(link.string() + " is a link another user made in a shared folder"),
                  std::string::npos)
            << out.error();
      }
      int fd = -1;
      std::string refused;
      EXPECT_EQ(sys::openFolder(link.string(), fd, &refused), row.followed ? 0 : EACCES);
      if (fd >= 0) ::close(fd);
      EXPECT_EQ(refused, row.followed ? "" : link.string());
      // A file written in place (a log appended to) is reached the same way.
      refused.clear();
      fd = sys::openInFolder((link / "run.log").string(), O_WRONLY | O_APPEND | O_CREAT, 0600, &refused);
      EXPECT_EQ(fd >= 0 ? 0 : errno, row.followed ? 0 : EACCES);
      if (fd >= 0) ::close(fd);
      EXPECT_EQ(refused, row.followed ? "" : link.string());
      EXPECT_EQ(std::filesystem::exists(victimDir / "run.log"), row.followed);
      std::filesystem::remove(victimDir / "run.log");
    } else {
      // A file written in place is never reached through a link at its own name, whoever made it.
      const int fd = sys::openInFolder(link.string(), O_WRONLY | O_APPEND | O_CREAT, 0600);
      EXPECT_LT(fd, 0);
      if (fd >= 0) ::close(fd);
      std::string file, refused;
      EXPECT_EQ(sys::followLinks(link.string(), file, &refused, true), row.followed ? 0 : row.refusal);
      EXPECT_EQ(refused, row.followed ? "" : link.string());
      if (row.followed) {
        EXPECT_EQ(file, target.string());
      }
      // Without the configuration writers' own-links rule, what the kernel would follow is followed.
      EXPECT_EQ(sys::followLinks(link.string(), file), row.followed || row.refusal == EPERM ? 0 : EACCES);
    }
    if (!row.followed) {
      EXPECT_EQ(testsupport::readFile(victim), "root only");
    }
    EXPECT_FALSE(std::filesystem::exists(victimDir / "new.conf"));
  }
}

// A configuration file the user links into a shared folder: another user's folder link on the way to the
// next link is refused as well, even when what lies beyond it is an absolute link that leads out again (a
// root folder full of root's links, such as one of /etc, planted behind a name in /tmp).
TEST(FileIo, FollowLinksRefusesAnotherUsersFolderLinkOnTheWay) {
  testsupport::TempDir dir;
  const auto shared = dir / "shared";
  if (!testsupport::makeSharedFolder(shared)) GTEST_SKIP() << "needs root to give a link to another user";
  const auto rootLinks = dir / "links";  // the folder the planted link leads into
  std::filesystem::create_directory(rootLinks);
  const auto victim = dir / "victim.conf";
  testsupport::writeFile(victim, "root only");
  std::filesystem::create_symlink(victim, rootLinks / "app.ini");
  ASSERT_TRUE(testsupport::plantLinkAsNobody(shared / "cfg", rootLinks));
  const auto config = dir / "app.ini";  // the user's own link to a file in a shared folder
  std::filesystem::create_symlink(shared / "cfg" / "app.ini", config);

  std::string file, refused;
  EXPECT_EQ(sys::followLinks(config.string(), file, &refused), EACCES) << file;
  EXPECT_EQ(refused, (shared / "cfg").string());
  // The same walk as the INI writer's: nothing is written beyond the refused link.
  if (sys::followLinks(config.string(), file) == 0) (void)sys::replaceFileContents(file, "changed", 0600);
  EXPECT_EQ(testsupport::readFile(victim), "root only");
}

// The folder walk follows what the kernel follows: links relative and absolute, "..", chains; a file on
// the way or a circle is refused.
TEST(FileIo, OpenFolderWalksLikeTheKernel) {
  testsupport::TempDir dir;
  const std::string d = dir.path().string();
  std::filesystem::create_directories(dir / "a" / "b");
  testsupport::writeFile(dir / "file", "x");
  ASSERT_EQ(::symlink("a/b", (d + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((d + "/a").c_str(), (d + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../rel", (d + "/a/up").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (d + "/loop").c_str()), 0);
  struct stat b {};
  ASSERT_EQ(::stat((d + "/a/b").c_str(), &b), 0);
  struct Row {
    std::string path;
    int error;
  };
  const Row rows[] = {{d + "/a/b", 0},         {d + "/rel", 0},          {d + "/abs/b", 0},
                      {d + "/a/up/", 0},       {d + "/a/b/../b", 0},     {d + "//a/./b/", 0},
                      {d + "/file", ENOTDIR},  {d + "/file/x", ENOTDIR}, {d + "/loop", ELOOP},
                      {d + "/missing", ENOENT}};
  for (const Row& row : rows) {
    int fd = -1;
    EXPECT_EQ(sys::openFolder(row.path, fd), row.error) << row.path;
    if (row.error == 0) {
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      EXPECT_TRUE(st.st_ino == b.st_ino && st.st_dev == b.st_dev) << row.path;
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1);
    }
  }
}

// A temporary is committed only as the file it was made: written through its descriptor's path it
// commits, swapped for another file under its name it does not, and neither file is touched.
TEST(FileIo, ReplacingFileCommitsOnlyTheTemporaryItMade) {
  testsupport::TempDir dir;
  const auto target = dir / "out.xlsx";
  const auto victim = dir / "victim";
  testsupport::writeFile(target, "old");
  testsupport::writeFile(victim, "victim");
  {
    sys::ReplacingFile out(target.string());
    ASSERT_TRUE(out.ok());
    const std::string byDescriptor = out.descriptorPath();
    std::filesystem::rename(out.temporaryPath(), dir / "moved");  // its name no longer leads to it
    testsupport::writeFile(byDescriptor, "through the descriptor");
    std::filesystem::rename(dir / "moved", out.temporaryPath());
    ASSERT_TRUE(out.commit()) << out.error();
  }
  EXPECT_EQ(testsupport::readFile(target), "through the descriptor");
  {
    sys::ReplacingFile out(target.string());
    ASSERT_TRUE(out.write("new") && out.closeForReopen());
    const std::string temporary = out.temporaryPath();
    std::filesystem::remove(temporary);
    std::filesystem::create_symlink(victim, temporary);
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(out.errorNumber(), ELOOP) << out.error();
    std::filesystem::remove(temporary);
    testsupport::writeFile(temporary, "planted");
    EXPECT_FALSE(out.commit());
  }
  // Swapped while its descriptor is still open, the recommended use: the link is not put in place either.
  {
    sys::ReplacingFile out(target.string());
    ASSERT_TRUE(out.write("new"));
    std::filesystem::remove(out.temporaryPath());
    std::filesystem::create_symlink(victim, out.temporaryPath());
    EXPECT_FALSE(out.commit());
    EXPECT_EQ(out.errorNumber(), ESTALE) << out.error();
    EXPECT_TRUE(std::filesystem::is_symlink(out.temporaryPath()));
  }
  EXPECT_EQ(testsupport::readFile(target), "through the descriptor");
  EXPECT_FALSE(std::filesystem::is_symlink(target));
  EXPECT_EQ(testsupport::readFile(victim), "victim");
}

namespace {

// A writer's temporaries that killed writers of the same target left are removed when the next one makes its
// own, through the folder it made it in: only names a writer of that target makes, this user's private files,
// unchanged for a while, that no live writer holds. The new temporary itself is live and stays.
TEST(FileIo, ReplacingFileSweepsTheTemporariesOfKilledWritersOfItsTarget) {
  testsupport::TempDir dir;
  const fs::path target = dir.path() / "prefs.dat";
  struct Row {
    std::string name;
    mode_t mode;
    bool old;
    bool removed;
  };
  for (const std::string prefix : {"", ".pack-"}) {
    SCOPED_TRACE("prefix '" + prefix + "'");
    const auto temporary = [&](const std::string& fill, const std::string& name) {
      return sys::temporaryName(prefix, name, fill);
    };
    const Row rows[] = {
        {temporary("a1B2c3", "prefs.dat"), 0600, true, true},    // a killed save's
        {temporary("a1B2c4", "prefs.dat"), 0600, false, false},  // young: its writer may be about to lock it
        {temporary("a1B2c5", "prefs.dat"), 0644, true, false},   // not the mode a temporary has
        {temporary("a1B2c6", "prefs.dat"), 0600, true, false},   // held by a live writer (below)
        {temporary("a1B2c7", "other.dat"), 0600, true, false},   // another file's
        {temporary("a1B2c", "prefs.dat"), 0600, true, false},    // not six letters
        {".prefs.dat.bak", 0600, true, false},
    };
    for (const Row& r : rows) {
      testsupport::writeFile(dir.path() / r.name, "left");
      ASSERT_EQ(::chmod((dir.path() / r.name).c_str(), r.mode), 0);
      if (r.old) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / r.name).c_str(), times, 0), 0);
      }
    }
    const sys::FileLock live = sys::holdLive((dir.path() / rows[3].name).string(), sys::LeftoverKind::File);
    sys::ReplacingFile out(target.string(), 0600, prefix);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out.removeStaleTemporaries(), 1);
    for (const Row& r : rows) EXPECT_EQ(fs::exists(dir.path() / r.name), !r.removed) << r.name;
    EXPECT_TRUE(out.write("new") && out.commit()) << out.error();
    for (const Row& r : rows) fs::remove(dir.path() / r.name);
  }
}

// A folder reached through its descriptor's path is that folder, however it is renamed meanwhile: the walk
// takes the kernel's link to an open folder as the kernel does, not the name the folder has now (which may
// lead through a folder the writer may not enter, or elsewhere by the time it is walked).
TEST(FileIo, AFolderReachedThroughItsDescriptorIsThatFolderWhateverItsName) {
  if (!testsupport::canRunAsNobody()) GTEST_SKIP() << "cannot run as nobody (not root)";
  testsupport::ReadableTempDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0777), fs::perm_options::replace);
  unsigned uid = 0, gid = 0;
  ASSERT_TRUE(testsupport::nobodyIds(&uid, &gid));
  const std::string answer = testsupport::textOfChild([&]() -> std::string {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) return "cannot become nobody";
    fs::create_directory(shared / "out");
    fs::create_directory(shared / "closed");
    int folder = -1;
    if (const int err = sys::openFolder((shared / "out").string(), folder)) return std::strerror(err);
    // The folder is moved where its writer may not look it up by name any more, and a link takes its name.
    if (::rename((shared / "out").c_str(), (shared / "closed" / "out").c_str()) != 0 ||
        ::chmod((shared / "closed").c_str(), 0) != 0 ||
        ::symlink((dir.path() / "nowhere").c_str(), (shared / "out").c_str()) != 0)
      return std::string("cannot move the folder: ") + std::strerror(errno);
    sys::ReplacingFile out(sys::descriptorPath(folder) + "/made.txt", 0644);
    const bool written = out.ok() && out.write("made") && out.commit();
    ::close(folder);
    return written ? "" : out.error();
  });
  EXPECT_EQ(answer, "");
  fs::permissions(shared / "closed", fs::perms(0700), fs::perm_options::replace);
  EXPECT_EQ(testsupport::readFile(shared / "closed" / "out" / "made.txt"), "made");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

}  // namespace
