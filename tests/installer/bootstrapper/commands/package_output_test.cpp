// The files /p and /e write are the ones named, whole or not at all: a link at a name is replaced, never
// written through; a full or read-only file system fails naming the user's file and the reason, and what
// stood there before stays byte for byte. The victim's bytes are the check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "installer/bootstrapper/package/replacing_outputs.h"
#include "platform/system/error_codes.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

constexpr char kVictim[] = "a file nobody asked to change";
constexpr char kOld[] = "the output as it was";

// Runs the program (no display) with its error stream in `err`; the exit code, -1 when it did not exit.
int run(const std::vector<std::string>& args, const fs::path& dir, std::string& err) {
  const char* exe = std::getenv("BOOTSTRAPPER_EXE");
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen((dir / "stderr").c_str(), "w", stderr);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(exe)};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::alarm(60);
    ::execv(exe, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  err = readFile(dir / "stderr");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: `folder` becomes a file system of its own, `megabytes` big, read-only when `readOnly` (after
// `fill` put its files there); 0 megabytes: one page.
std::string mountOwnFileSystem(const fs::path& folder, int megabytes, bool readOnly,
                               const std::function<void()>& fill) {
  if (std::string why = testsupport::enterPrivateMountNamespace(); !why.empty())
    return testsupport::SkippedRows::skipAnswer(why);
  const std::string options =
      (megabytes > 0 ? "size=" + std::to_string(megabytes) + "m" : std::string("size=4k")) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return testsupport::SkippedRows::skipAnswer(std::string("no tmpfs: ") + std::strerror(errno));
  fill();
  if (readOnly && ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    return testsupport::SkippedRows::skipAnswer(std::string("no read-only remount: ") + std::strerror(errno));
  return {};
}

// The reason a run gives for a link of another user in a shared folder that it does not follow.
constexpr char kForeignLink[] = " is a link another user made in a shared folder";

// `shared` made like /tmp (owned by nobody with `ownedByNobody`) with `outdir` in it, a link the user nobody
// planted to the folder `victims`, which only root may enter.
std::function<std::string(const fs::path&)> plantFolderLink(bool ownedByNobody) {
  return [=](const fs::path& d) -> std::string {
    fs::permissions(d / "victims", fs::perms::owner_all, fs::perm_options::replace);
    if (!testsupport::makeSharedFolder(d / "shared", ownedByNobody) ||
        !testsupport::plantLinkAsNobody(d / "shared" / "outdir", d / "victims"))
      return testsupport::SkippedRows::skipAnswer("no other user's link (not root)");
    return {};
  };
}

// The victims' folder holds the victim alone: nothing was made through a link.
std::string onlyTheVictim(const fs::path& dir) {
  std::string found;
  for (const auto& e : fs::directory_iterator(dir / "victims"))
    if (e.path().filename() != "victim") found += e.path().filename().string() + " ";
  return found.empty() ? "" : "made beside the victim: " + found + "\n";
}

// Temporaries the writers leave beside their outputs, for a failure message.
std::string leftovers(const fs::path& folder) {
  std::string found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".pack-", 0) == 0 || name.rfind(".extract-", 0) == 0) found += name + " ";
  }
  return found;
}

// What stands at the output's name and what the run said, for one row.
struct Outcome {
  int code = -1;
  std::string err;
};

// One row: `plant` lays out the output's surroundings (a skip answer, or empty); `path` is the name the
// command gets; `code` the exit code; `named` what its message must hold (with `reason` the error number).
struct Row {
  const char* what;
  std::function<std::string(const fs::path& dir)> plant;
  std::string path;  // relative to dir
  int code;
  std::string named;  // relative to dir; empty: no message expected
  std::string reason;
  bool ownFileSystem = false;
  int megabytes = 0;
  bool readOnly = false;
  // /p packs onto the output standing at its name (/X).
  bool onExisting = false;
  // The temporary folder given (/T), relative to dir.
  std::string temp = {};
};

class PackageOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("BOOTSTRAPPER_EXE"));
    writeFile(dir / "one.txt", std::string(3000, '1'));
    writeFile(dir / "cfg.dat", "[Manifest.zip]\n" + (dir / "one.txt").string() + "=\n");
    fs::create_directories(dir / "victims");
    writeFile(dir / "victims" / "victim", kVictim);
    fs::create_directories(dir / "out");
  }

  // Runs each row in a child of its own (where a row may mount); the child answers with what went wrong.
  void runRows(const std::vector<Row>& rows, const std::function<std::vector<std::string>(const Row&)>& args,
               const std::function<std::string(const Row&, const Outcome&)>& check) {
    testsupport::SkippedRows skipped;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      fs::remove_all(dir / "out");
      fs::create_directories(dir / "out");
      fs::remove_all(dir / "shared");
      fs::remove_all(dir / "victims");
      fs::create_directories(dir / "victims");
      writeFile(dir / "victims" / "victim", kVictim);
      const std::string answer = testsupport::textOfChild([&]() -> std::string {
        if (std::string why = row.plant(dir); !why.empty()) return why;
        Outcome outcome;
        outcome.code = run(args(row), dir, outcome.err);
        std::string wrong;
        if (outcome.code != row.code)
          wrong += "exit code " + std::to_string(outcome.code) + ", not " + std::to_string(row.code) + "\n";
        if (!row.named.empty() && outcome.err.find((dir / row.named).string()) == std::string::npos)
          wrong += "the message does not name " + row.named + "\n";
        if (!row.reason.empty() && outcome.err.find(row.reason) == std::string::npos)
          wrong += "the message does not give the reason " + row.reason + "\n";
        if (readFile(dir / "victims" / "victim") != kVictim) wrong += "the victim changed\n";
        if (const std::string left = leftovers(dir / "out"); !left.empty()) wrong += "left behind: " + left;
        wrong += check(row, outcome);
        return wrong.empty() ? std::string() : wrong + "stderr: " + outcome.err;
      });
      if (skipped.skippedBy(row.what, answer)) continue;
      EXPECT_EQ(answer, "");
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped.list();
  }

  // Adds "big.bin" to the package `pkg`: 2 MiB that do not compress, stored as they are.
  void addBigEntry(const fs::path& pkg) {
    std::string big(2 << 20, '\0');
    uint32_t x = 1;
    for (char& c : big) c = char((x = x * 1664525u + 1013904223u) >> 24);
    writeFile(dir / "big.bin", big);
    CBzipPackage p;
    p.OpenPackage(pkg.string(), CBzipPackage::kReadWrite);
    p.SetCompress(false);
    p.AddFile((dir / "big.bin").string(), nullptr, nullptr);
  }

  testsupport::TempDir temp;
  const fs::path dir = temp.path();
};

std::string isNewFile(const fs::path& p) {
  return !fs::is_symlink(p) && fs::is_regular_file(p) && fs::file_size(p) > sizeof kVictim
             ? ""
             : p.filename().string() + " is not the new file\n";
}

// Rows shared by both writers: where the output's name stands.
std::function<std::string(const fs::path&)> plantOld(const std::string& name, bool ownFileSystem,
                                                     int megabytes, bool readOnly) {
  return [=](const fs::path& dir) -> std::string {
    const auto fill = [&] { writeFile(dir / "out" / name, kOld); };
    if (!ownFileSystem) {
      fill();
      return {};
    }
    return mountOwnFileSystem(dir / "out", megabytes, readOnly, fill);
  };
}

TEST_F(PackageOutput, PackWritesOnlyTheOutputNamed) {
  const std::vector<Row> rows = {
      {"the output is a link of the same user",
       [](const fs::path& d) {
         fs::create_symlink(d / "victims" / "victim", d / "out" / "Setup.exe");
         return std::string();
       },
       "out/Setup.exe", 0, "", ""},
      {"the output is a link another user planted in a sticky folder",
       [](const fs::path& d) {
         return testsupport::makeSharedFolder(d / "out") &&
                        testsupport::plantLinkAsNobody(d / "out" / "Setup.exe", d / "victims" / "victim")
                    ? ""
                    : testsupport::SkippedRows::skipAnswer("no other user's link (not root)");
       },
       "out/Setup.exe", 0, "", ""},
      {"packing onto the output, a link another user planted in a sticky folder",
       [](const fs::path& d) {
         return testsupport::makeSharedFolder(d / "out") &&
                        testsupport::plantLinkAsNobody(d / "out" / "Setup.exe", d / "victims" / "victim")
                    ? ""
                    : testsupport::SkippedRows::skipAnswer("no other user's link (not root)");
       },
       "out/Setup.exe", 37, "out/Setup.exe", kForeignLink, false, 0, false, true},
      {"a folder link another user planted in a sticky folder on the way", plantFolderLink(false),
       "shared/outdir/Setup.exe", 37, "shared/outdir", kForeignLink},
      {"a folder link of the sticky folder's owner on the way", plantFolderLink(true),
       "shared/outdir/Setup.exe", 0, "", ""},
      {"the temporary folder is a link another user planted in a sticky folder", plantFolderLink(false),
       "out/Setup.exe", 37, "shared/outdir", kForeignLink, false, 0, false, false, "shared/outdir"},
      // A shared project folder (group-writable, not sticky): a member could swap the working folder.
      {"the temporary folder is one other users may change",
       [](const fs::path& d) {
         fs::create_directories(d / "project");
         fs::permissions(d / "project", fs::perms(02775), fs::perm_options::replace);
         return std::string();
       },
       "out/Setup.exe", 38, "project", "", false, 0, false, false, "project"},
      {"the output is a link to nothing",
       [](const fs::path& d) {
         fs::create_symlink(d / "victims" / "nothing", d / "out" / "Setup.exe");
         return std::string();
       },
       "out/Setup.exe", 0, "", ""},
      {"a nearly full file system", plantOld("Setup.exe", true, 4, false), "out/Setup.exe", 15,
       "out/Setup.exe", "Error 112", true, 4},
      {"a read-only file system", plantOld("Setup.exe", true, 4, true), "out/Setup.exe", 3, "out/Setup.exe",
       "(Read-only file system)", true, 4, true},
      {"packing onto the output on a read-only file system", plantOld("Setup.exe", true, 4, true),
       "out/Setup.exe", 3, "out/Setup.exe", "(Read-only file system)", true, 4, true, true},
  };
  runRows(
      rows,
      [&](const Row& row) {
        std::vector<std::string> args{"/p", (dir / row.path).string(), "/c", (dir / "cfg.dat").string(),
                                      "/s"};
        if (row.onExisting) args.push_back("/X");  // onto the output that stands there
        if (!row.temp.empty()) args.insert(args.end(), {"/T", (dir / row.temp).string()});
        return args;
      },
      [&](const Row& row, const Outcome&) -> std::string {
        const fs::path out = dir / row.path;
        if (row.code != 0 && !row.ownFileSystem)
          return onlyTheVictim(dir) + (row.onExisting && !fs::is_symlink(out) ? "the link is gone\n" : "") +
                 (!row.onExisting && fs::exists(fs::symlink_status(out)) ? "the output was made\n" : "");
        if (row.code != 0) return readFile(out) == kOld ? "" : "the old output changed\n";
        if (fs::exists(dir / "victims" / "nothing")) return "the dangling link's target was made\n";
        return isNewFile(out);
      });
}

TEST_F(PackageOutput, ExtractWritesOnlyTheFilesNamed) {
  const fs::path pkg = dir / "files.pkg";
  {
    CBzipPackage p;
    p.OpenPackage(pkg.string(), CBzipPackage::kReadWrite);
    p.AddFile((dir / "one.txt").string(), nullptr, nullptr);
  }
  const std::vector<Row> rows = {
      {"an entry's name is a link of the same user",
       [](const fs::path& d) {
         fs::create_symlink(d / "victims" / "victim", d / "out" / "one.txt");
         return std::string();
       },
       "out", 0, "", ""},
      {"the program copy's name is a link another user planted in a sticky folder",
       [](const fs::path& d) {
         return testsupport::makeSharedFolder(d / "out") &&
                        testsupport::plantLinkAsNobody(d / "out" / "files.pkg", d / "victims" / "victim")
                    ? ""
                    : testsupport::SkippedRows::skipAnswer("no other user's link (not root)");
       },
       "out", 0, "", ""},
      {"the folder is a link another user planted in a sticky folder", plantFolderLink(false),
       "shared/outdir", 37, "shared/outdir", kForeignLink},
      {"a folder to make below a link another user planted in a sticky folder", plantFolderLink(false),
       "shared/outdir/sub", 37, "shared/outdir", kForeignLink},
      {"the folder is a link of the sticky folder's owner", plantFolderLink(true), "shared/outdir", 0, "",
       ""},
      {"an entry's name is a link to nothing",
       [](const fs::path& d) {
         fs::create_symlink(d / "victims" / "nothing", d / "out" / "one.txt");
         return std::string();
       },
       "out", 0, "", ""},
      {"a nearly full file system", plantOld("one.txt", true, 1, false), "out", 15, "out/files.pkg",
       "Error 112", true, 1},
      {"a read-only file system", plantOld("one.txt", true, 1, true), "out", 5, "out",
       "(Read-only file system)", true, 1, true},
  };
  // The package is bigger than the small file system: the copy of it cannot be made whole.
  addBigEntry(pkg);
  runRows(
      rows,
      [&](const Row& row) {
        return std::vector<std::string>{"/e", (dir / row.path).string(), "/P", pkg.string(), "/s"};
      },
      [&](const Row& row, const Outcome&) -> std::string {
        const fs::path out = dir / row.path;
        if (row.code != 0 && !row.ownFileSystem) return onlyTheVictim(dir);
        if (row.code != 0) return readFile(out / "one.txt") == kOld ? "" : "the old file changed\n";
        if (fs::exists(dir / "victims" / "nothing")) return "the dangling link's target was made\n";
        return isNewFile(out / "one.txt") +
               (readFile(out / "one.txt") == readFile(dir / "one.txt") ? "" : "one.txt is not the entry\n");
      });
}

}  // namespace

namespace {

// Temporaries that an extraction killed outright left are removed by the next one: only this user's private
// files of their name form, for a file this run makes, unchanged for a while, that no live extraction holds.
TEST_F(PackageOutput, ExtractionRemovesTheTemporariesOfKilledRuns) {
  const fs::path pkg = dir / "files.pkg";
  {
    CBzipPackage p;
    p.OpenPackage(pkg.string(), CBzipPackage::kReadWrite);
    p.AddFile((dir / "one.txt").string(), nullptr, nullptr);
  }
  const fs::path out = dir / "out";
  struct Planted {
    std::string name;
    mode_t mode;
    bool old;
    bool stays;
  };
  const Planted planted[] = {
      {".extract-a1B2c3-one.txt", 0600, true, false},    // a killed run's
      {".extract-a1B2c3-files.pkg", 0600, true, false},  // a killed run's copy of the program
      // Of the form, but for no file this run makes: perhaps the user's own, never this run's to remove.
      {".extract-Zz9yX8-big.bin", 0600, true, true},
      {".extract-notes1-e.txt", 0600, true, true},
      {".extract-live01-one.txt", 0600, true, true},   // a live run holds it
      {".extract-q1w2e3-one.txt", 0600, false, true},  // just made: its run may not have locked it yet
      {".extract-q1w2e3-mine.txt", 0644, true, true},  // not of the mode the temporaries have
      {".extract-toolongname-x", 0600, true, true},    // not of the name form
      {".extract-notmine", 0600, true, true},
  };
  for (const Planted& p : planted) {
    writeFile(out / p.name, "left");
    fs::permissions(out / p.name, fs::perms(p.mode));
    if (p.old) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 7200, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (out / p.name).c_str(), times, 0), 0);
    }
  }
  const int live = ::open((out / ".extract-live01-one.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  std::string err;
  EXPECT_EQ(run({"/e", out.string(), "/P", pkg.string(), "/s"}, dir, err), 0) << err;
  ::close(live);
  for (const Planted& p : planted) EXPECT_EQ(fs::exists(out / p.name), p.stays) << p.name;
  EXPECT_EQ(readFile(out / "one.txt"), readFile(dir / "one.txt"));
}

}  // namespace

namespace {

// A write past the file-size limit (RLIMIT_FSIZE, SIGXFSZ at its default action when the program starts)
// fails as any failed write: the run ends with its own status and the system's words, its temporaries are
// gone and what stood at the output's name stays byte for byte. Each writer used to end by SIGXFSZ.
TEST_F(PackageOutput, AWritePastTheFileSizeLimitFailsTheRunAndLeavesNothing) {
  const fs::path pkg = dir / "files.pkg";
  addBigEntry(pkg);
  const std::string exe = std::getenv("BOOTSTRAPPER_EXE");
  const struct {
    const char* what;
    std::vector<std::string> args;
    fs::path old;  // stands at the output's name before the run
  } rows[] = {
      {"pack",
       {exe, "/p", (dir / "out" / "Setup.exe").string(), "/c", (dir / "cfg.dat").string(), "/s"},
       dir / "out" / "Setup.exe"},
      {"extract", {exe, "/e", (dir / "out").string(), "/P", pkg.string(), "/s"}, dir / "out" / "big.bin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    writeFile(row.old, kOld);
    testsupport::ProgramOptions options;
    options.environment = {{"DISPLAY", ""}, {"TMPDIR", dir.string()}};
    options.fileSizeLimit = 1 << 20;  // below the program and the package, above the log
    const testsupport::ProgramRun run = testsupport::runProgram(row.args, options);
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exitStatus, 15) << run.err;
    EXPECT_NE(run.err.find(" (File too large)"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(row.old), kOld);
    EXPECT_EQ(leftovers(dir / "out"), "");
    for (const auto& e : fs::directory_iterator(dir))  // the temporary folder: the pack's working folder
      EXPECT_NE(e.path().filename().string().rfind("kvpack.", 0), 0u) << e.path();
    fs::remove(row.old);
  }
}

// The writers reach the folders they opened through /proc/self/fd: where the kernel's process file system is
// not there (a bare chroot or container), a run ends before it makes anything, saying why, instead of
// failing half way with a name the user never gave.
TEST_F(PackageOutput, WithoutTheProcessFileSystemARunMakesNothingAndSaysWhy) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime reads its options, and walks the threads for its leak check at the end, in /proc.
  GTEST_SKIP() << "a sanitized program cannot end without /proc";
#endif
  const fs::path pkg = dir / "files.pkg";
  {
    CBzipPackage p;
    p.OpenPackage(pkg.string(), CBzipPackage::kReadWrite);
    p.AddFile((dir / "one.txt").string(), nullptr, nullptr);
  }
  const struct {
    const char* what;
    std::vector<std::string> args;
  } rows[] = {
      {"/e", {"/e", (dir / "made" / "out").string(), "/P", pkg.string(), "/s"}},
      {"/p",
       {"/p", (dir / "made" / "Setup.exe").string(), "/X", "/c", (dir / "cfg.dat").string(), "/s", "/T",
        (dir / "temp").string()}},
      {"a bootstrap run", {"/P", pkg.string(), "/s", "/T", (dir / "temp").string()}},
  };
  testsupport::SkippedRows skipped;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir / "made");
    fs::remove_all(dir / "temp");
    fs::create_directories(dir / "temp");
    const std::string answer = testsupport::textOfChild([&]() -> std::string {
      if (std::string why = testsupport::enterPrivateMountNamespace(); !why.empty())
        return testsupport::SkippedRows::skipAnswer(why);
      if (::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") != 0)
        return testsupport::SkippedRows::skipAnswer(std::string("no tmpfs: ") + std::strerror(errno));
      std::string err;
      const int code = run(row.args, dir, err);
      std::string wrong;
      if (code != kErrGeneric) wrong += "exit code " + std::to_string(code) + "\n";
      if (err.find("/proc") == std::string::npos) wrong += "the message does not name /proc\n";
      if (fs::exists(dir / "made")) wrong += "made the output's folder\n";
      for (const auto& e : fs::directory_iterator(dir / "temp")) wrong += "made " + e.path().string() + "\n";
      return wrong.empty() ? std::string() : wrong + "stderr: " + err;
    });
    if (skipped.skippedBy(row.what, answer)) continue;
    EXPECT_EQ(answer, "");
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped.list();
}

// A log that loses lines on a full disk says so, once, on the error stream; the run itself goes on.
TEST_F(PackageOutput, ALogThatLosesLinesSaysSoOnce) {
  const std::string answer = testsupport::textOfChild([&]() -> std::string {
    if (std::string why = mountOwnFileSystem(dir / "out", 0, false, [] {}); !why.empty()) return why;
    // The smallest tmpfs holds one page: the log's lines soon pass it.
    std::string err;
    const int code = run({"/p", (dir / "Setup.exe").string(), "/c", (dir / "cfg.dat").string(), "/s", "/log",
                          (dir / "out" / "log.txt").string()},
                         dir, err);
    const std::string told = "the log file " + (dir / "out" / "log.txt").string() + " is incomplete: ";
    const size_t at = err.find(told);
    if (code != 0 || at == std::string::npos || err.find(told, at + 1) != std::string::npos)
      return "exit code " + std::to_string(code) + ", stderr: " + err;
    return {};
  });
  if (answer.rfind(testsupport::SkippedRows::skipAnswer(""), 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

}  // namespace

namespace {

// An extraction's temporary that is swapped for a link (to a file nobody asked to change) before its group
// is finished is never put in place: the file made for the entry, and only that, would be; the victim
// stays byte for byte and the entry's name gets nothing.
TEST_F(PackageOutput, ATemporarySwappedForALinkIsNeverPutInPlace) {
  const fs::path pkg = dir / "files.pkg";
  {
    CBzipPackage p;
    p.OpenPackage(pkg.string(), CBzipPackage::kReadWrite);
    p.AddFile((dir / "one.txt").string(), nullptr, nullptr);
  }
  const fs::path out = dir / "out";
  const fs::path victim = dir / "victims" / "victim";
  CBzipPackage package;
  package.OpenPackage(pkg.string(), CBzipPackage::kReadOnly);
  ReplacingOutputs outputs(".extract-");
  std::string temporary;
  int id = 0;
  uint32_t reason = 0;
  try {
    package.ExtractInGroups(
        {"one.txt"},
        [&](const std::string& name) {
          IPackage::ExtractionOutput made = outputs.Create(name, (out / name).string());
          temporary = made.path;
          // Another writer of the folder moves the temporary away and leaves a link under its name.
          EXPECT_EQ(::rename(temporary.c_str(), (temporary + ".moved").c_str()), 0);
          EXPECT_EQ(::symlink(victim.c_str(), temporary.c_str()), 0);
          return made;
        },
        [&](const std::string& name) { outputs.Discard(name); }, nullptr, nullptr,
        [&](const std::string& name) { outputs.Keep(name); });
  } catch (const CFatalException& e) {
    id = e.id;
    reason = e.lastError;
  }
  EXPECT_EQ(id, kErrOpenFile);
  // The message gives the reason in words, not a bare number.
  EXPECT_EQ(platform::system::errorDescription(reason),
            "the file was replaced by another, or is not a regular file");
  EXPECT_EQ(readFile(victim), kVictim);
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "one.txt")));
  EXPECT_EQ(readFile(temporary + ".moved"), readFile(dir / "one.txt")) << "the entry went elsewhere";
}

}  // namespace

namespace {

// An output whose folder the user may not write is refused with the output's name and the system's reason
// (no right to it), the old output byte for byte: a plain lack of rights is no refused link.
TEST(PackageOutputRights, AFolderTheUserMayNotWriteNamesTheOutput) {
  if (!testsupport::canRunAsNobody()) GTEST_SKIP() << "cannot run as nobody (not root)";
  testsupport::ReadableTempDir dir;
  writeFile(dir / "one.txt", std::string(3000, '1'));
  writeFile(dir / "cfg.dat", "[Manifest.zip]\n" + (dir / "one.txt").string() + "=\n");
  fs::create_directory(dir / "ro");  // root's, 0755: nobody may not make a file in it
  fs::permissions(dir / "ro", fs::perms(0755), fs::perm_options::replace);
  const fs::path out = dir / "ro" / "Setup.exe";
  unsigned uid = 0, gid = 0;
  ASSERT_TRUE(testsupport::nobodyIds(&uid, &gid));
  fs::create_directory(dir / "tmp");  // nobody's temporary folder, for its log and working copy
  ASSERT_EQ(::chown((dir / "tmp").c_str(), uid, gid), 0);
  // The build tree may sit where nobody cannot reach it (a clone in root's own home): nobody runs a copy.
  const fs::path program = dir / "bootstrapper";
  fs::copy_file(std::getenv("BOOTSTRAPPER_EXE"), program);
  fs::permissions(program, fs::perms(0755), fs::perm_options::replace);
  for (const bool onExisting : {false, true}) {
    SCOPED_TRACE(onExisting ? "packing onto the output" : "onto the base program");
    writeFile(out, kOld);
    ASSERT_EQ(::chown(out.c_str(), uid, gid), 0);  // the output itself is nobody's to write
    std::vector<std::string> argv{program.string(),           "/p", out.string(), "/c",
                                  (dir / "cfg.dat").string(), "/s"};
    if (onExisting) argv.push_back("/X");
    testsupport::ProgramOptions options;
    options.asNobody = true;
    options.environment = {{"DISPLAY", ""}, {"TMPDIR", (dir / "tmp").string()}};
    const testsupport::ProgramRun run = testsupport::runProgram(argv, options);
    EXPECT_EQ(run.exitStatus, 16) << run.err;
    EXPECT_NE(run.err.find(out.string()), std::string::npos) << run.err;
    EXPECT_EQ(readFile(out), kOld);
    EXPECT_EQ(leftovers(dir / "ro"), "");
  }
}

}  // namespace

namespace {

// Swaps `folder` for a link to `victims` the first time anything opens it or a file in it, holding that open
// (a fanotify permission event) until the swap is done: everything the run does from then on comes after
// the swap. The folder itself goes to "<folder>.moved". Needs root's right to watch opens (else why()).
class SwapOnFirstOpen {
 public:
  SwapOnFirstOpen(const fs::path& folder, const fs::path& victims) : folder_(folder), victims_(victims) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan_ < 0 || ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD | FAN_ONDIR,
                                    AT_FDCWD, folder.c_str()) != 0) {
      why_ = std::string("no fanotify: ") + std::strerror(errno);
      return;
    }
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
      why_ = std::string("no pipe: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { answer(); });
  }
  ~SwapOnFirstOpen() {
    if (thread_.joinable()) {
      EXPECT_EQ(::write(stop_[1], "x", 1), 1);
      thread_.join();
    }
    for (const int fd : {fan_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  const std::string& why() const { return why_; }
  bool swapped() const { return swapped_.load(); }

 private:
  void answer() {
    for (;;) {
      pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t n = ::read(fan_, buffer, sizeof buffer);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (!swapped_.load()) {
          const fs::path moved = folder_.string() + ".moved";
          EXPECT_EQ(::rename(folder_.c_str(), moved.c_str()), 0);
          EXPECT_EQ(::symlink(victims_.c_str(), folder_.c_str()), 0);
          swapped_ = true;
        }
        const fanotify_response allow{event->fd, FAN_ALLOW};
        EXPECT_EQ(::write(fan_, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
        if (event->fd >= 0) ::close(event->fd);
      }
    }
  }

  fs::path folder_, victims_;
  int fan_ = -1;
  int stop_[2] = {-1, -1};
  std::string why_;
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

// The names made in `folder` while it is watched (inotify): nothing may be made where a swapped link leads,
// not even for a moment.
class MadeIn {
 public:
  explicit MadeIn(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ~MadeIn() { ::close(fd_); }
  std::string names() const {
    std::string found;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (const char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0) found += std::string(e->name) + " ";
        p += sizeof(inotify_event) + e->len;
      }
    }
    return found;
  }

 private:
  int fd_;
};

// A folder the run opened and that another writer of its parent (a shared project folder, group-writable
// without the sticky bit) renames away and replaces with a link to a root-only folder, once the run first
// opens something in it: every file the run makes, puts in place or removes after that is in the folder it
// opened, now under the new name; nothing is made where the link leads, and the victim there stays byte for
// byte. One row per writer: /e's output folder, /p's temporary folder (its working copy with /z values).
TEST_F(PackageOutput, AFolderSwappedForALinkAfterTheRunOpenedItSteersNothing) {
  const fs::path pkg = dir / "files.pkg";
  {
    CBzipPackage p;
    p.OpenPackage(pkg.string(), CBzipPackage::kReadWrite);
    p.AddFile((dir / "one.txt").string(), nullptr, nullptr);
    p.AddFile((dir / "cfg.dat").string(), nullptr, nullptr);
  }
  struct Swap {
    const char* what;
    std::string folder;  // relative to dir
    std::vector<std::string> args;
    std::vector<std::string> madeThere;  // what the moved folder holds once the run is over
  };
  const fs::path work = dir / "work";
  const Swap swaps[] = {
      {"/e",
       "out",
       {"/e", (dir / "out").string(), "/P", pkg.string(), "/s"},
       {"cfg.dat", "one.txt"}},  // a plain package has no program to copy
      {"/p /T",
       "work",
       {"/p", (dir / "Setup.exe").string(), "/c", (dir / "cfg.dat").string(), "/s", "/T", work.string(), "/z",
        "dbpassword=s3cret"},
       {}},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    const fs::path folder = dir / swap.folder;
    fs::remove_all(folder);
    fs::remove_all(folder.string() + ".moved");
    fs::create_directories(folder);
    fs::permissions(dir / "victims", fs::perms::owner_all, fs::perm_options::replace);
    std::string err;
    int code = -1;
    std::string made;
    {
      const MadeIn victims(dir / "victims");
      SwapOnFirstOpen swapper(folder, dir / "victims");
      if (!swapper.why().empty()) GTEST_SKIP() << swapper.why();
      code = run(swap.args, dir, err);
      EXPECT_TRUE(swapper.swapped());
      made = victims.names();
    }
    EXPECT_EQ(code, 0) << err;
    EXPECT_EQ(made, "") << "made where the link leads";
    EXPECT_EQ(onlyTheVictim(dir), "");
    EXPECT_EQ(readFile(dir / "victims" / "victim"), kVictim);
    std::vector<std::string> there;
    for (const auto& e : fs::directory_iterator(folder.string() + ".moved"))
      there.push_back(e.path().filename());
    std::sort(there.begin(), there.end());
    EXPECT_EQ(there, swap.madeThere);
    for (const std::string& name : swap.madeThere) {
      // A file missing is told above.
      if (!fs::exists(folder.string() + ".moved/" + name)) continue;
      EXPECT_EQ(readFile(folder.string() + ".moved/" + name), readFile(dir / name)) << name;
    }
    fs::remove(folder);
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "Setup.exe"));
}

}  // namespace
