/*
 * Tests for the INI file wrapper and the configuration layer built on it. They cover fatal errors
 * with their ids, case-blind look-ups, the sentinel value, decorated sections and `${...}`
 * references with their depth and count limits, and persistent sections kept in the registry. They
 * also cover secret masking in the log, snapshots and links. `CLog` is one process-wide instance:
 * each test that checks the log opens a private file and sets level 5 before the calls, then
 * closes it and restores level 3 before reading the file back. The fixture writes `kv.dat` and
 * opens it through the configuration's own INI file, so both layers see the same text.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <utility>
#include <vector>

#include "installer/bootstrapper/foundation/config/configuration_file.h"
#include "installer/bootstrapper/foundation/config/ini_file.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "platform/text/text.h"
#include "tests/support/child_processes.h"
#include "tests/support/hive_text.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace platform::profile {
// Lets gtest print an `Entry` as key=value in failure messages; it sits in the `Entry`'s own
// namespace so argument-dependent lookup finds it.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.key << "=" << e.value;
}
}  // namespace platform::profile

namespace {

// Any read or write on a `CIniFile` that was never opened throws `CFatalException` with
// `kErrNoFileOpen`, naming the method in `payloadOne` and "INI" in `payloadTwo`.
TEST(IniFile, ClosedFileRaisesFour) {
  CIniFile ini;
  std::string v;
  try {
    ini.GetValue("a", "b", v);
    // Reached only if `GetValue` returns instead of throwing, which fails the test.
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrNoFileOpen);
    EXPECT_EQ(e.payloadOne, "CIniFile::GetValue");
    EXPECT_EQ(e.payloadTwo, "INI");
  }
  EXPECT_THROW(ini.SetValue("a", "b", "c"), CFatalException);
  EXPECT_THROW(ini.GetKeys("a", ""), CFatalException);
}

TEST(IniFile, OpenRejectsMissingFileAndFolder) {
  testsupport::TempDir dir;
  CIniFile ini;
  // A path that does not exist and a path that is a folder are both refused the same way, with the
  // same id and `lastError`.
  for (const std::string& p : {(dir / "missing.ini").string(), dir.path().string()}) {
    try {
      ini.Open(p);
      FAIL() << p;
    } catch (const CFatalException& e) {
      EXPECT_EQ(e.id, kErrFileNotInPackage);
      EXPECT_EQ(e.lastError, 2u);
    }
  }
}

TEST(IniFile, ValuesKeysAndSentinel) {
  testsupport::TempDir dir;
  // The text mixes key case, puts blanks around "=" and quotes around one value, and uses CRLF
  // line ends, so one file covers all the parsing rules checked below.
  testsupport::writeFile(dir / "c.ini",
                         "[Files]\r\nFile1=a\r\nfile2 = \"b c\" "
                         "\r\nmyfile=x\r\n[Odd]\r\nk=DONOTUSETHISSTRINGFORITWILLBREAKTHEWORLD\r\n");
  CIniFile ini;
  ini.Open((dir / "c.ini").string());
  EXPECT_TRUE(ini.IsWritable());
  std::string v;
  // Section and key match without regard to case, and the quotes and blanks around a value are
  // stripped, so `file2` reads as "b c".
  EXPECT_TRUE(ini.GetValue("files", "FILE2", v));
  EXPECT_EQ(v, "b c");
  // A value equal to the sentinel counts as missing: `GetValue` returns false and clears `v`.
  EXPECT_FALSE(ini.GetValue("Odd", "k", v));  // the sentinel itself reads as missing
  EXPECT_EQ(v, "");
  // `GetKeys` keeps keys that begin with the filter, without regard to case, and joins them with
  // commas in file order, so "myfile" is left out; an empty filter keeps every key.
  EXPECT_EQ(ini.GetKeys("Files", "file"), "File1,file2");
  EXPECT_EQ(ini.GetKeys("Files", ""), "File1,file2,myfile");
  // Writing to a section the file lacks creates it, and the value can be read back at once.
  ini.SetValue("New", "k", "v");
  EXPECT_TRUE(ini.GetValue("New", "k", v));
  EXPECT_EQ(v, "v");
  ini.Close();
  EXPECT_FALSE(ini.IsOpen());
}

// A section's keys and values in one read, logged as the other look-ups are: values that are secrets masked.
TEST(IniFile, SectionEntriesInOneRead) {
  testsupport::TempDir dir, logDir;
  testsupport::writeFile(dir / "c.ini",
                         "[Files]\r\nFile1=a\r\nfile2 = \"b c\" \r\nAdminPassword=hunter2\r\ntoken=zork17\r\n"
                         "odd=DONOTUSETHISSTRINGFORITWILLBREAKTHEWORLD\r\n[Other]\r\nk=v\r\n");
  CIniFile ini;
  // `GetEntries` needs an open file as every other look-up does.
  try {
    ini.GetEntries("Files");
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrNoFileOpen);
    EXPECT_EQ(e.payloadOne, "CIniFile::GetEntries");
  }
  ini.Open((dir / "c.ini").string());
  // Marks the key as secret; the upper-case names still match "files"/"token", so its value is
  // masked in the log line below.
  ini.MaskValue("FILES", "TOKEN");
  CLog* log = CLog::GetInstance();
  // The log is opened before `GetEntries` so that its lines at level 5 land in `e.log`; it is
  // closed and the level restored before the file is read.
  log->Open((logDir / "e.log").string());
  log->SetLevel(5);
  const std::vector<CIniFile::Entry> entries = ini.GetEntries("files");
  // A section the file lacks gives an empty list, not an error.
  const bool missingIsEmpty = ini.GetEntries("Missing").empty();
  log->Close();
  log->SetLevel(3);
  // Unlike `GetValue`, `GetEntries` returns the sentinel as a value. Values come back whole,
  // secrets included; only the log masks them.
  EXPECT_EQ(entries, (std::vector<CIniFile::Entry>{{"File1", "a"},
                                                   {"file2", "b c"},
                                                   {"AdminPassword", "hunter2"},
                                                   {"token", "zork17"},
                                                   {"odd", CIniFile::kMissingSentinel}}));
  EXPECT_TRUE(missingIsEmpty);
  // The log is UTF-16LE; its first two bytes are skipped before it is converted to UTF-8 for
  // searching.
  const std::string text = platform::text::utf16leToUtf8(testsupport::readFile(logDir / "e.log").substr(2));
  // `AdminPassword` is masked because of its name and `token` because of the `MaskValue` call; the
  // sentinel is logged as it stands.
  EXPECT_NE(text.find("CIniFile: Section files has entries File1=a,file2=b c,AdminPassword=********,"
                      "token=********,odd=DONOTUSETHISSTRINGFORITWILLBREAKTHEWORLD"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("zork17"), std::string::npos) << text;
}

TEST(IniFile, ReadOnlyFileRefusesWrites) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "ro.ini", "[a]\nb=c\n");
  // With only owner read left, `IsWritable` reports false and `SetValue` throws `kErrWrite`.
  std::filesystem::permissions(dir / "ro.ini", std::filesystem::perms::owner_read);
  CIniFile ini;
  ini.Open((dir / "ro.ini").string());
  EXPECT_FALSE(ini.IsWritable());
  try {
    ini.SetValue("a", "b", "d");
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrWrite);
    EXPECT_EQ(e.lastError, 5u);
  }
}

// `open` writes the text and opens it through `config`; `file()` returns the raw bytes on disk, so
// a test can check what was or was not written there.
class ConfigurationTest : public ::testing::Test {
 protected:
  void open(const std::string& text) {
    testsupport::writeFile(dir / "kv.dat", text);
    config.GetIniFile().Open((dir / "kv.dat").string());
  }
  std::string file() { return testsupport::readFile(dir / "kv.dat"); }
  testsupport::TempDir dir;
  CConfigurationFile config;
};

TEST_F(ConfigurationTest, DecoratedSectionFirst) {
  // The decoration makes look-ups in `Setup` try `Setup_x64` first and fall back to `Setup` for
  // keys absent there: `Version` gives "2" and `Only` gives "plain".
  open("[Setup]\n.Section Decoration=_x64\nVersion=1\nOnly=plain\n[Setup_x64]\nVersion=2\n");
  EXPECT_EQ(config.GetValueOr("Setup", "Version", "none"), "2");
  EXPECT_EQ(config.GetValueOr("Setup", "Only", "none"), "plain");
  EXPECT_EQ(config.GetValueOr("Setup", "Missing", "none"), "none");
}

TEST_F(ConfigurationTest, ReferenceExpansion) {
  open(
      "[Setup]\nVersion=${Data Store:major}.5\nName=Prod ${Setup:Version}\nDeep=${a:b:Version}\n"
      "[Data Store]\nmajor=3\n[a]\nVersion=wrong\n");
  EXPECT_EQ(config.ExpandVariables("v${Setup:Version}"), "v3.5");
  EXPECT_EQ(config.GetValueOr("Setup", "Name", ""), "Prod 3.5");
  EXPECT_EQ(config.ExpandVariables("${a:b:Version}"), "wrong");  // section a, key Version
  EXPECT_EQ(config.ExpandVariables("${major}${major}"), "33");
  EXPECT_EQ(config.ExpandVariables("open ${major"), "open ${major");
}

TEST_F(ConfigurationTest, EnvironmentValuesStayInMemory) {
  open("[Data Store]\nx=1\n");
  // The environment value is read at the first expansion and kept for the run, so the second
  // `setenv` has no effect. It is never written to the file, and an unset variable expands to "".
  setenv("KV_TEST_SECRET_DIR", "/from/env", 1);
  EXPECT_EQ(config.ExpandVariables("${KV_TEST_SECRET_DIR}/sub"), "/from/env/sub");
  setenv("KV_TEST_SECRET_DIR", "/changed", 1);
  EXPECT_EQ(config.ExpandVariables("${KV_TEST_SECRET_DIR}"), "/from/env");  // cached for the run
  EXPECT_EQ(file().find("from/env"), std::string::npos);
  EXPECT_EQ(config.ExpandVariables("${KV_TEST_UNSET_VAR}"), "");
}

TEST_F(ConfigurationTest, CyclesEndWithForty) {
  // Each of the three texts reaches itself again (`a` through `b`, `self` directly, `S:k` by
  // section), and each throws `kErrConfiguration`.
  open("[Data Store]\na=${b}\nb=x${a}\nself=${self}\n[S]\nk=${S:k}\n");
  for (const char* text : {"${a}", "${self}", "${S:k}"}) {
    try {
      config.ExpandVariables(text);
      FAIL() << text;
    } catch (const CFatalException& e) {
      EXPECT_EQ(e.id, kErrConfiguration) << text;
    }
  }
}

// A failed expansion leaves no reference open and no depth counted: the names it went through expand on
// their own afterwards.
TEST_F(ConfigurationTest, AFailedExpansionLeavesNothingOpen) {
  std::string chain = "[Data Store]\n";
  // The chain `n0`..`n40` needs 40 nested expansions from `n0`, which is too deep. `n30` needs
  // only ten, and it succeeds after the failure only if the failed call left no depth counted and
  // no name marked open.
  for (int i = 0; i < 40; ++i) chain += "n" + std::to_string(i) + "=${n" + std::to_string(i + 1) + "}\n";
  open(chain + "n40=end\n");
  EXPECT_THROW(config.ExpandVariables("${n0}"), CFatalException);  // too deep
  EXPECT_EQ(config.ExpandVariables("${n30}"), "end");
}

TEST_F(ConfigurationTest, SixtyFourExpansionsAreTooMany) {
  open("[Data Store]\nv=x\n");
  std::string ok, tooMany;
  // The 63 names are not defined, so each expands to nothing: 63 expansions in one call are
  // allowed and the 64th throws.
  for (int i = 0; i < 63; ++i) ok += "${v" + std::to_string(i) + "}";
  tooMany = ok + "${v63}";
  EXPECT_NO_THROW(config.ExpandVariables(ok));
  EXPECT_THROW(config.ExpandVariables(tooMany), CFatalException);
}

TEST_F(ConfigurationTest, SetInWritesSectionOrDecoratedSection) {
  // `SetIn` writes into the decorated section where that section already holds the key (`old` goes
  // to `Setup_d`), and into the plain section otherwise (`fresh` goes to `Setup`).
  open("[Setup]\n.Section Decoration=_d\n[Setup_d]\nold=1\n[Plain]\n");
  config.SetIn("Setup", "old", "2");
  config.SetIn("Setup", "fresh", "3");
  config.SetIn("Plain", "k", "v");
  std::string v;
  EXPECT_TRUE(config.GetIniFile().GetValue("Setup_d", "old", v));
  EXPECT_EQ(v, "2");
  EXPECT_TRUE(config.GetIniFile().GetValue("Setup", "fresh", v));
  EXPECT_TRUE(config.GetIniFile().GetValue("Plain", "k", v));
  EXPECT_EQ(v, "v");
}

TEST_F(ConfigurationTest, PersistentSectionsGoThroughTheRegistry) {
  // A section marked Common Persistent stores `SetIn` values in the machine registry under
  // "Section:key", and a read prefers the registry over the file.
  open("[Shared]\n.Section Common Persistent=yes\nkey=fromfile\n");
  config.SetIn("Shared", "key", "stored");
  CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess);
  EXPECT_EQ(machine.ReadString(CConfigurationFile::kPersistentDataKey, "Shared:key"), "stored");
  machine.WriteString(CConfigurationFile::kPersistentDataKey, "Shared:key", "registry wins");
  EXPECT_EQ(config.GetValueOr("Shared", "key", ""), "registry wins");
}

TEST_F(ConfigurationTest, SecretsAreMaskedInTheLog) {
  testsupport::TempDir logDir;
  CLog* log = CLog::GetInstance();
  log->Open((logDir / "c.log").string());
  log->SetLevel(5);
  // `AdminPassword` is masked in the log because of its name, both when read and when set; the
  // caller still gets the real value.
  open("[Db]\nAdminPassword=hunter2\n");
  EXPECT_EQ(config.GetValueOr("Db", "AdminPassword", ""), "hunter2");
  config.SetIn("Db", "ApiSecret", "s3cr3t");
  log->Close();
  log->SetLevel(3);
  const std::string text = platform::text::utf16leToUtf8(testsupport::readFile(logDir / "c.log"));
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_NE(text.find("Setting Db:ApiSecret to ********"), std::string::npos);
}

// Values set as secrets (the /z overrides) stay masked wherever they are logged: the setting, the INI
// layer's lines, look-ups of the key itself, of its decorated section, and references to it.
TEST_F(ConfigurationTest, ValuesSetAsSecretsStayMaskedInEveryLine) {
  testsupport::TempDir logDir;
  CLog* log = CLog::GetInstance();
  log->Open((logDir / "s.log").string());
  log->SetLevel(5);
  open(
      "[Data Store]\nplain=visible\n[S]\n.Section Decoration=_d\nref=pre-${opt}-post\n[S_d]\nlevel=0\n"
      "[T]\nuse=${S:level}\n");
  // The fourth argument marks the value as secret: every later log line that shows it is masked,
  // including lines for references to it from other values.
  config.SetIn("Data Store", "opt", "quux42", true);
  // `level` already exists in `S_d`, so the value lands there; `T:use` reaches it through the
  // decoration.
  config.SetIn("S", "level", "zork17", true);  // lands in S_d, which already holds the key
  config.SetIn("Data Store", "other", "shown-value");
  EXPECT_EQ(config.GetValueOr("Data Store", "OPT", ""), "quux42");
  EXPECT_EQ(config.GetValueOr("S", "ref", ""), "pre-quux42-post");
  EXPECT_EQ(config.GetValueOr("T", "use", ""), "zork17");
  EXPECT_EQ(config.ExpandVariables("${opt}/${S:level}"), "quux42/zork17");
  std::string v;
  EXPECT_TRUE(config.GetIniFile().GetValue("S_d", "level", v));
  EXPECT_EQ(v, "zork17");
  log->Close();
  log->SetLevel(3);
  const std::string text = platform::text::utf16leToUtf8(testsupport::readFile(logDir / "s.log").substr(2));
  EXPECT_EQ(text.find("quux42"), std::string::npos) << text;
  EXPECT_EQ(text.find("zork17"), std::string::npos) << text;
  EXPECT_NE(text.find("Setting Data Store:opt to ********"), std::string::npos) << text;
  // The expansion line logs the masked text in place of the replaced value.
  EXPECT_NE(text.find("Replaced '${opt}' with '********'"), std::string::npos) << text;
  // Other values keep being logged as they are.
  EXPECT_NE(text.find("Setting Data Store:other to shown-value"), std::string::npos) << text;
}

// Inside a snapshot each look-up answers as it does alone (decorated section first, the registry for common
// persistent sections, references into other sections, the sentinel, the first of repeated keys); only the
// file is read once per section.
TEST_F(ConfigurationTest, SnapshotAnswersAsLookupsAlone) {
  // The decoration itself holds a reference, `${arch}`, which is set to "x64" below, so `Setup`
  // resolves to `Setup_x64`.
  open(
      "[Data Store]\nsrc=/opt/kv\n"
      "[Setup]\n.Section Decoration=_${arch}\nVersion=1\nOnly=plain\nName=Prod ${Setup:Version}\n"
      "odd=DONOTUSETHISSTRINGFORITWILLBREAKTHEWORLD\nDup=first\ndup=second\n"
      "[Setup_x64]\nVersion=2\n"
      "[Common]\n.Section Common Persistent=yes\nkey=fromfile\nother=file only\n"
      "[Manifest.zip]\n\"quoted name\"=\nreadme=${src}/Readme.TXT\nsecret=${Data Store:pass}\n");
  config.SetIn("Data Store", "arch", "x64");
  config.SetIn("Data Store", "pass", "quux42", true);
  CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess);
  machine.WriteString(CConfigurationFile::kPersistentDataKey, "Common:key", "registry wins");
  const std::vector<std::pair<std::string, std::string>> lookups = {{"Setup", "Version"},
                                                                    {"setup", "ONLY"},
                                                                    {"Setup", "Name"},
                                                                    {"Setup", "odd"},
                                                                    {"Setup", "DUP"},
                                                                    {"Setup", "Missing"},
                                                                    {"Common", "key"},
                                                                    {"Common", "other"},
                                                                    {"Manifest.zip", "readme"},
                                                                    {"Manifest.zip", "secret"},
                                                                    {"Manifest.zip", "quoted name"},
                                                                    {"Nowhere", "k"}};
  std::vector<std::string> alone;
  // Baseline without a snapshot. `Name` gives "Prod 2" through the decoration, the first of the
  // repeated `Dup`/`dup` keys wins, the unquoted "quoted name" is not found, and `Common:key`
  // comes from the registry.
  for (const auto& [section, key] : lookups) alone.push_back(config.GetValueOr(section, key, "<none>"));
  EXPECT_EQ(alone,
            (std::vector<std::string>{"2", "plain", "Prod 2", "<none>", "first", "<none>", "registry wins",
                                      "file only", "/opt/kv/Readme.TXT", "quux42", "<none>", "<none>"}));
  // A snapshot keeps sections it has read. `Entries` returns raw values with references left
  // unexpanded and keeps the quotes in keys, and the section name matches without regard to case.
  CConfigurationFile::Snapshot snapshot(config);
  EXPECT_EQ(snapshot.Entries("manifest.zip"),
            (std::vector<CIniFile::Entry>{
                {"\"quoted name\"", ""}, {"readme", "${src}/Readme.TXT"}, {"secret", "${Data Store:pass}"}}));
  // Each look-up inside the snapshot must give exactly what it gave alone.
  for (size_t i = 0; i < lookups.size(); ++i)
    EXPECT_EQ(config.GetValueOr(lookups[i].first, lookups[i].second, "<none>"), alone[i])
        << lookups[i].second;
}

// A snapshot reads each section once: a change another writer makes meanwhile shows only after it ends, a
// change made through SetIn at once.
TEST_F(ConfigurationTest, SnapshotReadsEachSectionOnce) {
  open("[S]\nk=1\nj=1\n[T]\nk=1\n");
  {
    // The first read of `S` stores that section for the snapshot's lifetime.
    CConfigurationFile::Snapshot snapshot(config);
    EXPECT_EQ(config.GetValueOr("S", "k", ""), "1");
    testsupport::writeFile(dir / "kv.dat", "[S]\nk=2\nj=2\n[T]\nk=2\n");
    // The file was rewritten, but `S` comes from what the snapshot stored, so `j` is still "1".
    EXPECT_EQ(config.GetValueOr("S", "j", ""), "1");
    // `T` was not read before the rewrite, so its first read sees the new file and gives "2".
    EXPECT_EQ(config.GetValueOr("T", "k", ""), "2");  // not read before the change
    // A write through `SetIn` makes `S` be read again, so `k` now shows the rewritten "2" and
    // `new` shows "3".
    config.SetIn("S", "new", "3");
    EXPECT_EQ(config.GetValueOr("S", "k", ""), "2");
    EXPECT_EQ(config.GetValueOr("S", "new", ""), "3");
    testsupport::writeFile(dir / "kv.dat", "[S]\nk=4\n");
    EXPECT_EQ(config.GetValueOr("S", "k", ""), "2");
  }
  // Once the snapshot has ended, look-ups read the file directly and see the last rewrite, "4".
  EXPECT_EQ(config.GetValueOr("S", "k", ""), "4");
}

TEST_F(ConfigurationTest, BuiltInVariables) {
  open("[Data Store]\n");
  // Defines built-in values in `Data Store`: the path of the configuration file, a drive that is
  // "/" here, and a non-empty `lcid`.
  config.InitBuiltInVariables();
  EXPECT_EQ(config.GetValueOr("Data Store", "configfile", ""), (dir / "kv.dat").string());
  EXPECT_EQ(config.GetValueOr("Data Store", "windrive", ""), "/");
  EXPECT_FALSE(config.GetValueOr("Data Store", "lcid", "").empty());
}

// The installer's INI file reached through a link is changed at the link's target and the link stays; a
// file in a folder where no temporary can be made (the writer, nobody, may not add to it) is refused with id
// 15, left byte for byte, and the log says which file and why.
TEST(IniFile, ALinkedFileChangesAtItsTargetAndAFileThatCannotBeReplacedIsKept) {
  testsupport::ReadableTempDir dir;
  std::filesystem::create_directory(dir / "real");
  testsupport::writeFile(dir / "real" / "setup.ini", "[a]\r\nb=c\r\n");
  // The link target is relative, so it resolves against the link's own folder.
  std::filesystem::create_symlink("real/setup.ini", dir / "setup.ini");
  {
    CIniFile ini;
    ini.Open((dir / "setup.ini").string());
    // The braces end `ini` before the checks run, so the write is complete when the link and its
    // target are examined.
    ini.SetValue("a", "b", "d");
  }
  // After the write the link is still a link, and only the target's text changed.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "setup.ini"));
  EXPECT_EQ(testsupport::readFile(dir / "real" / "setup.ini"), "[a]\r\nb=d\r\n");

  unsigned uid = 0, gid = 0;
  // Becoming nobody needs root, and nobody's ids must be found; otherwise the rest of the test is
  // skipped.
  if (::geteuid() != 0 || !testsupport::nobodyIds(&uid, &gid))
    GTEST_SKIP() << "runs as root to drop to nobody";
  const std::string file = (dir / "real" / "setup.ini").string();
  // Nobody owns the file but not its folder, so it cannot create a temporary there; it does own
  // the log folder, so it can write the log.
  ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
  std::filesystem::create_directory(dir / "logs");
  ASSERT_EQ(::chown((dir / "logs").c_str(), uid, gid), 0);
  const std::string logFile = (dir / "logs" / "setup.log").string();
  // The lambda runs in a child process, so the lost privileges do not carry into the test process;
  // the string it returns becomes `result`.
  const std::string result = testsupport::textOfChild([&]() -> std::string {
    // Supplementary groups and the group id must be changed before `setuid`; once the uid is no
    // longer root these calls would fail.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      return "cannot become nobody";
    CLog* log = CLog::GetInstance();
    log->Open(logFile);
    CIniFile ini;
    ini.Open(file);
    std::string wrong;
    // Each expectation that fails adds its reason to `wrong`, so an empty result means the
    // refusal, its id, its error, its file and the log line all matched.
    try {
      ini.SetValue("a", "b", "e");
      wrong += "the write went through; ";
    } catch (const CFatalException& e) {
      if (e.id != kErrWrite || e.lastError != 5 || e.payloadOne != file)
        wrong += "id " + std::to_string(e.id) + ", error " + std::to_string(e.lastError) + ", " +
                 e.payloadOne + "; ";
    }
    log->Close();
    const std::string text = platform::text::utf16leToUtf8(testsupport::readFile(logFile).substr(2));
    if (text.find(file + " is left as it was: Cannot create a file in " + (dir / "real").string()) ==
        std::string::npos)
      wrong += "the log does not say why: " + text;
    return wrong;
  });
  EXPECT_EQ(result, "");
  // The refused write left the file as the first part of the test wrote it.
  EXPECT_EQ(testsupport::readFile(file), "[a]\r\nb=d\r\n");
}

// A persistent section's values go through the machine's store, which every user may read: a value under a
// secret's name, and one that is or holds a secret of the run, go where only their writer may read them, and
// read back whole; other values stay where every user may read them, a plain value given where passwords
// arrive (/z) too, which a later run that reads it back masks where it stands bounded.
TEST_F(ConfigurationTest, PersistentSecretsAreStoredPrivately) {
  // Registered without a reach, a value is masked everywhere; `kBounded` masks it only where it
  // stands bounded.
  RegisterSecretValue("Hunter2Pw");
  RegisterSecretValue("Given4Secret");                        // /z under a secret's name, or a stray pair
  RegisterSecretValue("Given4Plain", SecretReach::kBounded);  // /z under a plain key
  open("[Shared]\n.Section Common Persistent=yes\n.Section Decoration=_d\n");
  config.SetIn("Shared", "given", "Given4Secret", true);
  config.SetIn("Shared", "plain", "Given4Plain", true);
  config.SetIn("Shared", "AdminPassword", "N4medSecret");
  // The value holds a registered secret inside it, so it is stored privately even though its key
  // is plain.
  config.SetIn("Shared", "args", "-pHunter2Pw");
  config.SetIn("Shared", "colour", "OpenBlue7");
  ClearSecretValuesForTesting();
  CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead);
  const std::vector<std::pair<std::string, bool>> values = {{"Given4Secret", true},
                                                            {"Given4Plain", false},
                                                            {"N4medSecret", true},
                                                            {"-pHunter2Pw", true},
                                                            {"OpenBlue7", false}};
  const char* keys[] = {"given", "plain", "AdminPassword", "args", "colour"};
  for (size_t i = 0; i < values.size(); ++i) {
    // Each value set in the decorated persistent section is read back whole, under both the plain
    // and the decorated section name.
    for (const std::string section : {"Shared", "Shared_d"}) {
      EXPECT_EQ(machine.ReadString(CConfigurationFile::kPersistentDataKey, section + ":" + keys[i]),
                values[i].first);
    }
  }
  size_t readable = 0;
  std::string shared;
  // Joins the bytes of every registry file that group or others may read; a secret must be absent
  // from that text, and a plain value must be in it.
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::getenv("PLATFORM_REGISTRY_ROOT"))) {
    if (!entry.is_regular_file() || (entry.status().permissions() & (std::filesystem::perms::group_read |
                                                                     std::filesystem::perms::others_read)) ==
                                        std::filesystem::perms::none)
      continue;
    ++readable;
    shared += testsupport::readFile(entry.path());
  }
  EXPECT_GT(readable, 0u) << "the machine hive itself is readable by all";
  // `hiveText` gives the form a value takes inside a hive file, so the search finds it in the raw
  // bytes.
  for (const auto& [value, secret] : values)
    EXPECT_EQ(shared.find(testsupport::hiveText(value)) == std::string::npos, secret) << value << " in:\n"
                                                                                      << shared;
  // The registered secret must not appear even as part of a larger stored value.
  EXPECT_EQ(shared.find(testsupport::hiveText("Hunter2Pw")), std::string::npos) << shared;
  ClearSecretValuesForTesting();  // the private values read back are secrets of this process now
  // Read back by a later run, the plain /z value is masked where it stands bounded, as it was; a plain value
  // set by the configuration itself is not.
  EXPECT_EQ(config.GetValueOr("Shared", "plain", ""), "Given4Plain");
  EXPECT_EQ(config.GetValueOr("Shared", "colour", ""), "OpenBlue7");
  // When it is read back, the plain /z value is masked where it stands as a separate word; the
  // value set by the configuration itself is shown.
  EXPECT_EQ(MaskSecretValues("-u Given4Plain OpenBlue7"), "-u " + std::string(kMaskedValue) + " OpenBlue7");
  // Clears the secrets this test registered, so that tests run later do not mask them.
  ClearSecretValuesForTesting();
}

}  // namespace
