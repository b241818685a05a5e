#include "installer/bootstrapper/foundation/system/log.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <thread>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "platform/text/text.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

// Splits a log file into its lines (UTF-8), checking the framing byte for byte on the way.
std::vector<std::string> logLines(const std::string& bytes, int expectedMarks = 1) {
  int marks = 0;
  std::string rest = bytes;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < rest.size()) {
    if (rest.compare(pos, 2, "\xFF\xFE") == 0) {
      ++marks;
      pos += 2;
      continue;
    }
    size_t end = pos;
    while (end + 3 < rest.size() && rest.compare(end, 4, std::string("\r\0\n\0", 4)) != 0) end += 2;
    EXPECT_LT(end + 3, rest.size()) << "line without CR LF";
    lines.push_back(platform::text::utf16leToUtf8(rest.substr(pos, end - pos)));
    pos = end + 4;
  }
  EXPECT_EQ(marks, expectedMarks);
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  CLog log;
};

TEST_F(LogTest, LineFormatByteForByte) {
  const std::string path = (dir / "a.log").string();
  log.Open(path);
  log.Info("wWinMain:Setting cwd");
  log.Close();
  const std::string bytes = testsupport::readFile(path);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // The first line, decoded by hand: 14 digits, colon, tag, blank, text, CR LF, all UTF-16LE.
  const std::string first = platform::text::utf8ToUtf16le("INFO    wWinMain:Setting cwd\r\n");
  EXPECT_EQ(bytes.substr(2 + 15 * 2, first.size()), first);
  const auto lines = logLines(bytes);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{14}:INFO    wWinMain:Setting cwd)"))) << lines[0];
  EXPECT_EQ(lines[1].substr(15), "INFO    " + std::string(65, '='));
  EXPECT_EQ(lines[2].substr(15), "INFO    " + std::string(31, ' ') + "End");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, TagsAndLevelFilter) {
  const std::string path = (dir / "b.log").string();
  log.Open(path);
  log.Write(0, "n");
  log.Error("e");
  log.Warning("w");
  log.Info("i");
  log.DebugError("de");
  log.Debug("d");
  log.Write(7, "seven");
  log.SetLevel(5);
  log.DebugError("de5");
  log.Debug("d5");
  log.Write(7, "seven5");
  log.SetLevel(7);
  log.Write(7, "seven7");
  log.Error(nullptr);
  const auto lines = logLines(testsupport::readFile(path));
  std::vector<std::string> bodies;
  for (const auto& l : lines) bodies.push_back(l.substr(15));
  EXPECT_EQ(bodies, (std::vector<std::string>{"NOTICE  n", "ERROR** e", "WARNING w", "INFO    i",
                                              "**ERROR** de5", "DEBUG   d5", " seven7"}));
  EXPECT_EQ(log.LevelName(9), "");
}

TEST_F(LogTest, LineBreaksRemovedAndUnicodeEncoded) {
  const std::string path = (dir / "c.log").string();
  log.Open(path);
  log.Info("a\r\nb\nc %s", "日本");
  const auto lines = logLines(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(15), "INFO    abc 日本");
}

// Text from scripts and settings may hold control characters: a terminal escape or a form feed must not
// act on whoever reads the log, so each is written as \xNN; line breaks go, tabs and Unicode stay.
TEST_F(LogTest, ControlCharactersWrittenVisibly) {
  struct Case {
    const char* message;
    const char* written;
  };
  const Case cases[] = {
      {"a\x1b[2Jred", "a\\x1B[2Jred"},
      {"bell\a del\x7f nul-ish\x01", "bell\\x07 del\\x7F nul-ish\\x01"},
      {"feed\fend\x1f", "feed\\x0Cend\\x1F"},
      {"tab\tkept", "tab\tkept"},
      {"line\r\nbreak", "linebreak"},
      {"日本 ok", "日本 ok"},
      // C1 controls (CSI, NEL), the separators, the bidirectional overrides and isolates.
      {"csi\u009B2Jx nel\u0085 pad\u0080", "csi\\x9B2Jx nel\\x85 pad\\x80"},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029"},
      {"rlo\u202Efdp.exe lre\u202A pdf\u202C", "rlo\\u202Efdp.exe lre\\u202A pdf\\u202C"},
      {"lri\u2066 fsi\u2068 pdi\u2069", "lri\\u2066 fsi\\u2068 pdi\\u2069"},
      {"zwj\u200D nbsp\u00A0 stay", "zwj\u200D nbsp\u00A0 stay"},
      {"raw\x9B byte", "raw\\x9B byte"},
      // A backslash of the text is written doubled, so it never reads as one of these escapes.
      {"back\\slash \\x1B and \x1B", "back\\\\slash \\\\x1B and \\x1B"},
  };
  const std::string path = (dir / "ctl.log").string();
  log.Open(path);
  for (const Case& c : cases) log.Info("%s", c.message);
  const auto lines = logLines(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(15), std::string("INFO    ") + cases[i].written);
}

// A format's directives that take no argument are written as the format has them: a '%' at its end, an
// escaped "%%" and a letter that is no conversion (the arguments left over are not used).
TEST_F(LogTest, FormatDirectivesWithoutArgumentsWrittenAsWritten) {
  const std::string path = (dir / "directives.log").string();
  log.Open(path);
  // Formats that come from elsewhere at run time: the compiler's own checks never see them.
  const std::string endsInPercent = "done 100%", unknownLetter = "%d%% of %s, %y stays";
  log.Info(endsInPercent.c_str(), 0);
  log.Info(unknownLetter.c_str(), 7, "all");
  const auto lines = logLines(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(15), "INFO    done 100%");
  EXPECT_EQ(lines[1].substr(15), "INFO    7% of all, %y stays");
}

// Secret values are masked inside the texts a line takes in, never inside the format's own words nor in the
// program's own texts it inserts: a secret of 4 characters or more wherever it stands, a plain value of 4 or
// more where it stands bounded (at the text's ends or next to a character that is no letter or digit), a
// shorter one never inside other text; a value written in pieces across line breaks is masked as the
// pieces join.
TEST_F(LogTest, SecretValuesMaskedInsideTheTextsALineTakesIn) {
  for (const char* plain : {"S3cretPw", "ab", "abcd", "cdef", "日本語字", "x\ny\nz", "install", "Setting",
                            "Sup3rS3cretZ", "Sup3r S3cretZ", "P\xE4sswort9"})
    RegisterSecretValue(plain, SecretReach::kBounded);
  for (const char* secret : {"Hunter2Pw", "Feature", "pq"}) RegisterSecretValue(secret);
  struct Case {
    const char* format;
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"%s", "pw S3cretPw end", "pw ******** end"},
      {"%s", "db://u:S3cretPw@h and (S3cretPw)", "db://u:********@h and (********)"},
      {"%s", "inside xS3cretPwy, S3cretPw2 and 2S3cretPw stay",
       "inside xS3cretPwy, S3cretPw2 and 2S3cretPw stay"},
      {"%s", "SaveSetting, Setting.", "SaveSetting, ********."},
      {"wWinMain:Check for existing installer in the %s", "installation package",
       "wWinMain:Check for existing installer in the installation package"},
      {"SaveSetting: Wrote setting '%s'", "Setting", "SaveSetting: Wrote setting '********'"},
      {"%s", "ab, abc and abx stay", "ab, abc and abx stay"},
      {"%s", "overlapping abcdef, adjacent abcd-cdef", "overlapping abcdef, adjacent ********-********"},
      {"%s", "wide 日本語字! パスワード日本語字です", "wide ********! パスワード********です"},
      {"%s", "Grüße S3cretPwä stays", "Grüße S3cretPwä stays"},
      {"%s", "before the line breaks go: x\ny\nz", "before the line breaks go: ********"},
      {"%s", "S3cretP", "S3cretP"},
      {"%s", "split S3cr\r\netPw and S3\ncretPw", "split ******** and ********"},
      {"%s", "lf Sup3r\nS3cretZ, crlf Sup3r\r\nS3cretZ.", "lf ********, crlf ********."},
      {"%s", "pieces\nSup3r\nS3cretZ\nend", "pieces********end"},
      {"%s", "latin-1 P\xE4sswort9, converted P\uFFFDsswort9", "latin-1 ********, converted ********"},
      {"value '%s'", ShownValue("ab"), "value 'ab'"},
      {"value '%s'", ShownValue("pq"), "value '********'"},
      {"%s", "mysql -uroot -pHunter2Pw, BearerHunter2Pw, xHunter2Pwy",
       "mysql -uroot -p********, Bearer********, x********y"},
      {"%s", "RestoreFeatures and Hunt\ner2Pw", "Restore********s and ********"},
      {"%s", "pq, -ppq and pqr stay", "pq, -ppq and pqr stay"},
  };
  const std::string path = (dir / "secret.log").string();
  log.Open(path);
  for (const Case& c : cases) log.Info(c.format, c.text.c_str(), c.text.c_str());
  const std::string given = "S3cretPw";
  log.Info("%d %s %c %5.1f %% %lu %x %-10s| %.3s| %*s|", -3, given.c_str(), 'q', 2.5, 7ul, 255u,
           given.c_str(), given.c_str(), 9, given.c_str());
  // The program's own names (string literals, its tables) stay whole, whatever secret they hold.
  log.Info("*** Executing %s for %s", "CBootstrapCmd::LuaRestoreFeatures", std::string("Feature").c_str());
  ClearSecretValuesForTesting();
  const auto lines = logLines(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(lines[i].substr(15), std::string("INFO    ") + cases[i].written) << cases[i].text;
  EXPECT_EQ(lines[std::size(cases)].substr(15),
            "INFO    -3 ******** q   2.5 % 7 ff ********  | ***|  ********|");
  EXPECT_EQ(lines.back().substr(15), "INFO    *** Executing CBootstrapCmd::LuaRestoreFeatures for ********");
}

// Lines are written from several threads while values are registered: nothing is lost or torn, and a value
// registered before a line is written is masked in it.
TEST_F(LogTest, MaskingWhileValuesAreRegistered) {
  const std::string path = (dir / "threads.log").string();
  log.Open(path);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i)
        log.Info("writer %d line %d %s", t, i, ("Th3Secret" + std::to_string(i % 50)).c_str());
    });
  }
  for (int i = 0; i < 50; ++i) RegisterSecretValue("Th3Secret" + std::to_string(i));
  for (auto& w : writers) w.join();
  log.Info("after %s and %s", std::string("Th3Secret7").c_str(), std::string("Th3Secret42").c_str());
  ClearSecretValuesForTesting();
  const auto lines = logLines(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), kThreads * kLines + 1u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line.substr(15),
                                 std::regex("INFO    (writer \\d line \\d+ |after )\\S+( and \\S+)?")))
        << line;
  }
  EXPECT_EQ(lines.back().substr(15), "INFO    after ******** and ********");
}

// A value holding a NUL shows whole, the NUL escaped like any other control, apart from a backslash of the
// text.
TEST_F(LogTest, ValueWithNulShowsWhole) {
  const std::string path = (dir / "nul.log").string();
  log.Open(path);
  log.Info("value '%s'", ShownValue(std::string("before\0after\x1b \\x00", 18)).c_str());
  const auto lines = logLines(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(15), "INFO    value 'before\\x00after\\x1B \\\\x00'");
}

TEST_F(LogTest, ReopenAppendsSecondMarkAndCloseKeepsPath) {
  const std::string path = (dir / "d.log").string();
  log.Open(path);
  log.Info("first");
  log.Open((dir / "other.log").string());  // ignored while open
  log.Close();
  EXPECT_EQ(log.GetPath(), path);
  log.Info("dropped");
  CLog second;
  second.Open(path);
  second.Info("second");
  second.Close();
  const auto lines = logLines(testsupport::readFile(path), 2);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].substr(15), "INFO    first");
  EXPECT_EQ(lines[4].substr(15), "INFO    second");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.log"));
}

TEST_F(LogTest, OpenFailures) {
  try {
    log.Open((dir / "missing" / "x.log").string());
    FAIL() << "no exception";
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrOpenFile);
    EXPECT_EQ(e.lastError, 3u);
  }
  // A link planted under the name is not followed.
  const auto target = dir / "target";
  testsupport::writeFile(target, "");
  std::filesystem::create_symlink(target, dir / "link.log");
  CLog other;
  EXPECT_THROW(other.Open((dir / "link.log").string()), CFatalException);
  EXPECT_EQ(testsupport::readFile(target), "");
}

TEST_F(LogTest, DefaultFileInTemporaryFolderWithBanner) {
  testsupport::TempDir tmp;
  std::string old = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  log.OpenDefault();
  setenv("TMPDIR", old.c_str(), 1);
  const std::string path = log.GetPath();
  EXPECT_TRUE(std::regex_match(std::filesystem::path(path).filename().string(),
                               std::regex(R"(voverud\.\d{14}\.log)")));
  EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp.path());
  log.Close();
  const auto lines = logLines(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1].substr(15), "INFO    " + std::string(30, ' ') + "Begin");
}

// What may stand under a log's name that is no log of the user's own: each is planted, the log must neither
// write it nor wait on it.
struct Planted {
  const char* what;
  bool needsRoot;  // made as another user
  std::function<void(const std::filesystem::path&)> plant;
  const char* reason;
  // Opened by nobody (root planted it, in a shared folder): a file the log may not even open.
  bool asNobody = false;
};

std::vector<Planted> plantedKinds(const std::filesystem::path& victim) {
  return {
      {"another user's file", true,
       [](const std::filesystem::path& p) {
         testsupport::writeFile(p, "planted");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "belongs to another user"},
      {"a pipe of the user's own", false,
       [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"another user's pipe", true,
       [](const std::filesystem::path& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
         ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
       },
       "is not a regular file"},
      // Another user may make a folder under a name as easily as a file.
      {"a folder", false, [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "is not a regular file"},
      {"a link to another file", false,
       [victim](const std::filesystem::path& p) { std::filesystem::create_symlink(victim, p); },
       "is a symbolic link"},
      {"a second name of another file", false,
       [victim](const std::filesystem::path& p) { std::filesystem::create_hard_link(victim, p); },
       "has more than one name"},
      {"another user's file this user may not open", true,
       [](const std::filesystem::path& p) {
         testsupport::writeFile(p, "planted");
         ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
       },
       "belongs to another user", true},
  };
}

// The folder a row plants in: for a row opened by nobody a shared one (sticky, writable by all) that nobody
// can reach, as a temporary folder is; else `own`.
std::filesystem::path plantingFolder(const Planted& kind, const std::filesystem::path& own,
                                     const testsupport::ReadableTempDir& shared) {
  if (!kind.asNobody) return own;
  EXPECT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  return shared.path();
}

// In a row's child: drops to nobody when the row asks for it; false when that cannot be done.
bool becomeRowUser(const Planted& kind) {
  return !kind.asNobody || (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                            ::setresuid(65534, 65534, 65534) == 0);
}

// Runs `body` in a child that a hang cannot hold for ever: a log that waits on a pipe ends by the alarm.
std::string inChildWithAlarm(const std::function<std::string()>& body) {
  return testsupport::textOfChild([&] {
    ::alarm(60);
    return body();
  });
}

// /log naming something that is no log of the user's own fails at once with id 16 and says what stands
// there; nothing planted is written.
TEST_F(LogTest, AnOpenRefusesWhatIsNoLogOfTheUsersOwn) {
  const auto victim = dir / "victim";
  for (const Planted& kind : plantedKinds(victim)) {
    SCOPED_TRACE(kind.what);
    if (kind.needsRoot && ::geteuid() != 0) continue;
    testsupport::writeFile(victim, "victim");
    const testsupport::ReadableTempDir shared;
    const auto path = plantingFolder(kind, dir.path(), shared) / "planted.log";
    kind.plant(path);
    const std::string answer = inChildWithAlarm([&]() -> std::string {
      if (!becomeRowUser(kind)) return "cannot become nobody";
      CLog child;
      try {
        child.Open(path.string());
      } catch (const CFatalException& e) {
        const std::string payload = path.string() + " (" + kind.reason + ")";
        if (e.id != kErrOpenFile || e.payloadOne != payload)
          return "id " + std::to_string(e.id) + ", payload " + e.payloadOne;
        return {};
      }
      return "opened";
    });
    EXPECT_EQ(answer, "");
    EXPECT_EQ(testsupport::readFile(victim), "victim");
    std::filesystem::remove(path);
  }
}

// The default name holds the time to the second: `plant` puts something under it for the next few seconds,
// all counted from one reading of the clock (read again for each, a second that began in between would be
// left out). The names planted.
std::vector<std::string> plantComingDefaultNames(
    const std::filesystem::path& tmp, const std::function<void(const std::filesystem::path&)>& plant) {
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> names;
  for (int ahead = 0; ahead < 10; ++ahead) {
    const std::time_t t = now + ahead;
    std::tm tm{};
    localtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "voverud.%Y%m%d%H%M%S.log", &tm);
    names.push_back(name);
    plant(tmp / name);
  }
  return names;
}

// In a child: the default log, with `tmp` as the temporary folder, goes to a private name of its own there
// and takes the run's lines. Empty, or what went wrong.
std::string logsToANameOfItsOwn(const std::filesystem::path& tmp) {
  setenv("TMPDIR", tmp.c_str(), 1);
  CLog child;
  try {
    child.OpenDefault();
  } catch (const CFatalException& e) {
    return "id " + std::to_string(e.id) + ", payload " + e.payloadOne;
  }
  child.Info("the run goes on");
  child.Close();
  const std::filesystem::path path = child.GetPath();
  if (path.parent_path() != tmp ||
      !std::regex_match(path.filename().string(), std::regex(R"(voverud\.\d{14}\.[A-Za-z0-9]{6}\.log)")))
    return "logged to " + path.string();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 07777) != 0600) return "not a private file";
  const auto lines = logLines(testsupport::readFile(path));
  if (lines.size() != 7 || lines[3].substr(15) != "INFO    the run goes on")
    return "the log holds " + std::to_string(lines.size()) + " lines";
  return {};
}

// The default log's name is known in advance: whatever another user (or the user by mistake) left under the
// coming seconds' names, the run logs to a new file beside them and goes on; the planted names stay as
// they were.
TEST_F(LogTest, TheDefaultLogTakesANameOfItsOwnBesideAPlantedOne) {
  const auto victim = dir / "victim";
  for (const Planted& kind : plantedKinds(victim)) {
    SCOPED_TRACE(kind.what);
    if (kind.needsRoot && ::geteuid() != 0) continue;
    testsupport::writeFile(victim, "victim");
    const testsupport::TempDir own;
    const testsupport::ReadableTempDir shared;
    const std::filesystem::path tmp = plantingFolder(kind, own.path(), shared);
    const std::vector<std::string> names = plantComingDefaultNames(tmp, kind.plant);
    const std::string answer = inChildWithAlarm([&]() -> std::string {
      if (!becomeRowUser(kind)) return "cannot become nobody";
      return logsToANameOfItsOwn(tmp);
    });
    EXPECT_EQ(answer, "");
    EXPECT_EQ(testsupport::readFile(victim), "victim");
    for (const std::string& name : names) {
      const auto type = std::filesystem::symlink_status(tmp / name).type();
      EXPECT_TRUE(type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::symlink ||
                  type == std::filesystem::file_type::directory ||
                  testsupport::readFile(tmp / name) == (kind.needsRoot ? "planted" : "victim"))
          << name;
    }
    std::filesystem::remove(victim);
  }
}

// The default log's own name beside a planted one is made in the temporary folder as opened, without the
// process file system: a bare chroot or container has none at /proc, and the run must still be able to log
// why it cannot go on.
TEST_F(LogTest, TheDefaultLogTakesANameOfItsOwnWithoutTheProcessFileSystem) {
  testsupport::TempDir tmp;
  plantComingDefaultNames(tmp.path(),
                          [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); });
  const std::string answer = inChildWithAlarm([&]() -> std::string {
    if (std::string why = testsupport::enterPrivateMountNamespace(); !why.empty())
      return testsupport::SkippedRows::skipAnswer(why);
    if (::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "size=4k") != 0)
      return testsupport::SkippedRows::skipAnswer(std::string("no tmpfs: ") + std::strerror(errno));
    return logsToANameOfItsOwn(tmp.path());
  });
  if (answer.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << answer;
  EXPECT_EQ(answer, "");
}

TEST_F(LogTest, ThreadsWriteWholeLines) {
  const std::string path = (dir / "t.log").string();
  log.Open(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) log.Info("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = logLines(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines)
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(\d{14}:INFO    thread \d line \d+)"))) << l;
}

// A secret made of digits (a PIN, a numeric password) is masked wherever a line writes it, a number's
// conversion included (the script's stack as a failure dumps it). A plain value of digits is looked for in
// texts only: the program's own numbers (a language id that happens to equal a port given) stay.
TEST_F(LogTest, ASecretOfDigitsIsMaskedInANumbersConversion) {
  RegisterSecretValue("12345678");
  RegisterSecretValue("1033", SecretReach::kBounded);
  const std::string path = (dir / "digits.log").string();
  log.Open(path);
  log.Info("  [%d] type %s(%d), value: %f", 1, "number", 3, 12345678.0);
  log.Info("%d|%u|%ld|%lld|%x|%.0f|%e", 12345678, 12345678u, 112345678l, 12345678123ll, 0x12345678u,
           12345678.0, 1.0);
  log.Info("Lang: %d, %d, %s", 1033, 42, std::string("port 1033").c_str());
  ClearSecretValuesForTesting();
  const auto lines = logLines(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(15), "INFO      [1] type number(3), value: ********.000000");
  EXPECT_EQ(lines[1].substr(15),
            "INFO    ********|********|1********|********123|********|********|1.000000e+00");
  EXPECT_EQ(lines[2].substr(15), "INFO    Lang: 1033, 42, port ********");
}

// A format that is no text of the program's own (a module that builds its line and passes it as the
// format) holds no secret in the clear, while the program's own formats keep their words whole.
TEST_F(LogTest, AFormatMadeUpAtRunTimeIsMaskedAsAWhole) {
  RegisterSecretValue("Hunter2Pw");
  RegisterSecretValue("Setting");
  const std::string path = (dir / "made.log").string();
  log.Open(path);
  const std::string made = "connecting with -pHunter2Pw as %s, SaveSetting";
  log.Info(made.c_str(), "admin");
  log.Write(kLogWarning, std::string("mysql -uroot -pHunter2Pw").c_str());
  log.Info("SaveSetting: Wrote setting '%s' with -p%s", "Setting", std::string("Hunter2Pw").c_str());
  ClearSecretValuesForTesting();
  const auto lines = logLines(testsupport::readFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(15), "INFO    connecting with -p******** as admin, Save********");
  EXPECT_EQ(lines[1].substr(15), "WARNING mysql -uroot -p********");
  EXPECT_EQ(lines[2].substr(15), "INFO    SaveSetting: Wrote setting 'Setting' with -p********");
}

}  // namespace
