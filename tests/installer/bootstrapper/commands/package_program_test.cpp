// The program as a user meets it: bootstrapper /p builds a self-contained installer that lists and
// extracts itself.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "installer/bootstrapper/foundation/system/run_ending.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "platform/text/text.h"
#include "tests/installer/bootstrapper/package/package_test_util.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/test_locale.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

// Runs a program with its output and error streams in files; returns the exit code, -1 when it did not
// exit (a program still running after 60 s is ended by SIGALRM, so a hang fails instead of stalling).
// `environment` holds NAME=value settings made in the child only (NAME alone removes it). `cpuSeconds`, when
// given, gets the processor time the program used (user and system), which unlike the time it took does not
// grow with the machine's load.
int run(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
        std::string* err = nullptr, const std::vector<std::string>& environment = {},
        double* cpuSeconds = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen((dir / "stdout").c_str(), "w", stdout);
    std::freopen((dir / "stderr").c_str(), "w", stderr);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    for (const std::string& setting : environment) {
      const size_t eq = setting.find('=');
      if (eq == std::string::npos)
        ::unsetenv(setting.c_str());
      else
        ::setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::alarm(60);  // kept across exec
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (cpuSeconds)
    *cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (err) *err = readFile(dir / "stderr");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts `/e ex /P pkg /s` (with `/log log` when one is given) in a child whose error stream goes to
// dir/stderr (a run still going after 60 s is ended by SIGALRM, so a hang fails instead of stalling).
pid_t startExtraction(const char* exe, const fs::path& dir, const fs::path& ex, const fs::path& pkg,
                      const fs::path& log = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen((dir / "stderr").c_str(), "w", stderr);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::alarm(60);
    if (log.empty()) {
      ::execl(exe, exe, "/e", ex.c_str(), "/P", pkg.c_str(), "/s", nullptr);
    } else {
      ::execl(exe, exe, "/e", ex.c_str(), "/P", pkg.c_str(), "/s", "/log", log.c_str(), nullptr);
    }
    ::_exit(127);
  }
  return pid;
}

// The temporary an extracted entry's file is written as, beside it, until its group is finished; an empty
// path when there is none.
fs::path extractionTemporary(const fs::path& ex, const std::string& entry) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ex, ec)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".extract-", 0) == 0 && n.ends_with("-" + entry)) return e.path();
  }
  return fs::path();
}

// Packs `entries` (name, content), stored as they are, onto a copy of the program `exe` at `pkg`: a package
// whose extraction writes a copy of the program without its package (a plain package holds no program and
// gets none). Returns that copy's size: the program's and its 8-byte end-of-package slot.
uintmax_t packProgram(const char* exe, const fs::path& pkg,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path folder = pkg.parent_path() / (pkg.filename().string() + ".entries");
  fs::create_directories(folder);
  std::string manifest = "[Manifest.raw]\n";
  for (const auto& [name, content] : entries) {
    writeFile(folder / name, content);
    manifest += (folder / name).string() + "=\n";
  }
  writeFile(folder / "cfg.dat", manifest);
  std::string err;
  EXPECT_EQ(0, run(exe, {"/p", pkg.string(), "/c", (folder / "cfg.dat").string(), "/s"}, folder, &err))
      << err;
  return fs::file_size(exe) + 8;
}

TEST(PackageProgram, PackListExtract) {
  testsupport::TempDir temp;
  const fs::path dir = temp.path();
  const char* exe = std::getenv("BOOTSTRAPPER_EXE");
  ASSERT_TRUE(exe);
  writeFile(dir / "one.txt", std::string(1500, '1'));
  writeFile(dir / "two.bin", std::string(300000, '2'));
  writeFile(dir / "cfg.dat", "[Manifest.zip]\n" + (dir / "one.txt").string() +
                                 "=\n[Manifest.raw]\nt=" + (dir / "two.bin").string() + "\n");
  const fs::path out = dir / "dist" / "Setup";
  ASSERT_EQ(0, run(exe, {"/p", out.string(), "/c", (dir / "cfg.dat").string(), "/s"}, dir));
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  std::string err;
  EXPECT_EQ(0, run(out, {"/l"}, dir, &err));  // no display: the message goes to stderr
  EXPECT_NE(err.find("Setup contains:\nFilename: one.txt; Filesize: 1.500 KB\r\nFilename: two.bin; Filesize: "
                     "300.000 KB\r\n"),
            std::string::npos)
      << err;

  // A completed extraction replaces a file of an entry's name, and a link of one without following it.
  fs::create_directories(dir / "ex");
  writeFile(dir / "ex" / "one.txt", "the user's");
  writeFile(dir / "linked", "not to be written through");
  fs::create_symlink(dir / "linked", dir / "ex" / "two.bin");
  ASSERT_EQ(0, run(out, {"/e", (dir / "ex").string(), "/s"}, dir));
  EXPECT_EQ(readFile(dir / "linked"), "not to be written through");
  EXPECT_FALSE(fs::is_symlink(dir / "ex" / "two.bin"));
  EXPECT_EQ(readFile(dir / "ex" / "one.txt"), readFile(dir / "one.txt"));
  EXPECT_EQ(readFile(dir / "ex" / "two.bin"), readFile(dir / "two.bin"));
  EXPECT_EQ(0, run(dir / "ex" / "Setup", {"/l"}, dir, &err));
  EXPECT_NE(err.find("Setup contains:\nNo Files"), std::string::npos) << err;

  // A damaged package is refused with a clear error, not listed as shorter.
  std::string bytes = readFile(out);
  bytes[bytes.size() - 10] ^= 1;
  writeFile(dir / "Broken", bytes);
  fs::permissions(dir / "Broken", fs::perms::owner_all);
  EXPECT_EQ(13, run(dir / "Broken", {"/l", "/s"}, dir));
}

// A plain package file (/X) holds no program: its extraction writes its files and nothing named after the
// package. Packing a changed file onto a package that holds one of its name keeps the packaged one, and the
// run that still succeeds says so where the user sees it.
TEST(PackageProgram, PlainPackageExtractsOnlyItsFilesAndARepackOfTheSameNameSaysWhatItKept) {
  testsupport::TempDir temp;
  const fs::path dir = temp.path();
  const char* exe = std::getenv("BOOTSTRAPPER_EXE");
  ASSERT_TRUE(exe);
  fs::create_directories(dir / "v1");
  fs::create_directories(dir / "v2");
  writeFile(dir / "v1" / "Readme.txt", "first\n");
  writeFile(dir / "v2" / "README.TXT", "second, changed\n");
  writeFile(dir / "v1.cfg", "[Manifest.zip]\n" + (dir / "v1" / "Readme.txt").string() + "=\n");
  writeFile(dir / "v2.cfg", "[Manifest.zip]\n" + (dir / "v2" / "README.TXT").string() + "=\n");
  const fs::path pkg = dir / "plain.pkg";
  std::string err;
  ASSERT_EQ(0, run(exe, {"/p", pkg.string(), "/X", "/c", (dir / "v1.cfg").string(), "/s"}, dir, &err)) << err;
  EXPECT_EQ(err.find("warning"), std::string::npos) << err;

  ASSERT_EQ(0, run(exe, {"/p", pkg.string(), "/X", "/c", (dir / "v2.cfg").string(), "/s"}, dir, &err)) << err;
  EXPECT_NE(err.find("bootstrapper: warning: " + (dir / "v2" / "README.TXT").string() +
                     " was not packed: the package already holds a file named readme.txt, which is kept\n"),
            std::string::npos)
      << err;

  ASSERT_EQ(0, run(exe, {"/e", (dir / "ex").string(), "/P", pkg.string(), "/s"}, dir, &err)) << err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "ex")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"readme.txt"}) << "no empty program copy named after the package";
  EXPECT_EQ(readFile(dir / "ex" / "readme.txt"), "first\n");
}

// The list's sizes keep their decimal point whatever number format the user's locale has (the GUI
// toolkit adopts the user's locale at start-up), here one whose numbers use a decimal comma.
TEST(PackageProgram, ListSizesIgnoreTheLocalesNumberFormat) {
  testsupport::TempDir temp;
  const fs::path dir = temp.path();
  const char* exe = std::getenv("BOOTSTRAPPER_EXE");
  ASSERT_TRUE(exe);
  const fs::path locales = dir / "locales";
  ASSERT_TRUE(testsupport::buildNumericLocale(locales, "xx_COMMA",
                                              "decimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\n"))
      << "localedef could not build the test locale";

  writeFile(dir / "one.txt", std::string(1500, '1'));
  const fs::path pkg = dir / "files.pkg";
  {
    CBzipPackage p;
    p.OpenPackage(pkg.string(), CBzipPackage::kReadWrite);
    p.AddFile((dir / "one.txt").string(), nullptr, nullptr);
  }
  std::string err;
  EXPECT_EQ(0, run(exe, {"/l", "/P", pkg.string()}, dir, &err,
                   {"LC_ALL", "LANG=C.UTF-8", "LC_NUMERIC=xx_COMMA", "LOCPATH=" + locales.string()}))
      << err;
  EXPECT_NE(err.find("Filename: one.txt; Filesize: 1.500 KB\r\n"), std::string::npos) << err;
}

// Every input must be a regular file: a device, a pipe or (where a file is meant) a folder is refused at
// once with the id of its step, never copied without end or waited on. The package of /l may be a folder:
// that lists the folder's files.
TEST(PackageProgram, InputsThatAreNoRegularFilesAreRefusedAtOnce) {
  testsupport::TempDir temp;
  const fs::path dir = temp.path();
  const char* exe = std::getenv("BOOTSTRAPPER_EXE");
  ASSERT_TRUE(exe);
  writeFile(dir / "one.txt", "one");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink("/dev/zero", dir / "zero-link");
  const std::string cfg = (dir / "cfg.dat").string(), one = (dir / "one.txt").string();
  writeFile(cfg, "[Manifest.zip]\n" + one + "=\n");
  struct Case {
    std::string input;
    std::string role;
    int code;
  };
  std::vector<Case> cases;
  for (const std::string& input :
       {std::string("/dev/zero"), (dir / "fifo").string(), (dir / "zero-link").string()}) {
    cases.push_back({input, "/l /P", 3});
    cases.push_back({input, "/e /P", 16});
    cases.push_back({input, "/p base /P", 16});
    cases.push_back({input, "/c", 2});
    cases.push_back({input, "manifest", 3});
  }
  const std::string folder = (dir / "folder").string();
  cases.push_back({folder, "/e /P", 16});
  cases.push_back({folder, "/p base /P", 16});
  cases.push_back({folder, "/c", 2});
  cases.push_back({folder, "manifest", 3});
  cases.push_back({folder, "/l /P", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + c.input);
    const std::string out = (dir / "out.pkg").string();
    std::vector<std::string> args;
    if (c.role == "/l /P") args = {"/l", "/P", c.input, "/s"};
    if (c.role == "/e /P") args = {"/e", (dir / "ex").string(), "/P", c.input, "/s"};
    if (c.role == "/p base /P") args = {"/p", out, "/c", cfg, "/P", c.input, "/s"};
    if (c.role == "/c") args = {"/p", out, "/X", "/c", c.input, "/s"};
    if (c.role == "manifest") {
      writeFile(dir / "bad.dat", "[Manifest.raw]\n" + one + "=\nbad=" + c.input + "\n");
      args = {"/p", out, "/X", "/c", (dir / "bad.dat").string(), "/s"};
    }
    // A wait on the input ends only by the run's alarm (no exit code); a copy without end shows in the
    // processor time, which a loaded machine does not stretch as it does the time the run takes.
    double cpuSeconds = 0;
    EXPECT_EQ(run(exe, args, dir, nullptr, {}, &cpuSeconds), c.code);
    EXPECT_LT(cpuSeconds, 10.0);
    fs::remove_all(dir / "ex");
    fs::remove(out);
  }
}

// A pack with /X onto an existing package that holds one file, adding enough data that the add takes a
// good part of a second, started as a child the test stops at chosen points.
class PackOntoExisting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(exe);
    writeFile(dir / "old.txt", "the package as it was");
    {
      CBzipPackage p;
      p.OpenPackage(out.string(), CBzipPackage::kReadWrite);
      p.AddFile((dir / "old.txt").string(), nullptr, nullptr);
    }
    before = readFile(out);
    std::string manifest = "[Manifest.zip]\n";
    uint32_t x = 7;
    for (int i = 0; i < kNewFiles; ++i) {
      std::string data(kNewFileBytes, '\0');
      for (char& c : data) c = char((x = x * 1664525u + 1013904223u) >> 24);
      const fs::path file = dir / ("new" + std::to_string(i) + ".bin");
      writeFile(file, data);
      manifest += file.string() + "=\n";
    }
    writeFile(dir / "cfg.dat", manifest);
  }

  // `fresh`: a program built from the base (the packing program itself) in place of the existing package,
  // its configuration's working folder in `work`.
  // `extra`: further arguments.
  pid_t startPack(bool fresh = false, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{exe, "/p", out.string()};
    if (fresh)
      args.insert(args.end(), {"/T", work.string()});
    else
      args.push_back("/X");
    args.insert(args.end(), {"/c", (dir / "cfg.dat").string(), "/s", "/log", (dir / "pack.log").string()});
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen((dir / "stderr").c_str(), "w", stderr);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::alarm(60);  // kept across exec
      ::execv(exe, argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // The threads of process `pid` that have the name of the thread that runs the command: that thread, and
  // one it has just started and not yet named (it has the name of the thread that started it until then).
  static std::vector<pid_t> threadsNamedAsTheRun(pid_t pid) {
    std::vector<pid_t> named;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream comm(e.path() / "comm");  // a thread that has just ended: not the run's
      std::string name;
      if (std::getline(comm, name) && name == "bootstrap-run")
        named.push_back(pid_t(std::stoi(e.path().filename().string())));
    }
    return named;
  }

  // The thread of process `pid` that runs the command (the program names it), or 0 when it has ended.
  static pid_t runThread(pid_t pid) {
    const std::vector<pid_t> named = threadsNamedAsTheRun(pid);
    EXPECT_LE(named.size(), 1u) << "more than one thread has the name of the run's";
    return named.empty() ? 0 : named.front();
  }

  // Every path below `folder`, for a failure message.
  static std::string listing(const fs::path& folder) {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec))
      all += it->path().string() + " ";
    return all;
  }

  // The pack's unfinished copies beside the package.
  std::vector<fs::path> stagedCopies() const {
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".pack-", 0) == 0) copies.push_back(e.path());
    return copies;
  }

  // Waits (at most 30 s) until the copy being packed has appeared or the run has ended.
  void waitForTheCopy(pid_t pid) const {
    for (int waited = 0; waited < 30000 && stagedCopies().empty() && testsupport::stillRunning(pid); ++waited)
      ::usleep(1000);
  }

  // Holds the run `pid` (SIGSTOP) in the stretch of its run that `in` tells, and returns the thread that
  // runs its command. `in` is true for one stretch of the run and never after it, so a run held outside it
  // once it was seen inside got past it. Held as it starts a thread that has not yet got its own name, the
  // run is let go on for a moment. A run that got past the stretch, or ended before it was seen (a loaded
  // machine), has ended when this returns 0: by itself, with 0.
  pid_t heldWhile(pid_t pid, const std::function<bool()>& in) {
    int status = 0;
    for (;;) {
      while (!in() && testsupport::stillRunning(pid)) ::usleep(200);
      ::kill(pid, SIGSTOP);
      EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
      if (!WIFSTOPPED(status)) break;
      const bool inside = in();
      const std::vector<pid_t> named = threadsNamedAsTheRun(pid);
      if (inside && named.size() == 1) return named.front();
      ::kill(pid, SIGCONT);
      if (!inside) {
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        break;
      }
      ::usleep(1000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << packLog();
    return 0;
  }

  // Holds the pack `pid` while it adds its files (heldWhile): beyond what its copy starts from (`fresh`: the
  // program itself, else the existing package) the copy holds more than one new file's bytes, so the files
  // are being written into it, and less than half of them, so the run is a long way from putting its package
  // in place, however slowly it goes. (Up to the first file's bytes, the copy is still being made, or the
  // run opens the package in it and starts the threads that pack, and has not added a file yet.)
  pid_t heldWhilePacking(pid_t pid, bool fresh) {
    const uintmax_t base = fresh ? fs::file_size(exe) : before.size();
    return heldWhile(pid, [&] {
      const std::vector<fs::path> copies = stagedCopies();
      if (copies.size() != 1) return false;
      std::error_code ec;
      const uintmax_t size = fs::file_size(copies.front(), ec);
      return !ec && size > base + kNewFileBytes && size < base + kNewFiles * kNewFileBytes / 2;
    });
  }

  // Sends `signals` to `thread`, the thread that runs the command of the held run `pid`, and lets the run go
  // on: that thread takes them before anything else. (Sent to the process, any of its threads could take
  // them, and only after the run had gone on for a while.)
  static void stopHeldRun(pid_t pid, pid_t thread, const std::vector<int>& signals) {
    for (const int signal : signals) EXPECT_EQ(::syscall(SYS_tgkill, pid, thread, signal), 0);
    ::kill(pid, SIGCONT);
  }

  // Starts a pack (`fresh`: with no earlier package) and stops it by `signal` while it adds its files: true
  // once it was held there, `whileHeld` was run and the pack ended by that signal; false when it got further
  // before it could be held (it is then tried again).
  bool stoppedWhilePacking(bool fresh, int signal, const std::function<void()>& whileHeld = {}) {
    const pid_t pid = startPack(fresh);
    const pid_t thread = heldWhilePacking(pid, fresh);
    if (thread == 0) return false;
    if (whileHeld) whileHeld();
    stopHeldRun(pid, thread, {signal});
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the pack stopped while it packed finished: " << status << "\n"
                                     << packLog();
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, signal);
    return true;
  }

  std::string packLog() const {
    const std::string bytes = readFile(dir / "pack.log");
    return bytes.size() < 2 ? std::string() : platform::text::utf16leToUtf8(bytes.substr(2));
  }

  // The package lists and extracts as it did before the run.
  void expectThePackageAsItWas() {
    EXPECT_EQ(readFile(out), before);
    CBzipPackage p;
    p.OpenPackage(out.string(), CBzipPackage::kReadOnly);
    EXPECT_EQ(p.ListFilenames(), std::vector<std::string>{"old.txt"});
    const int fd = ::open((dir / "x.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    p.GetFile("old.txt", fd, nullptr, nullptr);
    ::close(fd);
    EXPECT_EQ(readFile(dir / "x.txt"), "the package as it was");
  }

  static constexpr int kNewFiles = 24;
  static constexpr uintmax_t kNewFileBytes = 512 * 1024;
  testsupport::TempDir temp;
  const fs::path dir = temp.path();
  const char* exe = std::getenv("BOOTSTRAPPER_EXE");
  const fs::path out = dir / "existing.pkg";
  const fs::path work = dir / "work";
  std::string before;
};

// A pack onto an existing package that is killed (SIGKILL, no clean-up of any kind) at any point of its
// run leaves that package as it was: it lists and extracts as before. A run that finishes adds its files.
TEST_F(PackOntoExisting, KilledPackLeavesTheExistingPackageWhole) {
  // Each run is killed at its own point: a few before packing begins, the rest a while after the copy
  // being packed has appeared (the add itself).
  int killed = 0, killedWhilePacking = 0;
  for (const int delayMs : {-1, 0, 2, 5, 10, 20, 40, 80, 160}) {
    SCOPED_TRACE(delayMs);
    const pid_t pid = startPack();
    if (delayMs >= 0) {
      waitForTheCopy(pid);
      ::usleep(useconds_t(delayMs) * 1000);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A run killed while packing leaves its unfinished copy (nothing can remove it); it is only a stray file.
    for (const fs::path& copy : stagedCopies()) {
      ++killedWhilePacking;
      fs::remove(copy);
    }
    if (WIFSIGNALED(status)) {
      ++killed;
      expectThePackageAsItWas();
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      CBzipPackage p;
      p.OpenPackage(out.string(), CBzipPackage::kReadOnly);
      EXPECT_EQ(p.ListFilenames().size(), 25u);
      EXPECT_EQ(readFile(out).substr(0, before.size()), before);
      writeFile(out, before);  // the next run starts from the old package again
    }
  }
  EXPECT_GE(killed, 3);
  EXPECT_GE(killedWhilePacking, 3);
}

// A pack asked to stop (SIGTERM, SIGINT, SIGHUP) while it adds its files ends by that signal, removes its
// unfinished copy and leaves the package as it was. The run is held while it packs and the signal comes as
// it goes on; a run that got further first is tried again.
TEST_F(PackOntoExisting, StoppedPackRemovesItsUnfinishedCopy) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    bool held = false;
    for (int attempt = 0; attempt < 5 && !held; ++attempt) {
      writeFile(out, before);
      held = stoppedWhilePacking(false, signal);
      if (!held) continue;
      EXPECT_EQ(stagedCopies(), std::vector<fs::path>{});
      expectThePackageAsItWas();
    }
    EXPECT_TRUE(held) << "no run was held while it packed";
  }
}

// A pack with no earlier package, stopped midway: nothing ever stands under the output's name, and its copy
// and its working folder go.
TEST_F(PackOntoExisting, StoppedFreshPackLeavesNothingBehind) {
  fs::create_directories(work);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    bool held = false;
    for (int attempt = 0; attempt < 5 && !held; ++attempt) {
      fs::remove(out);
      held = stoppedWhilePacking(true, signal, [&] {
        EXPECT_FALSE(fs::exists(out)) << "a package under its final name before it is complete";
      });
      if (!held) continue;
      EXPECT_FALSE(fs::exists(out));
      EXPECT_EQ(stagedCopies(), std::vector<fs::path>{});
      EXPECT_TRUE(fs::is_empty(work)) << "the working folder stays: " << listing(work);
    }
    EXPECT_TRUE(held) << "no run was held while it packed";
  }
}

// A run asked to stop never puts its result in place, even while the thread that acts on the signal has not
// yet run (on a loaded machine it can come long after): the result stays unfinished and the process ends by
// the signal. A run not asked to stop finishes and keeps its result.
TEST(RunEnding, AStoppedRunNeverFinishesItsResult) {
  testsupport::TempDir temp;
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    const fs::path result = temp.path() / (stop ? "stopped" : "finished");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(30);
      HandleTerminationSignals();
      // The signal thread gets to the stop only when it is let through, long after the signal came.
      int gate[2];
      if (::pipe(gate) != 0) ::_exit(3);
      BeginRunInProgress(std::string(), [&gate](int signal) -> std::string {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(gate[0], &c, 1);
        EndProcessDuringRun("stopped", signal);
      });
      if (stop) ::kill(::getpid(), SIGTERM);
      const bool finished = FinishRunPath(result.string(), [&] {
        std::FILE* f = std::fopen(result.c_str(), "w");
        return f && std::fclose(f) == 0;
      });
      [[maybe_unused]] const ssize_t n = ::write(gate[1], "x", 1);
      if (finished) EndRunInProgress();
      EndByStoppingSignal();
      ::_exit(finished ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (stop) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(fs::exists(result), !stop);
  }
}

// A pack stopped at any moment of its run, from its start to its end, by one signal or two in a row, either
// ends by the signal and leaves the existing package exactly as it was (or no package, packing afresh), no
// copy beside it and nothing in its working folder, or finished first and leaves the whole new package.
TEST_F(PackOntoExisting, PackStoppedAtAnyMomentLeavesNothingOrTheFinishedPackage) {
  fs::create_directories(work);
  const std::vector<int> signalSets[] = {{SIGTERM}, {SIGINT, SIGTERM}};
  int stopped = 0, finished = 0;
  for (const bool fresh : {false, true}) {
    for (const std::vector<int>& signals : signalSets) {
      for (const int delayUs :
           {0, 200, 1000, 3000, 6000, 10000, 20000, 40000, 80000, 160000, 320000, 640000}) {
        SCOPED_TRACE(::testing::PrintToString(signals) + (fresh ? " fresh " : " existing ") +
                     std::to_string(delayUs));
        if (fresh)
          fs::remove(out);
        else
          writeFile(out, before);
        const pid_t pid = startPack(fresh);
        ::usleep(useconds_t(delayUs));
        for (const int signal : signals) ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(stagedCopies(), std::vector<fs::path>{});
        if (fresh) {
          EXPECT_TRUE(fs::is_empty(work)) << "the working folder stays: " << listing(work);
        }
        // The status says what the run did: the new package in place and 0 (a stop after the package was
        // put in place only finishes the clean-up), or the old output byte for byte (none, packing afresh)
        // and the signal's end.
        if (!(fresh ? fs::exists(out) : readFile(out) != before)) {
          ++stopped;
          ASSERT_TRUE(WIFSIGNALED(status)) << "the run reports success with the old output: " << status;
          EXPECT_TRUE(WTERMSIG(status) == signals.front() || WTERMSIG(status) == signals.back());
        } else {
          ++finished;
          ASSERT_TRUE(WIFEXITED(status))
              << "the new package is in place, the run ended by signal " << WTERMSIG(status);
          EXPECT_EQ(WEXITSTATUS(status), 0);
          CBzipPackage p;
          p.OpenPackage(out.string(), CBzipPackage::kReadOnly);
          EXPECT_EQ(p.ListFilenames().size(), fresh ? 24u : 25u);
        }
        for (const fs::path& copy : stagedCopies()) fs::remove(copy);
        for (const auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
      }
    }
  }
  EXPECT_GE(stopped, 4);
}

// A pack stopped once its new package is in place (held by SIGSTOP just after the package appeared, the
// signals then coming to the thread that runs it as it goes on) keeps that package, finishes its clean-up and
// exits 0, and its log says that the stop came after the package was put in place. A second signal ends it at
// once, also with 0.
TEST_F(PackOntoExisting, PackStoppedAfterItsCommitKeepsTheNewPackageAndSucceeds) {
  fs::create_directories(work);
  // A few files are enough here: the moment aimed at comes after the packing.
  std::string manifest = "[Manifest.zip]\n";
  for (int i = 0; i < 4; ++i) manifest += (dir / ("new" + std::to_string(i) + ".bin")).string() + "=\n";
  writeFile(dir / "cfg.dat", manifest);
  const struct {
    bool fresh;
    std::vector<int> signals;
  } cases[] = {{false, {SIGTERM}}, {false, {SIGINT, SIGTERM}}, {true, {SIGHUP}}, {true, {SIGINT, SIGTERM}}};
  for (const auto& [fresh, signals] : cases) {
    SCOPED_TRACE(::testing::PrintToString(signals) + (fresh ? " fresh" : " existing"));
    bool stoppedAfterCommit = false;
    for (int attempt = 0; attempt < 30 && !stoppedAfterCommit; ++attempt) {
      if (fresh)
        fs::remove(out);
      else
        writeFile(out, before);
      fs::remove(dir / "pack.log");
      const auto replaced = [&] {
        std::error_code ec;
        const auto size = fs::file_size(out, ec);
        return !ec && (fresh || size != before.size());
      };
      const pid_t pid = startPack(fresh);
      while (!replaced() && testsupport::stillRunning(pid)) ::usleep(100);
      ::kill(pid, SIGSTOP);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
      // A stop that comes before the run's own ending is over is in the log (one that comes as the log
      // closes may not be). The signals go to the thread that runs the command, which takes them before it
      // goes on from where it was held; sent to the process, any of its threads could take them, under load
      // only after the run's ending is over. Held before it logged that it checks for errors, the thread has
      // not ended the run yet.
      bool beforeTheEnd = false;
      if (WIFSTOPPED(status)) {
        stoppedAfterCommit = true;
        const pid_t thread = runThread(pid);
        beforeTheEnd = packLog().find("wWinMain:Checking exceptions") == std::string::npos;
        if (beforeTheEnd) {
          EXPECT_NE(thread, 0) << "no thread has the name of the run's";
        }
        for (const int signal : signals) {
          if (thread != 0)
            EXPECT_EQ(::syscall(SYS_tgkill, pid, thread, signal), 0);
          else
            ::kill(pid, signal);
        }
        ::kill(pid, SIGCONT);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      // Ended before it could be held (or held after its end): tried again.
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status)
                                     << " with its package in place";
      EXPECT_EQ(WEXITSTATUS(status), 0);
      CBzipPackage p;
      p.OpenPackage(out.string(), CBzipPackage::kReadOnly);
      EXPECT_EQ(p.ListFilenames().size(), fresh ? 4u : 5u);
      p.ClosePackage();
      EXPECT_EQ(stagedCopies(), std::vector<fs::path>{});
      if (fresh) {
        EXPECT_TRUE(fs::is_empty(work)) << "the working folder stays: " << listing(work);
      }
      if (beforeTheEnd) {
        EXPECT_NE(packLog().find("after the run's result was put in place"), std::string::npos) << packLog();
      }
    }
    EXPECT_TRUE(stoppedAfterCommit) << "no run was held between its commit and its end";
  }
}

// A pack stopped while it writes the values of /z into its configuration's working copy (each value replaces
// the copy through a new file in the working folder) ends by the signal and removes the whole working
// folder: no file the pack writes lands in it while the stop removes it.
TEST_F(PackOntoExisting, PackStoppedWhileWritingItsWorkingCopyLeavesNoWorkingFolder) {
  fs::create_directories(work);
  std::vector<std::string> overrides{"/z"};
  constexpr int kValues = 80;
  for (int i = 0; i < kValues; ++i) overrides.push_back("k" + std::to_string(i) + "=v");
  const std::string lastKey = "k" + std::to_string(kValues - 1);
  // The working copy, once it holds the value of `key`.
  const auto written = [&](const std::string& key) {
    for (const auto& e : fs::directory_iterator(work)) {
      if (!e.is_directory() || e.path().filename().string().rfind("kvpack.", 0) != 0) continue;
      std::ifstream in(e.path() / "cfg.dat", std::ios::binary);  // not there yet, or gone: not written
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return ("\n" + text).find("\n" + key + "=v") != std::string::npos;
    }
    return false;
  };
  const std::vector<int> signalSets[] = {{SIGTERM}, {SIGINT, SIGTERM}};
  for (const std::vector<int>& signals : signalSets) {
    for (const char* key : {"k0", "k10", "k40"}) {
      SCOPED_TRACE(::testing::PrintToString(signals) + " after " + key);
      fs::remove(out);
      bool held = false;
      for (int attempt = 0; attempt < 5 && !held; ++attempt) {
        fs::remove(out);
        const pid_t pid = startPack(true, overrides);
        const pid_t thread = heldWhile(pid, [&] { return written(key) && !written(lastKey); });
        held = thread != 0;
        if (!held) continue;
        stopHeldRun(pid, thread, signals);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the pack ended before it was stopped: " << status << "\n"
                                         << packLog();
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(stagedCopies(), std::vector<fs::path>{});
        EXPECT_TRUE(fs::is_empty(work)) << "the working folder stays: " << listing(work);
        for (const auto& e : fs::directory_iterator(work)) fs::remove_all(e.path());
      }
      EXPECT_TRUE(held) << "no run was held while it wrote its working copy";
    }
  }
}

// An extraction stopped once its files began to replace theirs (held by SIGSTOP after the program copy
// replaced the user's file of its name, or after some of the entries replaced theirs, while entries still
// wait to replace theirs; the signals then come to the thread that runs it) puts every file in place, exits
// 0, and its log says that the stop came after the result was put in place. One stop used to end it by the
// signal with the new files in place; two (the second ends the process at once) used to end it with 0 and
// only some of the entries there.
TEST_F(PackOntoExisting, ExtractionStoppedWhileItsFilesReplaceTheirsSucceeds) {
  constexpr int kEntries = 64;  // one group
  const auto name = [](int i) { return std::string("d") + (i < 10 ? "0" : "") + std::to_string(i); };
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < kEntries; ++i) entries.emplace_back(name(i), "entry " + std::to_string(i));
  const fs::path pkg = dir / "Setup5";
  const uintmax_t copySize = packProgram(exe, pkg, entries);
  const fs::path ex = dir / "ex";
  const std::string users = "the user's own Setup5\n";
  // The copy and at least `entries` entries in place, temporaries still waiting.
  const auto placing = [&](int entries) {
    return [&, entries] {
      std::error_code ec;
      if (fs::file_size(ex / "Setup5", ec) != copySize || ec) return false;  // the copy is in place
      bool waiting = false;
      int placed = 0;
      for (const auto& e : fs::directory_iterator(ex, ec)) {
        const std::string file = e.path().filename().string();
        if (file.rfind(".extract-", 0) == 0) waiting = true;
        if (file.rfind("d", 0) == 0) ++placed;
      }
      return waiting && placed >= entries;
    };
  };
  const std::vector<int> signalSets[] = {{SIGTERM}, {SIGINT, SIGTERM}, {SIGHUP, SIGINT}};
  // A run is caught with few of its entries in place at once; with most in place the window is a few renames
  // wide, which a loaded machine may miss every time: those rows must be caught at least once in all.
  int lateRowsHeld = 0;
  for (const std::vector<int>& signals : signalSets) {
    for (const int entries : {0, 1, kEntries / 2, kEntries - 8}) {
      SCOPED_TRACE(::testing::PrintToString(signals) + " with " + std::to_string(entries) +
                   " entries in place");
      bool held = false;
      for (int attempt = 0; attempt < 30 && !held; ++attempt) {
        fs::remove_all(ex);
        fs::create_directory(ex);
        writeFile(ex / "Setup5", users);
        fs::remove(dir / "pack.log");
        const pid_t pid = startExtraction(exe, dir, ex, pkg, dir / "pack.log");
        const pid_t thread = heldWhile(pid, placing(entries));
        if (thread == 0) continue;
        held = true;
        stopHeldRun(pid, thread, signals);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status))
            << "ended by signal " << WTERMSIG(status) << " with its files in place\n"
            << packLog();
        EXPECT_EQ(WEXITSTATUS(status), 0) << packLog();
        EXPECT_EQ(fs::file_size(ex / "Setup5"), copySize);
        for (int i = 0; i < kEntries; ++i) {
          if (fs::exists(ex / name(i)))
            EXPECT_EQ(readFile(ex / name(i)), "entry " + std::to_string(i));
          else
            ADD_FAILURE() << name(i) << " is missing";
        }
        for (const auto& e : fs::directory_iterator(ex))
          EXPECT_NE(e.path().filename().string().rfind(".extract-", 0), 0u) << e.path();
        // The signals are taken in the kernel's order, not in the order sent.
        EXPECT_NE(packLog().find(" after the run's result was put in place (" + ex.string() + ")"),
                  std::string::npos)
            << packLog();
      }
      if (entries > 1)
        lateRowsHeld += held ? 1 : 0;
      else
        EXPECT_TRUE(held) << "no run was held while its files replaced theirs";
    }
  }
  EXPECT_GT(lateRowsHeld, 0) << "no run was held with most of its files in place";
}

// An extraction asked to stop (SIGTERM, SIGINT, SIGHUP) while it writes a group of files ends by that
// signal and takes back every file of that group, written in part or not at all; the group finished
// before it and the user's files in the folder stay, those with the name of an entry of the stopped group
// (a file, a link) included, as they were. Two signals in a row (the second ends the process
// at once) leave no file of that group either. The run is held (SIGSTOP) while the second group has most of
// its bytes still to write, and the signals come as it goes on; a run that got to the end of the group first
// is tried again.
TEST(PackageProgram, StoppedExtractionTakesBackTheGroupInProgress) {
  testsupport::TempDir temp;
  const fs::path dir = temp.path();
  const char* exe = std::getenv("BOOTSTRAPPER_EXE");
  ASSERT_TRUE(exe);
  // Names sort as listed: the 64 small entries make the first group, the 64 large ones the second.
  constexpr int kGroup = 64;
  constexpr size_t kLarge = 512 * 1024;
  const auto name = [](char kind, int i) {
    return std::string(1, kind) + (i < 10 ? "0" : "") + std::to_string(i);
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < kGroup; ++i) entries.emplace_back(name('a', i), "small " + std::to_string(i));
  for (int i = 0; i < kGroup; ++i)
    entries.emplace_back(name('b', i), std::string(kLarge, char('0' + i % 10)));
  const fs::path pkg = dir / "Setup.pkg";
  packProgram(exe, pkg, entries);
  const fs::path ex = dir / "ex";

  const std::vector<int> signalSets[] = {{SIGTERM}, {SIGINT}, {SIGHUP}, {SIGINT, SIGTERM}, {SIGHUP, SIGINT}};
  for (const std::vector<int>& signals : signalSets) {
    SCOPED_TRACE(::testing::PrintToString(signals));
    bool stoppedMidway = false;
    for (int attempt = 0; attempt < 5 && !stoppedMidway; ++attempt) {
      fs::remove_all(ex);
      fs::create_directory(ex);
      writeFile(ex / "mine.txt", "the user's");
      // Entries of the second group.
      writeFile(ex / name('b', 40), "the user's own b40");
      writeFile(dir / "linked", "the file the user's link names");
      fs::create_symlink(dir / "linked", ex / name('b', 50));
      const std::vector<std::string> users = {name('b', 40), name('b', 50)};
      const pid_t pid = startExtraction(exe, dir, ex, pkg);
      const auto temporaryOf = [&](const std::string& entry) { return extractionTemporary(ex, entry); };
      for (int waited = 0;
           waited < 30000 && temporaryOf(name('b', 0)).empty() && testsupport::stillRunning(pid); ++waited)
        ::usleep(500);
      ::kill(pid, SIGSTOP);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
      std::error_code ec;
      const auto sizeOf = [&](const fs::path& p) { return fs::exists(p) ? fs::file_size(p, ec) : 0; };
      // Most of the second group still to write: the stop cannot miss it.
      const fs::path quarter = temporaryOf(name('b', kGroup / 4));
      const bool midway = WIFSTOPPED(status) && !temporaryOf(name('b', 0)).empty() &&
                          (quarter.empty() || sizeOf(quarter) < kLarge);
      if (midway)
        for (const int signal : signals) ::kill(pid, signal);
      ::kill(pid, SIGCONT);
      if (WIFSTOPPED(status)) {
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      if (!midway) continue;
      ASSERT_TRUE(WIFSIGNALED(status)) << "ended by itself";
      EXPECT_NE(std::find(signals.begin(), signals.end(), WTERMSIG(status)), signals.end())
          << WTERMSIG(status);
      std::vector<std::string> large;
      for (int i = 0; i < kGroup; ++i) {
        const fs::path p = ex / name('b', i);
        if (std::find(users.begin(), users.end(), name('b', i)) != users.end()) continue;
        if (fs::exists(p)) large.push_back(name('b', i) + " " + std::to_string(sizeOf(p)));
      }
      // The stop came as the group ended: every file whole, and the next attempt stops it midway.
      if (large.size() == size_t(kGroup) - users.size() &&
          std::all_of(large.begin(), large.end(),
                      [&](const std::string& l) { return l.ends_with(" " + std::to_string(kLarge)); }))
        continue;
      stoppedMidway = true;
      EXPECT_EQ(large, std::vector<std::string>{}) << "files of the stopped group stay";
      for (int i = 0; i < kGroup; ++i) EXPECT_EQ(readFile(ex / name('a', i)), "small " + std::to_string(i));
      EXPECT_EQ(readFile(ex / "mine.txt"), "the user's");
      EXPECT_EQ(readFile(ex / name('b', 40)), "the user's own b40");
      EXPECT_TRUE(fs::is_symlink(ex / name('b', 50)));
      EXPECT_EQ(readFile(dir / "linked"), "the file the user's link names");
      // No temporary of the stopped group stays.
      for (const auto& e : fs::directory_iterator(ex))
        EXPECT_NE(e.path().filename().string().rfind(".extract-", 0), 0u) << e.path();
      EXPECT_TRUE(fs::exists(ex / "Setup.pkg"));
    }
    EXPECT_TRUE(stoppedMidway) << "no run was stopped in the middle of its second group";
  }
}

// A package cut short is refused by list and extract with a clear error and a failure status wherever the
// format shows it (anywhere but exactly between two entries of a plain package).
TEST(PackageProgram, TruncatedPackagesAreRefused) {
  testsupport::TempDir temp;
  const fs::path dir = temp.path();
  const char* exe = std::getenv("BOOTSTRAPPER_EXE");
  ASSERT_TRUE(exe);
  writeFile(dir / "one.txt", std::string(1500, '1'));
  std::string data(3 << 19, '\0');
  uint32_t x = 99;
  for (char& ch : data) ch = char((x = x * 1664525u + 1013904223u) >> 24);
  writeFile(dir / "two.bin", data);
  writeFile(dir / "cfg.dat",
            "[Manifest.zip]\n" + (dir / "one.txt").string() + "=\n" + (dir / "two.bin").string() + "=\n");
  ASSERT_EQ(0, run(exe, {"/p", (dir / "Setup").string(), "/c", (dir / "cfg.dat").string(), "/s"}, dir));
  ASSERT_EQ(
      0, run(exe, {"/p", (dir / "plain.pkg").string(), "/X", "/c", (dir / "cfg.dat").string(), "/s"}, dir));
  for (const std::string name : {"Setup", "plain.pkg"}) {
    const std::string whole = readFile(dir / name);
    for (const size_t cut : {size_t(1), size_t(700000)}) {
      SCOPED_TRACE(name + " cut by " + std::to_string(cut));
      const fs::path cutShort = dir / ("cut-" + name);
      writeFile(cutShort, whole.substr(0, whole.size() - cut));
      fs::permissions(cutShort, fs::perms::owner_all);
      std::string err;
      EXPECT_EQ(run(exe, {"/l", "/P", cutShort.string(), "/s"}, dir, &err), 13);
      EXPECT_NE(err.find("contains invalid data"), std::string::npos) << err;
      EXPECT_EQ(run(exe, {"/e", (dir / "ex").string(), "/P", cutShort.string(), "/s"}, dir, &err), 13);
      // The damaged package is the one given, not the copy the extraction makes of it.
      EXPECT_NE(err.find("File " + cutShort.string() + ", contains invalid data"), std::string::npos) << err;
      fs::remove_all(dir / "ex");
    }
  }
}

// A stop while the first group is extracted leaves a user's file of the program copy's name byte for byte:
// the copy is put in place with the first group, as its entries are, never before (it used to replace the
// user's file the moment the extraction began). A run that gets to its end puts the copy in place.
TEST(PackageProgram, StoppedExtractionKeepsAUsersFileOfTheCopysName) {
  testsupport::TempDir temp;
  const fs::path dir = temp.path();
  const char* exe = std::getenv("BOOTSTRAPPER_EXE");
  ASSERT_TRUE(exe);
  constexpr int kEntries = 64;  // one group
  constexpr size_t kLarge = 512 * 1024;
  const auto name = [](int i) { return std::string("c") + (i < 10 ? "0" : "") + std::to_string(i); };
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < kEntries; ++i) entries.emplace_back(name(i), std::string(kLarge, char('a' + i % 26)));
  const fs::path pkg = dir / "Setup4";
  const uintmax_t copySize = packProgram(exe, pkg, entries);
  const fs::path ex = dir / "out";
  const std::string users = "the user's own Setup4, not to be replaced\n";
  const auto temporaryOf = [&](const std::string& entry) { return extractionTemporary(ex, entry); };

  bool stoppedMidway = false;
  for (int attempt = 0; attempt < 5 && !stoppedMidway; ++attempt) {
    fs::remove_all(ex);
    fs::create_directory(ex);
    writeFile(ex / "Setup4", users);
    const pid_t pid = startExtraction(exe, dir, ex, pkg);
    for (int waited = 0; waited < 30000 && temporaryOf(name(0)).empty() && testsupport::stillRunning(pid);
         ++waited)
      ::usleep(500);
    ::kill(pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    // The group's last entry not yet written whole: the group cannot have been finished.
    std::error_code ec;
    const fs::path last = temporaryOf(name(kEntries - 1));
    const bool midway = WIFSTOPPED(status) && !temporaryOf(name(0)).empty() &&
                        (last.empty() || fs::file_size(last, ec) < kLarge);
    if (midway) ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    if (WIFSTOPPED(status)) {
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    if (!midway) continue;
    stoppedMidway = true;
    ASSERT_TRUE(WIFSIGNALED(status)) << "ended by itself";
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(readFile(ex / "Setup4"), users);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(ex)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"Setup4"});
  }
  EXPECT_TRUE(stoppedMidway) << "no run was stopped in the middle of its group";

  ASSERT_EQ(0, run(exe, {"/e", ex.string(), "/P", pkg.string(), "/s"}, dir));
  EXPECT_EQ(fs::file_size(ex / "Setup4"), copySize);  // the copy without its package
  EXPECT_EQ(readFile(ex / name(kEntries - 1)), std::string(kLarge, char('a' + (kEntries - 1) % 26)));
}

// A pack in a process that may start only a few threads (RLIMIT_NPROC) works with the threads it got, or ends
// with the error that names the cause and leaves nothing behind; it never aborts (it used to end by SIGABRT,
// or with an unknown error). The limit counts every process of the user, so the program runs as a user id of
// its own, which only root can take.
TEST(PackageProgram, PackUnderAThreadLimitWorksOrNamesTheCause) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the process limit counts every process of the user; only root can run the program as a "
                    "user of its own";
  testsupport::TempDir temp;
  const fs::path dir = temp.path();
  const char* exe = std::getenv("BOOTSTRAPPER_EXE");
  ASSERT_TRUE(exe);
  // A user id no other process has: the limit counts this run's threads alone.
  const uid_t user = uid_t(2000000000u + unsigned(::getpid()) % 100000000u);
  // In /tmp, which every user may pass through, whatever the test's own folders allow.
  std::string pattern = "/tmp/bootstrapper-threads-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path work = pattern;
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{work};
  // The program and its inputs where that user may read them.
  fs::copy_file(exe, work / "bootstrapper");
  std::string data(3 << 20, '\0');
  uint32_t x = 7;
  for (char& ch : data) ch = char((x = x * 1664525u + 1013904223u) >> 24);
  writeFile(work / "big.bin", data);
  writeFile(work / "small.txt", "small\n");
  writeFile(work / "cfg.dat",
            "[Manifest.zip]\n" + (work / "big.bin").string() + "=\n" + (work / "small.txt").string() + "=\n");
  for (const auto& e : fs::recursive_directory_iterator(work))
    ASSERT_EQ(::chown(e.path().c_str(), user, user), 0);
  ASSERT_EQ(::chown(work.c_str(), user, user), 0);

  for (const rlim_t threads : {rlim_t(1), rlim_t(2), rlim_t(3), rlim_t(4), rlim_t(6)}) {
    SCOPED_TRACE("at most " + std::to_string(threads) + " threads");
    const fs::path out = work / "Setup";
    fs::remove(out);
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen((work / "stderr").c_str(), "w", stderr);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("TMPDIR", work.c_str(), 1);
      ::setenv("HOME", work.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", work.c_str(), 1);
      // A sanitized build's leak check at the end is one more task, which the limit may not allow.
      if (const char* asan = std::getenv("ASAN_OPTIONS"))
        ::setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
      const rlimit limit{threads, threads};
      if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0 ||
          ::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::chdir(work.c_str()) != 0)
        ::_exit(120);
      ::alarm(60);
      const std::string program = (work / "bootstrapper").string();
      ::execl(program.c_str(), program.c_str(), "/p", out.c_str(), "/c", (work / "cfg.dat").c_str(), "/s",
              nullptr);
      ::_exit(121);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": "
                                   << readFile(work / "stderr");
    const int code = WEXITSTATUS(status);
    ASSERT_NE(code, 120) << "the child could not take the user id and the limit";
    if (code == 0) {
      CBzipPackage packed;
      packed.OpenPackage(out.string(), CBzipPackage::kReadOnly);
      EXPECT_EQ(packed.ListFilenames(), (std::vector<std::string>{"big.bin", "small.txt"}));
      packed.ClosePackage();
      fs::remove_all(dir / "ex");
      ASSERT_EQ(0, run(out, {"/e", (dir / "ex").string(), "/s"}, dir));
      EXPECT_EQ(readFile(dir / "ex" / "big.bin"), data);
    } else {
      EXPECT_EQ(code, 42) << readFile(work / "stderr");
      EXPECT_NE(readFile(work / "stderr").find("Failed to create a new thread"), std::string::npos)
          << readFile(work / "stderr");
      EXPECT_FALSE(fs::exists(out));
      for (const auto& e : fs::directory_iterator(work))
        EXPECT_EQ(e.path().filename().string().rfind(".pack-", 0), std::string::npos) << e.path();
    }
    // A few threads are enough to pack.
    if (threads >= 4) {
      EXPECT_EQ(code, 0);
    }
  }
}

// The state of thread `tid` of this process, as /proc gives it ('S': waiting, such as on a lock), or 0.
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// A stop the signal thread has begun to act on is done, and its line in the log, before the run's ending
// returns (the run closes its log and may end right after), however long the signal thread is held up on
// its way: here it is held while it takes the stop, and in the stop, until the run's ending waits or is over.
TEST(RunEnding, TheRunsEndingWaitsForAStopTheSignalThreadHasBegun) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    static std::atomic<bool> armed{false}, taking{false}, ended{false}, stopDone{false};
    static std::atomic<pid_t> ender{0};
    static const auto awaitTheEnding = [] {
      while (ender.load() == 0) std::this_thread::yield();
      while (!ended.load() && threadState(ender.load()) != 'S') std::this_thread::yield();
    };
    struct Stop {
      Stop() = default;
      Stop(const Stop&) {
        if (!armed.load()) return;
        taking = true;
        awaitTheEnding();
      }
      std::string operator()(int) const {
        awaitTheEnding();
        stopDone = true;
        return "stopped";
      }
    };
    HandleTerminationSignals();
    BeginRunInProgress(std::string(), Stop{});
    armed = true;
    ::kill(::getpid(), SIGTERM);
    while (!taking.load()) std::this_thread::yield();
    bool doneFirst = false;
    std::thread run([&doneFirst] {
      ender = pid_t(::syscall(SYS_gettid));
      EndRunInProgress();
      doneFirst = stopDone.load();
      ended = true;
    });
    run.join();
    if (!doneFirst) ::_exit(2);
    EndByStoppingSignal();
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
      << "the run's ending returned before the stop the signal thread had begun";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
