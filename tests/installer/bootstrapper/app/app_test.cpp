// The program as a user meets it: run as a child process with the private environment of the test.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "installer/bootstrapper/app/startup.h"
#include "installer/bootstrapper/commands/usage_cmd.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/messages/user_message.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/run/bootstrapper_command.h"
#include "installer/bootstrapper/foundation/system/registry_key.h"
#include "platform/system/named_mutex.h"
#include "platform/text/text.h"
#include "tests/support/private_env.h"
#include "tests/support/process_resources.h"
#include "tests/support/wait_until.h"

namespace {

struct Result {
  int code = -1;
  int signal = 0;  // the signal that ended the program, or 0
  std::string out;
  std::string err;
};

std::string exe() {
  const char* e = std::getenv("BOOTSTRAPPER_EXE");
  return e ? e : "";
}

// With `stderrReaderGone`, stderr is a pipe whose reader closed before the program started (`2>&1 | true`,
// a supervisor that closed its log).
Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
           bool stderrReaderGone = false, const std::string& program = exe()) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  if (stderrReaderGone) {
    ::close(err[0]);
    err[0] = -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    if (err[0] >= 0) ::close(err[0]);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "C.UTF-8", 1);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv;
    std::string path = program;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Result r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = err[0] >= 0 ? 2 : 1;
  while (open > 0 && ::poll(fds, 2, static_cast<int>(testsupport::kPatientWait.count())) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return r;
}

std::string logText(const std::filesystem::path& p) {
  std::string bytes = testsupport::readFile(p);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  return platform::text::utf16leToUtf8(bytes.substr(2));
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(exe().empty()); }
  std::string logPath(const char* name) { return (dir / name).string(); }
  testsupport::TempDir dir;
};

TEST_F(AppTest, UsageShownAndLogged) {
  Result r = run({"/?", "/log", logPath("u.log")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "bootstrapper Usage:\n\nModes:\n\t/e or /extract")) << r.err;
  const std::string log = logText(dir / "u.log");
  EXPECT_TRUE(contains(log, "INFO    bootstrapper Usage:Modes:\t/e or /extract")) << log;
  // The log file's lines, byte for byte in shape.
  std::regex line(R"(\d{14}:(NOTICE |ERROR\*\*|WARNING|INFO   |\*\*ERROR\*\*|DEBUG  ) [^\r\n]*)");
  size_t start = 0, count = 0;
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2, ++count) {
    EXPECT_TRUE(std::regex_match(log.substr(start, end - start), line)) << log.substr(start, end - start);
  }
  EXPECT_EQ(start, log.size());
  EXPECT_GT(count, 5u);
}

TEST_F(AppTest, SilentUsageOnlyLogged) {
  Result r = run({"-?", "-s", "-log", logPath("s.log")});
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(contains(r.err, "Usage:")) << r.err;
  EXPECT_TRUE(contains(logText(dir / "s.log"), "bootstrapper Usage:"));
  // /ps cancels /s.
  Result plus = run({"/?", "/s", "/ps", "/log", logPath("p.log")});
  EXPECT_TRUE(contains(plus.err, "Usage:"));
  // Any run of "/" and "-" introduces an option, and one that takes no value may come twice.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--?", "--s", "//log", logPath("d.log")}, {"/?", "/s", "/silent", "-s"}}) {
    Result again = run(args);
    EXPECT_EQ(again.code, 0) << args[1] << again.err;
    EXPECT_FALSE(contains(again.err, "Bad Arguments")) << args[1] << again.err;
  }
}

// The list command: the same text in the box (stderr when headless) and in the log; silent, the log only.
TEST_F(AppTest, ListShownAndLoggedSilentOnlyLogged) {
  testsupport::writeFile(dir / "empty.pkg", "");
  const std::string pkg = (dir / "empty.pkg").string();
  Result shown = run({"/l", "/P", pkg, "/log", logPath("l.log")});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_TRUE(contains(shown.err, "empty.pkg contains:\nNo Files")) << shown.err;
  EXPECT_TRUE(contains(logText(dir / "l.log"), "INFO    No Files\r\n"));
  Result silent = run({"/l", "/s", "/P", pkg, "/log", logPath("ls.log")});
  EXPECT_EQ(silent.code, 0);
  EXPECT_FALSE(contains(silent.err, "contains:")) << silent.err;
  const std::string log = logText(dir / "ls.log");
  EXPECT_TRUE(contains(log, "INFO    empty.pkg contains:\r\n")) << log;
  EXPECT_TRUE(contains(log, "INFO    No Files\r\n")) << log;
}

TEST_F(AppTest, ExtractWithoutFolderInTheChosenLanguage) {
  Result en = run({"/e", "/log", logPath("e.log")});
  EXPECT_EQ(en.code, 2);
  EXPECT_TRUE(contains(en.err, "Bad Arguments for :extract")) << en.err;
  EXPECT_TRUE(contains(logText(dir / "e.log"), "HandleError: Encountered fatal error id: 2"));

  const std::string ja = "の引数が正しくありません:extract";
  EXPECT_TRUE(contains(run({"/e", "/L", "1041", "/log", logPath("j.log")}).err, ja));
  EXPECT_TRUE(contains(run({"/e", "/L", "Japanese", "/log", logPath("j2.log")}).err, ja));
  EXPECT_TRUE(contains(run({"/e", "/L", "JPN", "/log", logPath("j3.log")}).err, ja));
  EXPECT_TRUE(contains(run({"/e", "/log", logPath("j4.log")}, {"LANG=ja_JP.UTF-8"}).err, ja));
  Result silent = run({"/e", "/s", "/L", "1041", "/log", logPath("j5.log")});
  EXPECT_EQ(silent.code, 2);
  EXPECT_TRUE(contains(silent.err, ja)) << silent.err;
  EXPECT_EQ(std::count(silent.err.begin(), silent.err.end(), '\n'), 1) << silent.err;
  EXPECT_TRUE(contains(logText(dir / "j5.log"), ja));
}

// A platform of the user's own that needs a display, and no display: the run goes on without windows.
TEST_F(AppTest, OwnPlatformChoiceWithoutADisplayNeverAborts) {
  Result r = run({"/e", "/log", logPath("x.log")}, {"QT_QPA_PLATFORM=xcb"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(contains(r.err, "bootstrapper: Bad Arguments for :extract\n")) << r.err;
}

// No runtime folder given (unset or empty): the private fallback serves Qt as well, so the failure's one
// line is all that stderr holds.
TEST_F(AppTest, WithoutARuntimeFolderStderrHoldsOnlyTheReason) {
  testsupport::TempDir tmp;
  for (const char* runtime : {"XDG_RUNTIME_DIR=", "XDG_RUNTIME_DIR"}) {
    Result r = run({"/e", "/log", logPath("rt0.log")}, {runtime, "TMPDIR=" + tmp.path().string()});
    EXPECT_EQ(r.code, 2) << runtime;
    EXPECT_EQ(r.err, "bootstrapper: Bad Arguments for :extract\n") << runtime;
  }
}

// What Qt prints at start-up (before main with debug logging, while the application is made with a runtime
// folder of the wrong rights) into a stderr whose reader went away never ends the program: it ends with the
// status it gives with a reader there.
TEST_F(AppTest, StartUpOutputIntoAPipeWithoutReaderNeverEndsTheProgram) {
  std::filesystem::create_directory(dir / "open-runtime");
  std::filesystem::permissions(dir / "open-runtime",
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  struct Case {
    const char* what;
    std::vector<std::string> env;
    const char* printed;  // what shows that Qt printed at start-up
  };
  const Case cases[] = {
      {"debug logging", {"QT_LOGGING_RULES=*.debug=true"}, "qt."},
      {"runtime folder open to others",
       {"XDG_RUNTIME_DIR=" + (dir / "open-runtime").string()},
       "wrong permissions on runtime directory"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/?", "/log", logPath("pipe.log")},
          std::vector<std::string>{"/e", "/s", "/log", logPath("pipe-e.log")}}) {
      const Result reference = run(args, c.env);
      ASSERT_TRUE(contains(reference.err, c.printed)) << c.what << ": " << reference.err;
      const Result r = run(args, c.env, /*stderrReaderGone=*/true);
      EXPECT_EQ(r.signal, 0) << c.what << " " << args[0];
      EXPECT_EQ(r.code, reference.code) << c.what << " " << args[0];
    }
  }
}

// Tokens that Qt knows as its own are values of the installer's options, and Qt never acts on them.
TEST_F(AppTest, QtOptionNamesAreValues) {
  Result r = run({"/?", "/s", "/log", logPath("q.log"), "/z", "-platform", "xcb"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(logText(dir / "q.log"), "bootstrapper Usage:"));
}

TEST_F(AppTest, OptionErrors) {
  testsupport::writeFile(dir / "file", "");
  EXPECT_EQ(run({"/e", (dir / "file").string(), "/log", logPath("a.log")}).code, 5);
  Result cfg = run({"/?", "/c", "/log", logPath("b.log")});
  EXPECT_EQ(cfg.code, 2);
  EXPECT_TRUE(contains(cfg.err, "Bad Arguments for :cfgfile"));
  EXPECT_EQ(run({"/?", "/c", dir.path().string(), "/log", logPath("c.log")}).code, 2);
  EXPECT_EQ(run({"/?", "/T", (dir / "file").string(), "/log", logPath("d.log")}).code, 5);
  EXPECT_EQ(run({"/?", "/T", (dir / "nothere").string(), "/log", logPath("e.log")}).code, 5);
  Result pkg = run({"/?", "/P", (dir / "nothere").string(), "/log", logPath("f.log")});
  EXPECT_EQ(pkg.code, 0);
  EXPECT_TRUE(contains(logText(dir / "f.log"), "The package file was not found at location"));
}

// Every form the option table allows goes ahead: values that hold blanks, begin with "/" or "-" (a top-level
// folder is a path, a negative number a value), key=value items whose value is a path or a number.
TEST_F(AppTest, LegalFormsGoAhead) {
  const std::string blanks = (dir / "my logs").string();
  std::filesystem::create_directories(blanks);
  const std::vector<std::vector<std::string>> forms = {
      {"/S", "/usr", "/tmp"},
      {"/S", (dir / "a b").string(), "/tmp", "-1"},
      {"/z", "a=1", "b=2", "c=x y", "k=/path", "k2=-1", "-5"},
      {"/var", "/tmp", "pw=-x"},
      {"/L", "-1"},
      {"/T", "/tmp"},
      {"/V", "/tmp"},
      {"/v", "A=1", "-2", "/usr"},
      {"--log", blanks + "/x.log", "-V"},
      {"/pv", "-1.0", "/pn", "-Beta"},
  };
  int n = 0;
  for (const std::vector<std::string>& form : forms) {
    std::vector<std::string> args = {"/?", "/s"};
    args.insert(args.end(), form.begin(), form.end());
    if (form.front() != "--log")
      args.insert(args.end(), {"/log", logPath(("f" + std::to_string(n++) + ".log").c_str())});
    const Result r = run(args);
    EXPECT_EQ(r.code, 0) << form.front() << " " << form.back() << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "Bad Arguments")) << form.front() << " " << form.back() << "\n" << r.err;
  }
  EXPECT_TRUE(contains(logText(blanks + "/x.log"), "bootstrapper Usage:"));
}

// A first mistake on the command line ends the run with one line that says what to do, before anything runs:
// the package's script (which would leave its marker) does not start, and no folder is made. The usage
// stays where it is asked for.
TEST_F(AppTest, ArgumentsThatRunNothing) {
  const std::filesystem::path marker = dir / "script-ran", out = dir / "out", tmp = dir / "tmp";
  std::filesystem::create_directories(dir / "src");
  std::filesystem::create_directories(tmp);
  testsupport::writeFile(dir / "src" / "bootstrap.lua",
                         "local f = io.open([[" + marker.string() + "]], 'w')\nf:write('ran')\nf:close()\n");
  testsupport::writeFile(dir / "src" / "cfg.dat",
                         "[Manifest.zip]\n" + (dir / "src" / "bootstrap.lua").string() + "=\n");
  const std::string setup = (dir / "Setup").string();
  const Result packed =
      run({"/p", setup, "/c", (dir / "src" / "cfg.dat").string(), "/s", "/log", logPath("p.log")});
  ASSERT_EQ(packed.code, 0) << packed.err;
  const std::string missing = (dir / "missing.pkg").string(), blanks = (dir / "my pkg").string();
  const std::string usage = "usage: Setup [/e FOLDER | /l | /p [OUT] | /?] [/P PACKAGE] [/c CONFIG] [/s]";
  const std::string plainUsage = "usage: bootstrapper [/e FOLDER | /l | /p [OUT] | /?] [/P PACKAGE]";
  const std::string oneArgument =
      " takes one value (quote a value that holds blanks, so that it is one argument); ";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;           // on stderr
    bool inCommand = false;     // ends in the command, not at the start
    bool logInTemp = false;     // the /log given is at fault, so the log is the default one
    bool plainProgram = false;  // the program without a package
  };
  const Case cases[] = {
      {{"-h"}, 2, "Setup: Bad Arguments for '-h': no such option; " + usage},
      {{"/E", out.string(), "/s"},
       2,
       "Setup: Bad Arguments for '/E': no such option (did you mean '/e'?); " + usage},
      {{"/s", "/Silent"},
       2,
       "Setup: Bad Arguments for '/Silent': no such option (did you mean '/silent'?); "},
      {{"/s", "/z", "a=1", "/Z", "typo=Typ0Value"},
       2,
       "Bad Arguments for '/Z': no such option (did you mean '/z'?)"},
      {{"/e", out.string(), "/P", missing, "/s"}, 3, "Setup: Path " + missing + " was not found\n", true},
      {{"/l", "/P", missing, "/s"}, 3, "Setup: Path " + missing + " was not found\n", true},
      {{"/e", out.string(), "/P", "missing.pkg", "/s"},
       3,
       "Setup: Path missing.pkg (looked for as " + missing +
           ", a relative name being taken from the program's folder) was not found\n",
       true},
      {{"/P", missing, "/s"}, 3, "Setup: Path " + missing + " was not found\n", true},
      {{"/e", "/s"}, 2, "Setup: Bad Arguments for :extract\n"},
      {{"/l", "/c", "missing.cfg", "/s"},
       2,
       "Setup: Bad Arguments for /c missing.cfg (looked for as " + (dir / "missing.cfg").string() +
           ", a relative name being taken from the program's folder), which was not found :cfgfile\n",
       true},
      {{"/?"}, 0, "Setup Usage:\n\nModes:\n\t/e or /extract", true},
      {{"--help"}, 0, "Setup Usage:\n\nModes:\n\t/e or /extract", true},
      // A value holding blanks arrives as one argument; a second word is no part of it.
      {{"/l", "/P", blanks, "/s"}, 3, "Setup: Path " + blanks + " was not found\n", true},
      {{"/e", out.string(), "B"}, 2, "Setup: Bad Arguments for 'B': /e" + oneArgument + usage},
      {{"/e", out.string(), "B"},
       2,
       "bootstrapper: Bad Arguments for 'B': /e" + oneArgument + plainUsage,
       false,
       false,
       true},
      {{"/l", "/P", missing, "x"}, 2, "Setup: Bad Arguments for 'x': /P" + oneArgument},
      {{"/s", "/pv", "1.0", "2"}, 2, "Setup: Bad Arguments for '2': /pv" + oneArgument},
      {{"/log", "A", "B"}, 2, "Setup: Bad Arguments for 'B': /log" + oneArgument, false, true},
      {{"/V", "A", "B"},
       2,
       "Setup: Bad Arguments for 'B': /V takes at most one value (quote a value that holds blanks",
       false,
       true},
      // An option that takes a value, without one (a path option ends as its reader ends it).
      {{"/s", "/pv"}, 2, "Setup: Bad Arguments for '/pv': needs a value; " + usage},
      {{"/pn", "/s"}, 2, "Setup: Bad Arguments for '/pn': needs a value; " + usage},
      {{"/L"}, 2, "Setup: Bad Arguments for '/L': needs a value; " + usage},
      {{"/lang", "/s"}, 2, "Setup: Bad Arguments for '/lang': needs a value; "},
      {{"/s", "/z"}, 2, "Setup: Bad Arguments for '/z': needs a value; "},
      {{"/var", "/s"}, 2, "Setup: Bad Arguments for '/var': needs a value; "},
      {{"/S", "/s"}, 2, "Setup: Bad Arguments for '/S': needs a value; "},
      {{"/s", "/v"}, 2, "Setup: Bad Arguments for '/v': needs a value; "},
      {{"/s", "/f2"}, 2, "Setup: Bad Arguments for '/f2': needs a value; ", false, true},
      {{"/log", "/s"}, 2, "Setup: Bad Arguments for '/log': needs a value; ", false, true},
      {{"/s", "/c"}, 2, "Setup: Bad Arguments for :cfgfile\n"},
      {{"/T", "/s"}, 2, "Setup: Bad Arguments for :Temp\n"},
      {{"/s", "/P"}, 2, "Setup: Bad Arguments for :Package\n"},
      {{"/s", "-extract"}, 2, "Setup: Bad Arguments for :extract\n"},
      // Empty arguments.
      {{"/e", ""}, 2, "Setup: Bad Arguments for :extract\n"},
      {{"/s", ""}, 2, "Setup: Bad Arguments for '': an empty argument after /s; " + usage},
      {{"", "/s"}, 2, "Setup: Bad Arguments for '': an empty argument; "},
      {{"/z", "a=1", ""}, 2, "Setup: Bad Arguments for '': an empty argument after /z; "},
      {{"/s", "/L", ""}, 2, "Setup: Bad Arguments for '': an empty argument after /L; "},
      // Values no option takes.
      {{"/s", "now"}, 2, "Setup: Bad Arguments for 'now': /s takes no value; " + usage},
      {{"/l", "x"}, 2, "Setup: Bad Arguments for 'x': /l takes no value; "},
      {{"/?", "x"}, 2, "Setup: Bad Arguments for 'x': /? takes no value; "},
      {{"/s", "pw=Typ0Value"}, 2, "Setup: Bad Arguments for 'pw=********': /s takes no value; "},
      {{"stray", "/s"}, 2, "Setup: Bad Arguments for 'stray': a value before any option; " + usage},
      // The argument shown never writes to the terminal: controls and malformed text are escaped.
      {{"/s", "\x1B]0;title\x07\x1B[2J\xFF"},
       2,
       "Setup: Bad Arguments for '\\x1B]0;title\\x07\\x1B[2J\\xFF': /s takes no value; "},
      {{"pw=Typ0Value", "/s"}, 2, "Setup: Bad Arguments for 'pw=********': a value before any option; "},
      // A secret glued to its name as other installers take it is masked wherever the argument shows.
      {{"/s", "/password:Typ0Value"},
       2,
       "Setup: Bad Arguments for '/password:********': /s takes no value; "},
      {{"-dbpass:Typ0Value", "/s"},
       2,
       "Setup: Bad Arguments for '-dbpass:********': a value before any option"},
      {{"/s", "PIN:Typ0Value"}, 2, "Setup: Bad Arguments for 'PIN:********': /s takes no value; "},
      // Dashes and slashes alone, options glued to their values, names in another case.
      {{"/"}, 2, "Setup: Bad Arguments for '/': no such option; " + usage},
      {{"--", "/s"}, 2, "Setup: Bad Arguments for '--': no such option; "},
      {{"-", "/s"}, 2, "Setup: Bad Arguments for '-': no such option; "},
      {{"/e", "--", "/s"}, 2, "Setup: Bad Arguments for '--': no such option; "},
      {{"/s", "/"}, 2, "Setup: Bad Arguments for '/': no such option; "},
      {{"/e=" + out.string()},
       2,
       "Setup: Bad Arguments for '/e=********': no such option (give /e and its value as two arguments); "},
      {{"/s", "-log:x.log"},
       2,
       "Setup: Bad Arguments for '-log:x.log': no such option (give /log and its value as two arguments); "},
      {{"/z", "a=1", "/pv=2"}, 2, "Setup: Bad Arguments for '/pv=********': no such option (give /pv "},
      {{"/eFOLDER"}, 2, "Setup: Bad Arguments for '/eFOLDER': no such option; "},
      {{"/LOG", "x.log"}, 2, "Setup: Bad Arguments for '/LOG': no such option (did you mean '/log'?); "},
      {{"/V", "/Silent"}, 2, "Setup: Bad Arguments for '/Silent': no such option (did you mean '/silent'?)"},
      {{"/p", "-h"}, 2, "Setup: Bad Arguments for '-h': no such option; "},
      {{"-h"}, 2, "bootstrapper: Bad Arguments for '-h': no such option; " + plainUsage, false, false, true},
      // An option that takes values, given twice, would drop the first one's.
      {{"/z", "a=1", "/z", "b=2"},
       2,
       "Setup: Bad Arguments for '/z': given twice, which would drop the values given first (give them "
       "after one /z); "},
      {{"/e", out.string(), "/extract", out.string()}, 2, "Setup: Bad Arguments for '/extract': given twice"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (!c.logInTemp) args.insert(args.end(), {"/log", logPath("run.log")});
    std::filesystem::remove(dir / "run.log");
    const Result r = run(args, {"TMPDIR=" + tmp.string()}, false, c.plainProgram ? exe() : setup);
    std::string what;
    for (const std::string& a : c.args) what += "[" + a + "]";
    EXPECT_EQ(r.code, c.code) << what << "\n" << r.err;
    EXPECT_TRUE(contains(r.err, c.line)) << what << "\n" << r.err;
    EXPECT_FALSE(contains(r.err, "Typ0Value")) << what << "\n" << r.err;
    EXPECT_FALSE(std::filesystem::exists(marker)) << what << ": the script ran";
    EXPECT_FALSE(std::filesystem::exists(out)) << what << ": the folder was made";
    std::filesystem::path logFile = dir / "run.log";
    if (c.logInTemp) {
      // The start line goes to the default log, the one thing the temporary folder may hold.
      for (const auto& e : std::filesystem::directory_iterator(tmp)) {
        if (e.is_regular_file() && e.path().filename().string().rfind("voverud.", 0) == 0) logFile = e.path();
      }
      EXPECT_NE(logFile, dir / "run.log") << what << ": no default log";
    }
    EXPECT_TRUE(std::filesystem::exists(logFile)) << what << ": no log";
    const std::string log = std::filesystem::exists(logFile) ? logText(logFile) : std::string();
    if (c.logInTemp) std::filesystem::remove(logFile);
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << what << ": a folder was made in the temporary folder";
    EXPECT_FALSE(contains(log, "Typ0Value")) << what;
    if (!c.inCommand) {
      EXPECT_TRUE(contains(log, "wWinMain Command Line: [")) << what << "\n" << log;
      EXPECT_FALSE(contains(log, "Creating new package manager")) << what << "\n" << log;
    }
    // Each row tells its own fault.
    std::filesystem::remove(marker);
    std::filesystem::remove_all(out);
    for (const auto& e : std::filesystem::directory_iterator(tmp)) std::filesystem::remove_all(e.path());
  }
}

TEST_F(AppTest, ExtractionFolderMustBeWritableFolder) {
  std::filesystem::create_directory(dir / "ro");
  std::filesystem::permissions(dir / "ro",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  Result r = run({"/e", (dir / "ro").string(), "/s", "/log", logPath("ro.log")});
  // An unusable extraction folder ends with 5, as callers expect; the system's words say why it is unusable.
  EXPECT_EQ(r.code, 5);
  EXPECT_TRUE(contains(r.err, (dir / "ro").string() + " (Permission denied)")) << r.err;
  EXPECT_TRUE(contains(logText(dir / "ro.log"), "Invalid extraction directory '" + (dir / "ro").string() +
                                                    "' was provided: Permission denied"));
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all);
}

TEST(UsageText, OrderOfTheLines) {
  const std::string text = CUsageCmd::BuildText("setup", 1033);
  EXPECT_EQ(text.substr(0, 28), "setup Usage:\n\nModes:\n\t/e or ");
  const size_t silent = text.find("\t/s or /silent");
  const size_t nsr = text.find("\t/nsr or /noSilentReboot");
  const size_t log = text.find("\t/f2 or /log");
  EXPECT_LT(silent, nsr);
  EXPECT_LT(nsr, log);
  EXPECT_NE(text.find("\n\nOptions:\n\t/c or /cfgfile"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 59), "\t/clean : Clean out installation registration information.\n");
  EXPECT_NE(CUsageCmd::BuildText("setup", 1041).find("使用法:"), std::string::npos);
  EXPECT_NE(CUsageCmd::BuildText("setup", 1031).find("/clean or /clean"), std::string::npos);
}

TEST_F(AppTest, BootstrapRunOfAProgramWithoutPackageEndsWith3) {
  Result r = run({"/log", logPath("b.log")});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(contains(r.err, "Unable to find the file bootstrap.lua in the installation package")) << r.err;
}

TEST_F(AppTest, SecondInstanceEndsWith27) {
  platform::system::NamedMutex held("{9B156D2F-3E69-4657-9c04-58be3389cbba}");
  ASSERT_EQ(held.wait(0), platform::system::NamedMutex::WaitResult::Acquired);
  // Silent, or with no display to show a box on: the reason on one line, and the box's text in the log.
  const std::string reason =
      "bootstrapper: Another installation is already in progress Please wait until that installation is "
      "complete and try again\n";
  Result r = run({"/?", "/log", logPath("i.log")});
  EXPECT_EQ(r.code, 27);
  EXPECT_EQ(r.err, reason);
  EXPECT_TRUE(contains(logText(dir / "i.log"), "DisplayError  Error [Another installation is already"));
  Result silent = run({"/?", "/s", "/log", logPath("i2.log")});
  EXPECT_EQ(silent.code, 27);
  EXPECT_EQ(silent.err, reason);
  held.release();
  EXPECT_EQ(run({"/?", "/s", "/log", logPath("i3.log")}).code, 0);
}

// No runtime folder at all (the fallback's name is taken by something that is not our private folder): the
// named mutexes cannot be made, and the run ends with their error and the reason instead of crashing.
TEST_F(AppTest, UnusableRuntimeFolderEndsWithAReason) {
  testsupport::TempDir tmp;
  testsupport::writeFile(tmp.path() / ("korvane-runtime-" + std::to_string(::geteuid())), "not a folder");
  Result r =
      run({"/?", "/s", "/log", logPath("rt.log")}, {"XDG_RUNTIME_DIR=", "TMPDIR=" + tmp.path().string()});
  EXPECT_EQ(r.code, 25) << r.err;
  EXPECT_TRUE(contains(r.err, "bootstrapper: Failed to get mutex Mutex Name: {9B156D2F-")) << r.err;
  EXPECT_TRUE(contains(logText(dir / "rt.log"), "HandleError: Encountered fatal error id: 25"));
}

TEST_F(AppTest, SecretsNeverReachTheLog) {
  Result r = run({"/?", "/z", "Db:Password=hunter2", "/v", "PASS=abc", "/log", logPath("m.log")});
  EXPECT_EQ(r.code, 0);
  const std::string log = logText(dir / "m.log");
  EXPECT_FALSE(contains(log, "hunter2"));
  EXPECT_FALSE(contains(log, "PASS=abc"));
  EXPECT_TRUE(contains(log, "/z ******** /v ********"));
}

// /L: a positive number is the locale and its low 16 bits the language; 0, a hexadecimal text and /L
// without a value change nothing (language names are tested above); /L without a value ends the run with 2.
TEST_F(AppTest, LangOptionValues) {
  struct Case {
    std::vector<std::string> lang;
    int language;
    int locale;
    int code = 0;
  };
  const Case cases[] = {
      {{"/L", "1031"}, 1031, 1031}, {{"/lang", "\"1040\""}, 1040, 1040},
      {{"/L", "0"}, 1033, 1033},    {{"/L", "0x407"}, 1033, 1033},
      {{"/L"}, 1033, 1033, 2},      {{"/L", "66567"}, 1031, 66567}};  // 0x10407: the low word
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = logPath(("lang" + std::to_string(n++) + ".log").c_str());
    std::vector<std::string> args = {"/?", "/s", "/log", path};
    args.insert(args.end(), c.lang.begin(), c.lang.end());
    EXPECT_EQ(run(args).code, c.code);
    const std::string log = logText(path);
    EXPECT_TRUE(contains(log, "wWinMain: Lang: " + std::to_string(c.language) + "\r\n")) << c.lang.back();
    EXPECT_TRUE(contains(log, "wWinMain: Locale: " + std::to_string(c.locale) + "\r\n")) << c.lang.back();
  }
}

// The handler's paths, reached from inside a run through a command that ends the way each case says.
namespace handler {

enum class Ending { Returns, Reboot, Cancel, Fatal, Unknown, OutOfMemory, FatalWithPayload };

Ending g_ending = Ending::Returns;
std::string g_payload;  // of FatalWithPayload
bool g_markForDelete = false;
int g_rollbacks = 0;

class EndingCmd : public IBootstrapperCommand {
 public:
  void Do() override {
    if (g_markForDelete) CAppState::GetInstance()->deleteInstallerOnExit = true;
    switch (g_ending) {
      case Ending::Returns:
        return;
      case Ending::Reboot:
        throw CFatalException(kErrSuccess, 0);
      case Ending::Cancel:
        throw CFatalException(kErrUserCancel, 1);
      case Ending::Fatal:
        throw CFatalException(kErrPathNotFound, "/nowhere", 2);
      case Ending::Unknown:
        throw std::runtime_error("not a CFatalException");
      case Ending::OutOfMemory:
        throw std::bad_alloc();
      case Ending::FatalWithPayload:
        throw CFatalException(kErrPathNotFound, g_payload, 2);
    }
  }
  void Rollback() override { ++g_rollbacks; }
};

IBootstrapperCommand* makeEndingCmd() {
  return new EndingCmd();
}

}  // namespace handler

TEST_F(AppTest, EveryEndingGivesItsExitCodeBoxRollbackAndSelfDelete) {
  using handler::Ending;
  struct Case {
    const char* what;
    Ending ending;
    bool silent;
    bool markForDelete;
    int exitCode;
    const char* box;  // the message shown, or null for none
    int rollbacks;
    bool deleted;
  };
  const Case cases[] = {
      {"success deletes when asked", Ending::Returns, false, true, 0, nullptr, 0, true},
      {"success keeps the program otherwise", Ending::Returns, false, false, 0, nullptr, 0, false},
      {"a reboot end is no error", Ending::Reboot, false, true, 0, nullptr, 0, true},
      {"a user cancel shows no box", Ending::Cancel, false, false, 29, nullptr, 1, false},
      {"a silent user cancel", Ending::Cancel, true, false, 29, nullptr, 1, false},
      {"an error never deletes the program", Ending::Fatal, false, true, 5, "Path /nowhere was not found", 1,
       false},
      {"a silent error shows no box", Ending::Fatal, true, true, 5, nullptr, 1, false},
      {"any other exception is id 1", Ending::Unknown, false, false, 1,
       "Unknown Error, check the logs for more detail", 1, false},
      {"running out of memory is id 8", Ending::OutOfMemory, false, false, 8, "Not Enough Memory", 1, false},
  };
  std::vector<std::string> boxes;
  SetUserMessageHandler([&](const std::string& text, const std::string&, UserMessageKind kind) {
    EXPECT_EQ(kind, UserMessageKind::Error);
    boxes.push_back(text);
    std::promise<int> p;
    p.set_value(1);
    return p.get_future();
  });
  SetCommandFactoryForTesting(&handler::makeEndingCmd);
  const std::filesystem::path previous = std::filesystem::current_path();
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path program = dir / ("program" + std::to_string(n));
    testsupport::writeFile(program, "stands for the program file");
    SetSelfDeletePathForTesting(program.string());
    handler::g_ending = c.ending;
    handler::g_markForDelete = c.markForDelete;
    handler::g_rollbacks = 0;
    boxes.clear();
    CAppState::GetInstance()->deleteInstallerOnExit = false;
    std::vector<std::string> args = {"bootstrapper", "/log",
                                     logPath(("end" + std::to_string(n++) + ".log").c_str())};
    if (c.silent) args.push_back("/s");
    EXPECT_EQ(BootstrapperMain(args), c.exitCode) << c.what;
    EXPECT_EQ(handler::g_rollbacks, c.rollbacks) << c.what;
    EXPECT_EQ(boxes, c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(!std::filesystem::exists(program), c.deleted) << c.what;
  }
  SetCommandFactoryForTesting(nullptr);
  SetSelfDeletePathForTesting("");
  SetUserMessageHandler(nullptr);
  CAppState::GetInstance()->deleteInstallerOnExit = false;
  std::filesystem::current_path(previous);  // the run made the program's folder the current one
  const std::string log = logText(dir / "end7.log");
  EXPECT_TRUE(contains(log, "HandleError: Encountered fatal error id: 1")) << log;
  EXPECT_TRUE(contains(log, "wWinMain:Not removing installer because install was not successful")) << log;
}

// The error box, its line in the log and the line on stderr keep the message's own words ("Path", "was not
// found") even when a /z value is one of them, and mask the values its payload holds, a value split by line
// breaks included.
TEST_F(AppTest, ErrorMessagesKeepTheirWordsAndMaskWhatThePayloadHolds) {
  std::vector<std::string> boxes;
  SetUserMessageHandler([&](const std::string& text, const std::string&, UserMessageKind) {
    boxes.push_back(text);
    std::promise<int> p;
    p.set_value(1);
    return p.get_future();
  });
  SetCommandFactoryForTesting(&handler::makeEndingCmd);
  const std::filesystem::path previous = std::filesystem::current_path();
  handler::g_ending = handler::Ending::FatalWithPayload;
  handler::g_payload = "/srv/Sup3r\r\nS3cretZ/found and /srv/Sup3r\nS3cretZ";
  const std::string path = logPath("payload.log");
  EXPECT_EQ(
      BootstrapperMain({"bootstrapper", "/log", path, "/z", "word=Path", "pw=Sup3rS3cretZ", "w2=found"}), 5);
  SetCommandFactoryForTesting(nullptr);
  SetUserMessageHandler(nullptr);
  std::filesystem::current_path(previous);
  // "found" stands bounded in the payload, where it is masked, but the message's own "found" stays.
  const std::string shown = "Path /srv/********/******** and /srv/******** was not found";
  EXPECT_EQ(boxes, std::vector<std::string>{shown});
  const std::string log = logText(path);
  EXPECT_TRUE(contains(log, "HandleError:   Message: [" + shown + "]")) << log;
  EXPECT_TRUE(contains(log, "DisplayError  Error [" + shown + "]")) << log;
  EXPECT_FALSE(contains(log, "S3cretZ")) << log;
  ClearSecretValuesForTesting();
}

// A refused start, repeated in one process, holds no more descriptors or memory after the last run than after
// the first ones: every way out of a refusal closes its log and frees what it made.
TEST_F(AppTest, RefusedStartsLeaveDescriptorsAndMemoryFlat) {
  const std::filesystem::path previous = std::filesystem::current_path();
  // The refusal's line goes to stderr on every run; ten thousand of them are not the test's output.
  const int savedStderr = ::dup(STDERR_FILENO);
  const int quiet = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(savedStderr, 0);
  ASSERT_GE(quiet, 0);
  ::dup2(quiet, STDERR_FILENO);
  const std::string path = logPath("repeat.log");
  const std::vector<std::string> args = {"bootstrapper", "/s", "/z",   "dbpassword=Rep3atPw",
                                         "/Z",           "x",  "/log", path};
  int failures = 0;
  auto runs = [&](int count) {
    for (int i = 0; i < count; ++i) failures += BootstrapperMain(args) != kErrBadArguments;
  };
  runs(200);
  const size_t descriptors = testsupport::openDescriptorCount();
  const size_t heap = ::mallinfo2().uordblks;
  runs(10000);
  const size_t heapAfter = ::mallinfo2().uordblks;
  const size_t descriptorsAfter = testsupport::openDescriptorCount();
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(quiet);
  std::filesystem::current_path(previous);
  ClearSecretValuesForTesting();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(descriptorsAfter, descriptors);
  // A few bytes a run would be 40 KB and more; what the allocator keeps for itself stays far below.
  EXPECT_LT(heapAfter, heap + 16 * 1024) << heap << " -> " << heapAfter;
  EXPECT_FALSE(contains(logText(path), "Rep3atPw"));
}

class ResumeTest : public AppTest {
 protected:
  CRegistryKey user{CRegistryKey::kCurrentUser, CRegistryKey::kKeyAllAccess};
  void store(const std::string& text) { user.WriteString(kInstallerKey, kResumeValue, text); }
  bool stored() { return user.ValueExists(kInstallerKey, kResumeValue); }
};

TEST_F(ResumeTest, StoredCommandLineReplacesOursOnce) {
  store("\"" + exe() + "\" /? /s /log " + logPath("r.log"));
  Result r = run({"/resume", "/log", logPath("ignored.log")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(logText(dir / "r.log"), "bootstrapper Usage:"));
  EXPECT_FALSE(std::filesystem::exists(dir / "ignored.log"));
  EXPECT_FALSE(stored());
  // Nothing stored: the program's path alone, so the bootstrap run.
  EXPECT_EQ(run({"/resume", "/log", logPath("r2.log")}).code, 3);
}

// A line an earlier build saved may hold what a start typed by hand is refused for (a repeated option, a
// stray value): the saved line is gone once read, so the resumed start reads it as the parser does (the
// later value of a repeated option) rather than losing the installation's second half. An option the table
// does not hold still ends it.
TEST_F(ResumeTest, ALineSavedByAnEarlierBuildIsReadAsSaved) {
  store("\"" + exe() + "\" /? /s /log " + logPath("first.log") + " /log " + logPath("later.log"));
  Result r = run({"/resume"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "first.log"));
  const std::string log = logText(dir / "later.log");
  EXPECT_TRUE(contains(log, "bootstrapper Usage:")) << log;
  EXPECT_TRUE(contains(log, "read as it was saved")) << log;
  EXPECT_FALSE(stored());

  store("\"" + exe() + "\" /? /s /Bogus /log " + logPath("bogus.log"));
  EXPECT_EQ(run({"/resume"}).code, 2);
}

TEST_F(ResumeTest, ForeignProgramIsIgnored) {
  store("\"/bin/sh\" -c true");
  Result r = run({"/resume", "/log", logPath("f.log")});
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(stored());
  store("\"" + exe() + "\" /?\n/s");
  EXPECT_EQ(run({"/resume"}).code, 3);
  EXPECT_FALSE(IsAcceptableResumeCommandLine("\"/bin/sh\" /?", exe()));
  EXPECT_TRUE(IsAcceptableResumeCommandLine("\"" + exe() + "\" /? /s", exe()));
  EXPECT_FALSE(IsAcceptableResumeCommandLine("", exe()));
  // The limit the run that saves a line checks too: 32,767 characters (UTF-16 units) with the program.
  const std::string head = "\"" + exe() + "\" /z cert=";
  EXPECT_TRUE(IsAcceptableResumeCommandLine(head + std::string(32767 - head.size(), 'c'), exe()));
  EXPECT_FALSE(IsAcceptableResumeCommandLine(head + std::string(32768 - head.size(), 'c'), exe()));
}

// A user who never had a store has nothing saved: the resume goes on with the program alone and logs no
// refusal.
TEST_F(ResumeTest, NoStoreYetIsNoRefusal) {
  testsupport::TempDir root, tmp;
  Result r =
      run({"/resume"}, {"PLATFORM_REGISTRY_ROOT=" + root.path().string(), "TMPDIR=" + tmp.path().string()});
  EXPECT_EQ(r.code, 3);
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    if (e.path().filename().string().rfind("voverud.", 0) == 0) log += logText(e.path());
  }
  EXPECT_TRUE(contains(log, "wWinMain Command Line: [" + exe() + "]")) << log;
  EXPECT_FALSE(contains(log, "resume entry ignored")) << log;
}

TEST_F(ResumeTest, StoreOthersMayWriteIsIgnored) {
  store("\"" + exe() + "\" /? /s /log " + logPath("w.log"));
  const std::string hive = platform::registry::hiveDirectory(platform::registry::Hive::CurrentUser);
  std::filesystem::permissions(hive, std::filesystem::perms::all);
  // With /resume the run's own options give way to the stored ones, so the log is the default one.
  testsupport::TempDir tmp;
  Result r = run({"/resume"}, {"TMPDIR=" + tmp.path().string()});
  std::filesystem::permissions(hive, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(std::filesystem::exists(dir / "w.log"));
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    if (e.path().filename().string().rfind("voverud.", 0) == 0) log += logText(e.path());
  }
  EXPECT_TRUE(contains(log, "resume entry ignored")) << log;
  EXPECT_TRUE(stored());
  user.DeleteValue(kInstallerKey, kResumeValue);
}

}  // namespace

namespace {

// A run in a process that may start no thread of its own (RLIMIT_NPROC) ends with the thread error before
// any command, and a saved resume command line stays for a later start (taking it would have lost it). The
// limit counts every process of the user, so the program runs as a user id of its own, which only root can
// take.
TEST(ThreadLimit, ARunThatCannotStartKeepsTheSavedResume) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the process limit counts every process of the user; only root can run the program as a "
                    "user of its own";
  ASSERT_FALSE(exe().empty());
  // In /tmp, which every user may pass through, whatever the test's own folders allow.
  std::string pattern = "/tmp/bootstrapper-resume-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path work = pattern;
  struct Removed {
    std::filesystem::path path;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } removed{work};
  const uid_t user = uid_t(2100000000u + unsigned(::getpid()) % 100000000u);
  const std::filesystem::path program = work / "bootstrapper";
  std::filesystem::copy_file(exe(), program);
  const std::string registry = (work / "registry").string();
  const std::string saved = "\"" + program.string() + "\" /? /s";
  const char* own = std::getenv("PLATFORM_REGISTRY_ROOT");
  const std::string ownRoot = own ? own : "";
  ::setenv("PLATFORM_REGISTRY_ROOT", registry.c_str(), 1);
  CRegistryKey(CRegistryKey::kCurrentUser, CRegistryKey::kKeyAllAccess)
      .WriteString(kInstallerKey, kResumeValue, saved);
  const auto chownAll = [&](uid_t to) {
    ASSERT_EQ(::chown(work.c_str(), to, to), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(work))
      ASSERT_EQ(::lchown(e.path().c_str(), to, to), 0) << e.path();
  };
  chownAll(user);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    for (const char* name : {"TMPDIR", "HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
      ::setenv(name, work.c_str(), 1);
    // A sanitized build's leak check at the end is one more task, which the limit does not allow.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      ::setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
    const rlimit limit{1, 1};
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &limit) != 0)
      ::_exit(120);
    ::alarm(60);
    ::execl(program.c_str(), program.c_str(), "/resume", nullptr);
    ::_exit(121);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  chownAll(0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kErrThread);
  CRegistryKey key(CRegistryKey::kCurrentUser, CRegistryKey::kKeyAllAccess);
  EXPECT_TRUE(key.ValueExists(kInstallerKey, kResumeValue));
  if (key.ValueExists(kInstallerKey, kResumeValue)) {
    EXPECT_EQ(key.ReadString(kInstallerKey, kResumeValue), saved);
  }
  ::setenv("PLATFORM_REGISTRY_ROOT", ownRoot.c_str(), 1);
}

}  // namespace
