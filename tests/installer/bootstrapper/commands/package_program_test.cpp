// The program as a user meets it: bootstrapper /p builds a self-contained installer that lists and
// extracts itself.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "installer/bootstrapper/package/bzip_package.h"
#include "tests/support/private_env.h"
#include "tests/support/test_locale.h"

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::writeFile;

// Runs a program with its output and error streams in files; returns the exit code.
// `environment` holds NAME=value settings made in the child only (NAME alone removes it).
int run(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir,
        std::string* err = nullptr, const std::vector<std::string>& environment = {}) {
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
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (err) *err = readFile(dir / "stderr");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

  ASSERT_EQ(0, run(out, {"/e", (dir / "ex").string(), "/s"}, dir));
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
                   {"LC_ALL", "LANG=C.UTF-8", "LC_NUMERIC=xx_COMMA", "LOCPATH=" + locales.string()}));
  EXPECT_NE(err.find("Filename: one.txt; Filesize: 1.500 KB\r\n"), std::string::npos) << err;
}

}  // namespace
