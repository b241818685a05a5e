// The files /p and /e write are the ones named, whole or not at all: a link at a name is replaced, never
// written through; a full or read-only file system fails naming the user's file and the reason, and what
// stood there before stays byte for byte. The victim's bytes are the check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installer/bootstrapper/package/bzip_package.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"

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

// A link planted by the user nobody (root gives it away), as another user would leave one in /tmp.
bool plantAsNobody(const fs::path& link, const fs::path& target) {
  return ::symlink(target.c_str(), link.c_str()) == 0 && ::lchown(link.c_str(), 65534, 65534) == 0;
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
         fs::permissions(d / "out", fs::perms::all | fs::perms::sticky_bit);
         return plantAsNobody(d / "out" / "Setup.exe", d / "victims" / "victim") ? "" : "SKIP: no lchown";
       },
       "out/Setup.exe", 0, "", ""},
      {"the output is a link to nothing",
       [](const fs::path& d) {
         fs::create_symlink(d / "victims" / "nothing", d / "out" / "Setup.exe");
         return std::string();
       },
       "out/Setup.exe", 0, "", ""},
      {"a nearly full file system", plantOld("Setup.exe", true, 4, false), "out/Setup.exe", 15,
       "out/Setup.exe", "Error 112", true, 4},
      {"a read-only file system", plantOld("Setup.exe", true, 4, true), "out/Setup.exe", 10, "out/Setup.exe",
       "error 19", true, 4, true},
  };
  runRows(
      rows,
      [&](const Row& row) {
        return std::vector<std::string>{"/p", (dir / row.path).string(), "/c", (dir / "cfg.dat").string(),
                                        "/s"};
      },
      [&](const Row& row, const Outcome&) -> std::string {
        const fs::path out = dir / row.path;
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
         fs::permissions(d / "out", fs::perms::all | fs::perms::sticky_bit);
         return plantAsNobody(d / "out" / "files.pkg", d / "victims" / "victim") ? "" : "SKIP: no lchown";
       },
       "out", 0, "", ""},
      {"an entry's name is a link to nothing",
       [](const fs::path& d) {
         fs::create_symlink(d / "victims" / "nothing", d / "out" / "one.txt");
         return std::string();
       },
       "out", 0, "", ""},
      {"a nearly full file system", plantOld("one.txt", true, 1, false), "out", 15, "out/files.pkg",
       "Error 112", true, 1},
      {"a read-only file system", plantOld("one.txt", true, 1, true), "out", 10, "out", "error 19", true, 1,
       true},
  };
  // The package is bigger than the small file system: the copy of it cannot be made whole.
  {
    std::string big(2 << 20, '\0');
    uint32_t x = 1;
    for (char& c : big) c = char((x = x * 1664525u + 1013904223u) >> 24);
    writeFile(dir / "big.bin", big);
    CBzipPackage p;
    p.OpenPackage(pkg.string(), CBzipPackage::kReadWrite);
    p.SetCompress(false);
    p.AddFile((dir / "big.bin").string(), nullptr, nullptr);
  }
  runRows(
      rows,
      [&](const Row& row) {
        return std::vector<std::string>{"/e", (dir / row.path).string(), "/P", pkg.string(), "/s"};
      },
      [&](const Row& row, const Outcome&) -> std::string {
        const fs::path out = dir / row.path;
        if (row.code != 0) return readFile(out / "one.txt") == kOld ? "" : "the old file changed\n";
        if (fs::exists(dir / "victims" / "nothing")) return "the dangling link's target was made\n";
        return isNewFile(out / "one.txt") +
               (readFile(out / "one.txt") == readFile(dir / "one.txt") ? "" : "one.txt is not the entry\n");
      });
}

}  // namespace

namespace {

// Temporaries that an extraction killed outright left are removed by the next one: only this user's private
// files of their name form, unchanged for a while, that no live extraction holds locked.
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
      {".extract-a1B2c3-one.txt", 0600, true, false},  // a killed run's
      {".extract-Zz9yX8-big.bin", 0600, true, false},  // a killed run's, an entry this package lacks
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
