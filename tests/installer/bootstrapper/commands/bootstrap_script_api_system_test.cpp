// The script functions for the registry, products, features, stored settings, rights, locale, installer
// values, paths, named events and ports, called from Lua in process against a seeded registry store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <lua.hpp>
#include <memory>
#include <string>
#include <vector>

#include "installer/bootstrapper/commands/bootstrap_cmd.h"
#include "installer/bootstrapper/commands/package_manager_factory.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/system/registry_key.h"
#include "installer/bootstrapper/foundation/system/registry_names.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "installer/bootstrapper/script/script_lock.h"
#include "platform/system/folders.h"
#include "platform/system/machine.h"
#include "platform/system/named_event.h"
#include "platform/system/run_once.h"
#include "platform/text/text.h"
#include "tests/support/hive_text.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

const char kProducts[] = "Software\\Korvane, Inc.\\Installer";

class CountingRestart : public platform::system::SystemRestart {
 public:
  bool restart() override {
    ++calls;
    return true;
  }
  int calls = 0;
};

struct Case {
  const char* code;
  const char* expected;
};

// One bootstrap command with its script functions registered, a folder package holding the port-test
// library, a private temporary folder and its own log.
class SystemFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      prepare();
    } catch (const CFatalException& e) {
      FAIL() << "set-up failed with id " << e.id << " " << e.payloadOne << " " << e.payloadTwo;
    }
  }

  void prepare() {
    ClearSecretValuesForTesting();
    fs::create_directories(dir / "pkg");
    fs::create_directories(dir / "tmp");
    fs::copy_file(env("PORT_LIBRARY"), dir / "pkg" / "KVINSTUTIL.DLL");
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    CLog::GetInstance()->Open((dir / "test.log").string());
    CLog::GetInstance()->SetLevel(kLogInfo);
    commandLine({});
    CAppState* app = CAppState::GetInstance();
    app->silent = false;
    app->noSilentReboot = false;
    app->deleteInstallerOnExit = false;
    app->packageManager = CreatePackageManager();
    CPackageManager* manager = RunPackageManager();
    manager->AddPackage((dir / "pkg").string());
    fs::create_directories(dir / "out");
    manager->AdoptOutputDirectory((dir / "out").string());
    command = std::make_unique<CBootstrapCmd>();
    command->RegisterLuaFunctions(command->GetEnvironment());
    lua_State* state = command->GetEnvironment().GetState();
    lua_pushlightuserdata(state, command.get());
    lua_setfield(state, LUA_REGISTRYINDEX, "CBootstrapCmd");
    machine().DeleteKeyTree(kProducts);
    machine().DeleteKeyTree(kRebootKey);
    machine().DeleteKeyTree("Software\\Policies");
    user().DeleteKeyTree("Software\\Policies");
    user().DeleteValue("Control Panel\\Desktop", "PreferredUILanguages");
    user().DeleteKeyTree(kInstallerKey);
  }

  void TearDown() override {
    platform::system::setAdministratorCheckForTesting(nullptr);
    platform::system::setSystemRestartForTesting(nullptr);
    command.reset();
    CAppState* app = CAppState::GetInstance();
    delete app->packageManager.exchange(nullptr);
    delete app->commandLine.exchange(nullptr);
    CLog::GetInstance()->Close();
    ::unsetenv("TMPDIR");
  }

  static CRegistryKey machine() {
    return CRegistryKey(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess);
  }
  static CRegistryKey user() { return CRegistryKey(CRegistryKey::kCurrentUser, CRegistryKey::kKeyAllAccess); }

  void commandLine(std::vector<std::string> args) {
    args.insert(args.begin(), "bootstrapper");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    delete CAppState::GetInstance()->commandLine.exchange(new CCommandLine(int(argv.size()), argv.data()));
  }

  // Runs the chunk; the result is the text of the global `r` (A() of wide text, tostring of anything
  // else), or "error <id> <payload one>".
  std::string lua(const std::string& code) {
    lua_State* state = command->GetEnvironment().GetState();
    CScriptStateLock hold;
    lua_pushnil(state);
    lua_setglobal(state, "r");
    try {
      command->GetEnvironment().ExecuteString(code);
    } catch (const CFatalException& e) {
      return "error " + std::to_string(e.id) + " " + e.payloadOne;
    }
    command->GetEnvironment().ExecuteString(
        "if type(r) == 'userdata' then r = A(r) else r = tostring(r) end");
    lua_getglobal(state, "r");
    const std::string text = lua_tostring(state, -1) ? lua_tostring(state, -1) : "";
    lua_pop(state, 1);
    return text;
  }

  void expectCases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(lua(c.code), c.expected) << c.code;
  }

  std::string logText() const {
    return platform::text::utf16leToUtf8(testsupport::readFile(dir / "test.log"));
  }

  testsupport::TempDir dir;
  std::unique_ptr<CBootstrapCmd> command;
};

TEST_F(SystemFunctions, ArgumentRules) {
  for (const Case& c : std::initializer_list<Case>{
           {"r = ExpandPath()", "error 2 incorrect number of parameters"},
           {"r = ExpandPath({})", "error 2 the first parameter should be a string"},
           {"r = SanitizePath('a', 'b')", "error 2 incorrect number of parameters"},
           {"WaitOnNamedEvent('x')", "error 2 incorrect number of parameters"},
           {"WaitOnNamedEvent({}, 1)", "error 2 the first parameter should be a string"},
           {"WaitOnNamedEvent('x', 'soon')", "error 2 the second parameter should be an integer"},
           {"r = IsPortInUse()", "error 2 incorrect number of parameters"},
           {"r = IsPortInUse('abc')", "error 2 the first parameter should be a number"},
           {"GetFeatureInfo('P')", "error 2 incorrect number of parameters"},
           {"GetFeatureInfo({}, {})", "error 2 the first parameter should be a string"},
           {"PersistFeatureInfo('P', 'x')", "error 2 the second parameter should be a table"},
           {"PersistFeatureInfo('P', {a = 1})", "error 49 Invalid Table"},
           {"r = GetStoredSetting('P')", "error 2 incorrect number of parameters"},
           {"r = GetStoredSetting('P', true)", "error 2 the second parameter should be a string"},
           {"GetAllStoredSettings()", "error 2 incorrect number of parameters"},
           {"RemoveAllStoredSettings(false)", "error 2 the first parameter should be a string"},
           {"PersistSettings('P')", "error 2 incorrect number of parameters"},
           // A product name is one key below the installer key, never the key itself or another.
           {"RemoveAllStoredSettings('')", "error 2 the product name must not be empty or hold a backslash"},
           {"PersistSettings('a\\\\b', 'x')",
            "error 2 the product name must not be empty or hold a backslash"},
           {"r = GetStoredSetting('', 'x')",
            "error 2 the product name must not be empty or hold a backslash"},
       }) {
    EXPECT_EQ(lua(c.code), c.expected) << c.code;
  }
  // The refused empty name left every product's data alone.
  machine().WriteString(std::string(kProducts) + "\\Keep", "v", "1");
  EXPECT_EQ(lua("RemoveAllStoredSettings('')").substr(0, 7), "error 2");
  EXPECT_TRUE(machine().ValueExists(std::string(kProducts) + "\\Keep", "v"));
}

TEST_F(SystemFunctions, ReadRegistryAndPaths) {
  machine().WriteString("Software\\Test", "Name", "machine value");
  user().WriteString("Software\\Test", "Name", "user value");
  expectCases({
      {"r = ReadRegistry('hklm', 'Software\\\\Test', 'Name')", "machine value"},
      {"r = ReadRegistry('HKCU', 'Software\\\\Test', 'name')", "user value"},
      {"r = ReadRegistry('HKU', 'Software\\\\Test', 'Name')", "nil"},
      {"r = ReadRegistry('HKLM', 'Software\\\\Test', 'Missing')", "nil"},
      {"r = ReadRegistry('HKLM', '', 'Name')", "nil"},
      {"r = SanitizePath('a\\\\\\\\b')", "a\\b"},
      {"r = SanitizePath('a\\\\\\\\\\\\b')", "a\\\\b"},
      {"r = SanitizePath('a\\\\\\\\\\\\\\\\b')", "a\\\\b"},
      {"r = SanitizePath('\\\\\\\\server\\\\\\\\share')", "\\\\server\\share"},
      {"r = SanitizePath('\\\\x')", "\\\\x"},
      {"r = SanitizePath('c:\\\\dir')", "c:\\dir"},
      {"r = SanitizePath('')", ""},
      {"r = ExpandPath('%COMMON_APPDATA%/Korvane')", "/var/lib/Korvane"},
  });
  const std::string log = logText();
  EXPECT_NE(log.find("CBootstrapCmd::LuaReadRegistry: 'HKU' is an unsupported registry hive"),
            std::string::npos);
  EXPECT_NE(log.find("CBootstrapCmd::LuaReadRegistry: registry value 'HKLM\\\\Software\\\\Test:Missing' does "
                     "not exist."),
            std::string::npos);
  EXPECT_NE(log.find("CBootstrapCmd::LuaReadRegistryOne of the lua arguments is empty!"), std::string::npos);
}

TEST_F(SystemFunctions, ProductsFeaturesAndStoredSettings) {
  const std::string alpha = std::string(kProducts) + "\\Alpha";
  machine().WriteString(alpha, "conn", "host=db;user=me");
  machine().WriteString(alpha, "plain", "x");
  machine().WriteString(alpha + "\\Features", "Two", "1;a;b");
  machine().WriteString(alpha + "\\Features", "Eq", "1;/opt/x=y");
  machine().WriteString(alpha + "\\Features", "Unnamed", "1;/never");
  machine().WriteString(std::string(kProducts) + "\\Beta, Inc", "v", "1");
  expectCases({
      {"local t = GetInstalledProducts() r = A(t['Alpha']) .. '|' .. A(t['Beta, Inc'])", "Alpha|Beta, Inc"},
      // A value holding "=" comes back whole, read singly and all at once.
      {"r = GetStoredSetting('Alpha', 'conn')", "host=db;user=me"},
      {"r = GetStoredSetting('Alpha', 'missing')", ""},
      {"r = GetStoredSetting('Nobody', 'conn')", ""},
      {"GetAllStoredSettings('Alpha') r = GetSettingA('conn') .. '|' .. GetSettingA('plain')",
       "host=db;user=me|x"},
      // Two semicolons: the folder is what follows the last; "=" in a folder stays.
      {"local f = {Two = {}, Eq = {}, Other = {sInstallDir = 'kept'}} GetFeatureInfo('Alpha', f)"
       " r = tostring(f.Two.bSelected) .. '|' .. A(f.Two.sInstallDir) .. '|' .. A(f.Eq.sInstallDir)"
       " .. '|' .. f.Other.sInstallDir .. '|' .. tostring(f.Unnamed)",
       "true|b|/opt/x=y|kept|nil"},
      {"GetFeatureInfo('Alpha', {}) r = 'ok'", "ok"},
      {"GetFeatureInfo('Alpha', {Two = 5})", "error 49 Invalid Table"},
      // Round trip; a feature without a folder is stored as "1;" or "0;".
      {"PersistFeatureInfo('Gamma', {A = {bSelected = true, sInstallDir = _T('/opt/a')}, B = {bSelected = "
       "false},"
       " C = {}}) local f = {A = {}, B = {}, C = {}} GetFeatureInfo('Gamma', f)"
       " r = tostring(f.A.bSelected) .. A(f.A.sInstallDir) .. tostring(f.B.bSelected) .. A(f.B.sInstallDir)"
       " .. tostring(f.C.bSelected)",
       "true/opt/afalsefalse"},
      // A setting the table does not hold is stored empty, and is held empty from then on.
      {"SaveSetting('colour', 'red') PersistSettings('Gamma', 'colour', 'nosuch')"
       " r = A(GetStoredSetting('Gamma', 'nosuch')) .. '|' .. tostring(HasSetting('nosuch')) .. '|' .."
       " A(GetStoredSetting('Gamma', 'colour'))",
       "|true|red"},
      {"RemoveAllStoredSettings('Nobody') r = 'ok'", "ok"},
  });
  const std::string gamma = std::string(kProducts) + "\\Gamma";
  EXPECT_EQ(machine().ReadString(gamma + "\\Features", "B"), "0;");
  EXPECT_EQ(machine().ReadString(gamma + "\\Features", "A"), "1;/opt/a");
  EXPECT_EQ(lua("RemoveAllStoredSettings('Gamma') r = 'ok'"), "ok");
  EXPECT_FALSE(machine().KeyExists(gamma)) << "the product's key goes with its Features";
  EXPECT_TRUE(machine().KeyExists(alpha)) << "other products stay";
  const std::string log = logText();
  EXPECT_NE(log.find("*** Executing CBootstrapCmd::LuaGetFeatureInfo"), std::string::npos);
  EXPECT_NE(log.find("  Restore Feature[Two][1;a;b]"), std::string::npos);
  EXPECT_NE(log.find("  Persist Feature[B][0;]"), std::string::npos);
}

TEST_F(SystemFunctions, MsiCommandLineValues) {
  EXPECT_EQ(lua("SaveMsiCommandLineValues() r = tostring(HasSetting('A'))"), "false") << "no /v: nothing";
  commandLine({"/v", "A=1,B=,K=1=2,==Q=5"});
  EXPECT_EQ(
      lua("SaveMsiCommandLineValues() r = GetSettingA('A') .. '|' .. GetSettingA('B', 'unset') .. '|' .."
          " GetSettingA('K') .. '|' .. GetSettingA('Q') .. '|' .. tostring(HasSetting('B'))"),
      "1||1|5|true");
  EXPECT_NE(logText().find("the value for 'K' holds more than one"), std::string::npos);
  // Pairs given as values of their own are read one by one, not run together.
  commandLine({"/v", "C=3", "D=4,E=5", "F=a b"});
  EXPECT_EQ(lua("SaveMsiCommandLineValues() r = GetSettingA('C') .. '|' .. GetSettingA('D') .. '|' .."
                " GetSettingA('E') .. '|' .. GetSettingA('F')"),
            "3|4|5|a b");
}

// Passwords and keys arrive through /z, /v and a product's stored settings under any key name: however the
// script moves them about, none of their values reaches the log, while their keys and the run's other
// values still do.
TEST_F(SystemFunctions, SecretValuesNeverReachTheLog) {
  struct Secret {
    const char* source;  // "/z", "/v" or "stored"
    const char* key;
    const char* value;
  };
  const Secret secrets[] = {
      {"/z", "dbpass", "S3cretDb1"},
      {"/z", "apikey", "K3yApi22"},
      {"/z", "pin", "7Qx"},
      {"/z", "colour", "Crimson77"},
      {"/z", "Db:Password", "Hunt3r2x"},
      {"/v", "LICENSEKEY", "L1cense99"},
      {"/v", "INSTALLDIR", "OptD1rV4l"},
      {"/v", "ADMINPASSWORD", "Pw0rdMsi"},
      {"stored", "Region", "Z0ne42x"},
      {"stored", "ServicePwd", "St0red1pw"},
  };
  std::vector<std::string> args = {"/z"};
  std::vector<std::string> msi = {"/v"};
  std::string keys;
  for (const Secret& s : secrets) {
    const std::string item = std::string(s.key) + "=" + s.value;
    if (std::string(s.source) == "/z") args.push_back(item);
    if (std::string(s.source) == "/v") msi.push_back(item);
    if (std::string(s.source) == "stored")
      machine().WriteString(std::string(kProducts) + "\\Prod", s.key, s.value, true);
    keys += std::string(keys.empty() ? "" : ", ") + "'" + s.key + "'";
  }
  // What the store keeps readable by every user is no secret: it shows as it is.
  machine().WriteString(std::string(kProducts) + "\\Prod", "Theme", "Op3nTheme");
  args.insert(args.end(), msi.begin(), msi.end());
  commandLine(args);
  command->RegisterLuaFunctions(command->GetEnvironment());
  EXPECT_EQ(lua("SaveMsiCommandLineValues() GetAllStoredSettings('Prod')\n"
                "for _, k in ipairs({" +
                keys +
                "}) do SaveSetting(k, GetSettingA(k)) end\n"
                "PersistSettings('Prod', 'colour', 'LICENSEKEY', 'Region', 'dbpass')\n"
                "r = GetSettingA('colour') .. GetSettingA('LICENSEKEY') .. GetSettingA('Region')"),
            "Crimson77L1cense99Z0ne42x")
      << "the values themselves are untouched";
  // Copied to keys of no secret's name, joined into other text, logged, returned and raised in an error.
  EXPECT_EQ(lua("SaveSetting('copy', GetSettingA('dbpass'))\n"
                "SaveSetting('joined', 'user=me;pw=' .. GetSettingA('apikey') .. ';')\n"
                "SaveSetting('short', GetSettingA('pin'))\n"
                "Log('connecting with ' .. GetSettingA('colour'))\n"
                "Warning(GetSettingA('pin'))\n"
                "r = A(GetStoredSetting('Prod', 'ServicePwd')) .. GetSettingA('copy')"),
            "St0red1pw" + std::string("S3cretDb1"));
  EXPECT_EQ(lua("Error('login refused for ' .. GetSettingA('Db:Password'))"),
            "error 49 login refused for Hunt3r2x")
      << "the error keeps its text; only what is shown masks it";
  EXPECT_EQ(lua("Error(GetSettingA('pin'))"), "error 49 7Qx");
  command->DumpSettings();
  const std::string log = logText();
  for (const Secret& s : secrets) {
    EXPECT_EQ(log.find(s.value), std::string::npos) << s.source << " " << s.key;
    EXPECT_NE(log.find(std::string(s.key) + " = ********"), std::string::npos) << s.key << " in the dump";
  }
  for (const char* line :
       {"copy = ********", "joined = user=me;pw=********;", "short = ********",
        "CBootstrapCmd::LuaLog: connecting with ********", "CBootstrapCmd::LuaWarning: ********",
        "CBootstrapCmd::LuaError: Error Message: login refused for ********",
        "CBootstrapCmd::LuaError: Error Message: ********"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("force_silent = 0"), std::string::npos) << "the run's own values stay readable";
  EXPECT_NE(log.find("Theme = Op3nTheme"), std::string::npos) << "a value every user may read is no secret";

  // Persisted, they read back intact, and no file that another user may read holds a secret; the plain /z
  // value is no secret there (masked where it stands bounded, it is stored readable).
  EXPECT_EQ(lua("r = A(GetStoredSetting('Prod', 'colour')) .. A(GetStoredSetting('Prod', 'LICENSEKEY')) .."
                " A(GetStoredSetting('Prod', 'Region')) .. A(GetStoredSetting('Prod', 'dbpass'))"),
            "Crimson77L1cense99Z0ne42xS3cretDb1");
  size_t readable = 0, plainShared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(env("PLATFORM_REGISTRY_ROOT"))) {
    if (!entry.is_regular_file() ||
        (entry.status().permissions() & (fs::perms::group_read | fs::perms::others_read)) == fs::perms::none)
      continue;
    ++readable;
    const std::string content = testsupport::readFile(entry.path());
    for (const char* value : {"L1cense99", "Z0ne42x", "S3cretDb1"}) {
      EXPECT_EQ(content.find(testsupport::hiveText(value)), std::string::npos)
          << value << " in " << entry.path();
      EXPECT_EQ(content.find(value), std::string::npos) << value << " in " << entry.path();
    }
    if (content.find(testsupport::hiveText("Crimson77")) != std::string::npos) ++plainShared;
  }
  EXPECT_GT(readable, 0u) << "the machine hive itself is readable by all";
  EXPECT_EQ(plainShared, 1u) << "the plain value is in the hive every user may read";
}

// A value the machine store keeps private is a secret wherever a script reads it, ReadRegistry included.
TEST_F(SystemFunctions, PrivateStoredValuesAreSecretsWhereverRead) {
  const std::string key = std::string(kProducts) + "\\Prod";
  machine().WriteString(key, "pw", "Pr1vateVal", true);
  machine().WriteString(key, "plain", "Op3nValue");
  EXPECT_EQ(lua("r = A(ReadRegistry('HKLM', 'Software\\\\Korvane, Inc.\\\\Installer\\\\Prod', 'pw'))"
                " .. A(ReadRegistry('HKLM', 'Software\\\\Korvane, Inc.\\\\Installer\\\\Prod', 'plain'))"
                " Log(r:sub(1, 10) .. ':' .. r:sub(11))"),
            "Pr1vateValOp3nValue");
  const std::string log = logText();
  EXPECT_EQ(log.find("Pr1vateVal"), std::string::npos);
  EXPECT_NE(log.find("CBootstrapCmd::LuaLog: ********:Op3nValue"), std::string::npos) << log;
}

// Only a true 0 takes the id-0 ending (a success without rollback); an id that would truncate to 0 or lie
// outside the ids is logged and ends the run as id 1.
TEST_F(SystemFunctions, AssertIdsThatAreNoWholeNumberEndAsOne) {
  expectCases({
      {"Assert(false, 0)", "error 0 "},
      {"Assert(false, -0.0)", "error 0 "},
      {"Assert(false, '0')", "error 0 "},
      {"Assert(false, 0.5)", "error 1 "},
      {"Assert(false, -0.5)", "error 1 "},
      {"Assert(false, 4294967296)", "error 1 "},
      {"Assert(false, 0/0)", "error 1 "},
      {"Assert(false, 1/0)", "error 1 "},
      {"Assert(false, 2147483648)", "error 1 "},
      {"Assert(false, '1e-9')", "error 1 "},
      {"Assert(false, 30.0)", "error 30 "},
      {"Assert(false, 3000)", "error 3000 "},
      {"Assert(false, -2147483648)", "error -2147483648 "},
  });
  const std::string log = logText();
  for (const char* shown : {"0.5", "-0.5", "4294967296", "inf"}) {
    EXPECT_NE(log.find(std::string("CBootstrapCmd::LuaAssert: error id ") + shown +
                       " is not a whole number in range; the run ends with id 1"),
              std::string::npos)
        << shown;
  }
}

// StartReboot checks the saved line as the resumed start will: too long, holding a line break, or with an
// argument the start refuses, it fails the run before anything is saved or restarted.
TEST_F(SystemFunctions, ResumeLineCheckedWhenWritten) {
  const std::string head = "\"" + platform::system::programPath() + "\" /z cert=";
  const std::string entry = platform::system::runOnceEntryPath(kRunOnceEntryName);
  struct Case {
    std::string value;
    const char* result;
    std::string extra = {};  // StartReboot's
  } cases[] = {
      {std::string(32767 - head.size(), 'c'), "error 0 "},
      {std::string(32768 - head.size(), 'c'),
       "error 2 the resume command line is 32768 characters long; at most 32767 fit"},
      {"-----BEGIN\nMIIB\n-----END", "error 2 the resume command line holds a control character"},
      {"c", "error 2 the resume command line would be refused: 'stray': /s takes no value", "/s stray"},
      {"c", "error 2 the resume command line would be refused: '/L': needs a value", "/L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.size());
    fs::create_directories(dir / "out");
    user().DeleteValue(kInstallerKey, kResumeValue);
    platform::system::removeRunOnceEntry(kRunOnceEntryName);
    commandLine({"/z", "cert=" + c.value});
    EXPECT_EQ(lua("StartReboot(true, false, '" + c.extra + "')"), c.result);
    const bool saved = std::string(c.result) == "error 0 ";
    EXPECT_EQ(user().ValueExists(kInstallerKey, kResumeValue), saved);
    EXPECT_EQ(fs::exists(entry), saved);
    if (saved) {
      EXPECT_EQ(user().ReadString(kInstallerKey, kResumeValue), head + c.value);
    }
  }
  // Characters count as Windows counts them: 32,767 UTF-16 units are more bytes than that.
  std::string wide;
  for (size_t i = head.size(); i < 32767; ++i) wide += "\xC3\xA9";
  commandLine({"/z", "cert=" + wide});
  EXPECT_EQ(lua("StartReboot(true, false)"), "error 0 ");
  platform::system::removeRunOnceEntry(kRunOnceEntryName);
}

// A run resumed from a line an earlier build saved (a repeated option, which its start read as saved) may
// ask for a reboot again: what its own line held is saved on as it was read, and only what the script's
// extra text adds is checked.
TEST_F(SystemFunctions, ResumedRunWithALineAnEarlierBuildSavedRebootsAgain) {
  const std::string program = "\"" + platform::system::programPath() + "\" ";
  struct Case {
    const char* extra;
    const char* result;
    const char* saved;  // after the program, or null when nothing is saved
  } cases[] = {
      {"/z phase=2", "error 0 ", "/s /log a.log /log b.log /z phase=2"},
      {"/log c.log", "error 0 ", "/s /log c.log"},
      {"/s stray", "error 2 the resume command line would be refused: 'stray': /s takes no value", nullptr},
      {"/d /d /z k=1 /z k=2", "error 0 ", "/s /log a.log /log b.log /d /d /z k=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    fs::create_directories(dir / "out");
    user().DeleteValue(kInstallerKey, kResumeValue);
    platform::system::removeRunOnceEntry(kRunOnceEntryName);
    commandLine({"/s", "/log", "a.log", "/log", "b.log"});
    EXPECT_EQ(lua("StartReboot(true, false, '" + std::string(c.extra) + "')"), c.result);
    EXPECT_EQ(user().ValueExists(kInstallerKey, kResumeValue), c.saved != nullptr);
    if (c.saved && user().ValueExists(kInstallerKey, kResumeValue)) {
      EXPECT_EQ(user().ReadString(kInstallerKey, kResumeValue), program + c.saved);
    }
  }
  platform::system::removeRunOnceEntry(kRunOnceEntryName);
}

// /z takes its pairs as values of their own, so a value may hold commas; one value holding several pairs
// keeps its text after the last "=" under the first key, as the command line has always read it, and the
// log says so by naming the key.
TEST_F(SystemFunctions, VarItemsAsWrittenOnTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> settings;  // "-" for a key that is not stored
    const char* warnedKey;
  };
  const Case cases[] = {
      {{"/z", "a=1", "b=2"}, {{"a", "1"}, {"b", "2"}}, nullptr},
      {{"/z", "list=x,y"}, {{"list", "x,y"}}, nullptr},
      {{"/z", "dir=/opt/my app", "\"q\"=\"v w\""}, {{"dir", "/opt/my app"}, {"q", "v w"}}, nullptr},
      {{"/z", "a=1,b=2"}, {{"a", "2"}, {"b", "-"}}, "a"},
      {{"/z", "src=/opt/x,Paths:bin=a.bin"}, {{"src", "a.bin"}, {"Paths:bin", "-"}}, "src"},
      {{"/z", "=v", "k=", "flag"}, {{"", "-"}, {"k", "-"}, {"flag", "flag"}}, nullptr},
      {{"/var", "x=1", "/s"}, {{"x", "1"}}, nullptr},
  };
  for (const Case& c : cases) {
    lua("gSettingsDB = {}");
    commandLine(c.args);
    const size_t logged = logText().size();
    command->RegisterLuaFunctions(command->GetEnvironment());
    for (const auto& [key, value] : c.settings) {
      EXPECT_EQ(lua("r = HasSetting('" + key + "') and GetSettingA('" + key + "') or '-'"), value)
          << c.args[1] << " key " << key;
    }
    const std::string warning = "holds more than one \"=\"";
    const std::string log = logText().substr(logged);
    if (c.warnedKey) {
      EXPECT_NE(log.find("the value for '" + std::string(c.warnedKey) + "' " + warning), std::string::npos)
          << c.args[1] << log;
    } else {
      EXPECT_EQ(log.find(warning), std::string::npos) << c.args[1];
    }
  }
}

TEST_F(SystemFunctions, RebootCheckAndFlag) {
  const fs::path marker = dir / "tmp" / "kvreboot.tmp";
  EXPECT_EQ(lua("r = RebootCheck()"), "false") << "neither";
  testsupport::writeFile(marker, "");
  const size_t logged = logText().size();
  EXPECT_EQ(lua("r = RebootCheck()"), "true") << "file only";
  EXPECT_EQ(logText().find("CBootstrapCmd::LuaRebootCheck: Registry", logged), std::string::npos)
      << "with the file, the registry is not consulted";
  unsigned uid = 0, gid = 0;
  if (::geteuid() == 0 && testsupport::nobodyIds(&uid, &gid)) {
    ASSERT_EQ(::chown(marker.c_str(), uid, gid), 0);
    EXPECT_EQ(lua("r = RebootCheck()"), "false") << "another user's file";
  }
  fs::remove(marker);
  EXPECT_EQ(lua("SetRebootFlag() r = RebootCheck()"), "true") << "flag only";
  EXPECT_EQ(machine().ReadString(kRebootKey, kRebootValue), "1");
  EXPECT_NE(
      logText().find(
          "CBootstrapCmd::LuaRebootCheck: Registry [HKLM Software\\\\Korvane, Inc.\\\\NeedReboot][KBoot]=1"),
      std::string::npos);
}

TEST_F(SystemFunctions, AdministratorRights) {
  const char* policy = "Software\\Policies\\Microsoft\\Windows\\Installer";
  if (::geteuid() == 0) {
    EXPECT_EQ(lua("VerifyUserIsAdmin() r = 'ok'"), "ok") << "root";
  }
  platform::system::setAdministratorCheckForTesting([] { return false; });
  EXPECT_EQ(lua("VerifyUserIsAdmin()").substr(0, 8), "error 30");
  user().WriteDword(policy, "AlwaysInstallElevated", 1);
  EXPECT_EQ(lua("VerifyUserIsAdmin()").substr(0, 8), "error 30") << "a user's own policy grants nothing";
  machine().WriteDword(policy, "AlwaysInstallElevated", 0);
  EXPECT_EQ(lua("VerifyUserIsAdmin()").substr(0, 8), "error 30");
  machine().WriteDword(policy, "AlwaysInstallElevated", 1);
  // The machine's policy counts from a store only root can write, as it is when root keeps it.
  EXPECT_EQ(lua("VerifyUserIsAdmin() r = 'ok'"), ::geteuid() == 0 ? "ok" : "error 30 ");
}

TEST_F(SystemFunctions, InitializeLocale) {
  struct LocaleCase {
    const char* lang;       // LANG of the user
    const char* preferred;  // HKCU PreferredUILanguages, "" for none
    std::vector<std::string> args;
    const char* call;
    const char* expected;  // locale|langid|language
  } cases[] = {
      {"C.UTF-8", "ja-JP", {}, "InitializeLocale(1033, 1041)", "1041|1041|JPN"},
      {"C.UTF-8", "", {"/L", "German"}, "InitializeLocale(1031)", "1031|1031|DEU"},
      {"C.UTF-8", "", {"/L", " \"1031\" "}, "InitializeLocale(1033, '1031')", "1031|1031|DEU"},
      {"C.UTF-8", "", {"/L", "2057"}, "InitializeLocale(1033)", "1033|1033|ENU"},
      {"zh_TW.UTF-8", "", {}, "InitializeLocale(2052, 1028)", "1033|1033|ENU"},
      {"de_DE.UTF-8", "", {}, "InitializeLocale('x', {}, 1033, 1031)", "1031|1031|DEU"},
  };
  for (const LocaleCase& c : cases) {
    ::setenv("LANG", c.lang, 1);
    user().DeleteValue("Control Panel\\Desktop", "PreferredUILanguages");
    if (*c.preferred) user().WriteString("Control Panel\\Desktop", "PreferredUILanguages", c.preferred);
    commandLine(c.args);
    EXPECT_EQ(lua(std::string(c.call) + " r = GetSettingA('locale') .. '|' .. GetSettingA('langid') .. '|' .."
                                        " GetSettingA('language')"),
              c.expected)
        << c.call << " " << c.lang;
    EXPECT_EQ(std::to_string(CAppState::GetInstance()->localeId.load()),
              std::string(c.expected).substr(0, 4));
  }
  ::setenv("LANG", "C.UTF-8", 1);
  const std::string log = logText();
  EXPECT_NE(log.find("CBootstrapCmd::LuaInitializeLocale: Locale selected: German, 1031"), std::string::npos);
  EXPECT_NE(
      log.find("CBootstrapCmd::LuaInitializeLocale: 1028 is not a suppported locale, defaulting to 1033"),
      std::string::npos);
  EXPECT_NE(log.find("CBootstrapCmd::LuaInitializeLocale: requestedLocale set as 1041 (Japanese)"),
            std::string::npos);
  CAppState::GetInstance()->localeId = 1033;
  CAppState::GetInstance()->languageId = 1033;
}

TEST_F(SystemFunctions, NamedEvents) {
  auto elapsed = [this](const std::string& code) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lua(code + " r = 'ok'"), "ok") << code;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
  };
  EXPECT_LT(elapsed("WaitOnNamedEvent('kv test event', 0)"), 1000);
  // Another process sets the event after a moment; the wait ends then, long before its time-out.
  const std::string name = "kv test event " + std::to_string(::getpid());
  const pid_t child = ::fork();
  if (child == 0) {
    const std::string program = env("NAMED_EVENT_SIGNAL");
    ::execl(program.c_str(), program.c_str(), name.c_str(), "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto waited = elapsed("WaitOnNamedEvent('" + name + "', 20000)");
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(waited, 15000);
  EXPECT_NE(logText().find("Waiting on " + name + " for 20000"), std::string::npos);
  // A semaphore outlives its processes.
  for (const std::string& used : {std::string("kv test event"), name})
    ::sem_unlink(platform::system::NamedEvent::semaphoreName(used).c_str());
}

TEST_F(SystemFunctions, PortInUse) {
  // Listeners on the loopback addresses of both families: binding the wildcard of that family fails.
  auto listener = [](int family) {
    // A machine without IPv6 has no socket of that family at all, or no loopback address for it.
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return std::make_pair(-1, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return std::make_pair(-1, 0);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    const int port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return std::make_pair(fd, port);
  };
  // A port freed here can be taken at once by any other process's connection (an ephemeral port), and
  // then it is rightly in use: a freed port must read free on at least one of a few fresh ports.
  constexpr int kPorts = 8;
  for (int family : {AF_INET, AF_INET6}) {
    bool freedAndFree = false;
    int attempt = 0;
    for (; attempt < kPorts && !freedAndFree; ++attempt) {
      const auto [fd, port] = listener(family);
      if (fd < 0) break;
      EXPECT_EQ(lua("r = IsPortInUse(" + std::to_string(port) + ")"), "1") << family;
      EXPECT_EQ(lua("r = IsPortInUse('" + std::to_string(port) + "')"), "1") << "a numeric string";
      ::close(fd);
      freedAndFree = lua("r = IsPortInUse(" + std::to_string(port) + ")") == "0";
    }
    if (attempt == 0) {
      EXPECT_EQ(family, AF_INET6) << "IPv4 loopback must be there";
      continue;
    }
    EXPECT_TRUE(freedAndFree) << "family " << family << ": none of " << kPorts
                              << " ports read free once closed again";
  }
  const std::string eighty = lua("r = IsPortInUse('80')");
  EXPECT_TRUE(eighty == "0" || eighty == "1") << eighty;
  EXPECT_NE(logText().find("CBootstrapCmd::LuaIsPortInUse: loading function [KVIsPortInUse]"),
            std::string::npos);
}

TEST_F(SystemFunctions, TrelldBackupFolderMissing) {
  const std::string before = platform::system::currentDirectory();
  if (fs::exists("/var/lib/Korvane/trelld/backup")) GTEST_SKIP() << "this machine has the folder";
  EXPECT_EQ(lua("CheckForTrelldConfigFiles() r = tostring(HasSetting('trelld_settings_exist'))"), "false");
  EXPECT_EQ(platform::system::currentDirectory(), before);
  EXPECT_NE(logText().find("CBootstrapCmd::LuaCheckForTrelldConfigFiles: path does not exist."),
            std::string::npos);
}

// A restart is asked for only when the script wants one and the run may: a silent run with /nsr never.
TEST_F(SystemFunctions, StartRebootInProcess) {
  CountingRestart restart;
  platform::system::setSystemRestartForTesting(&restart);
  CAppState::GetInstance()->deleteInstallerOnExit = true;
  commandLine({"/z", "a=1"});
  EXPECT_EQ(lua("StartReboot(true, true)"), "error 0 ");
  EXPECT_EQ(restart.calls, 1);
  EXPECT_FALSE(CAppState::GetInstance()->deleteInstallerOnExit.load())
      << "the resumed start needs the program";
  EXPECT_FALSE(fs::exists(dir / "out")) << "the run's files are cleaned up";
  const std::string resume = user().ReadString(kInstallerKey, kResumeValue);
  EXPECT_EQ(resume, "\"" + platform::system::programPath() + "\" /z a=1");
  const std::string entry = platform::system::runOnceEntryPath(kRunOnceEntryName);
  ASSERT_TRUE(fs::exists(entry));
  const auto check = testsupport::runProgram({"/usr/bin/desktop-file-validate", entry});
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  EXPECT_NE(testsupport::readFile(entry).find("Exec=\"" + platform::system::programPath() + "\" /resume\n"),
            std::string::npos);

  // No resume entry asked for: none written, no restart asked for: none made.
  user().DeleteValue(kInstallerKey, kResumeValue);
  fs::create_directories(dir / "out");
  EXPECT_EQ(lua("StartReboot(false)"), "error 0 ");
  EXPECT_FALSE(user().ValueExists(kInstallerKey, kResumeValue));
  EXPECT_EQ(restart.calls, 1);

  CAppState::GetInstance()->silent = true;
  CAppState::GetInstance()->noSilentReboot = true;
  EXPECT_EQ(lua("StartReboot('yes', true, 'extra')"), "error 0 ");
  EXPECT_EQ(restart.calls, 1);
  EXPECT_EQ(user().ReadString(kInstallerKey, kResumeValue),
            "\"" + platform::system::programPath() + "\" /z a=1 extra")
      << "a first argument that is no boolean counts as true";
  EXPECT_NE(logText().find("CBootstrapCmd::HandleReboot: Suppressing automatic reboot"), std::string::npos);

  // An empty command line passes the extra arguments alone, without a leading blank.
  commandLine({});
  EXPECT_EQ(lua("StartReboot(nil, false, '/z b=2')"), "error 0 ");
  EXPECT_EQ(user().ReadString(kInstallerKey, kResumeValue),
            "\"" + platform::system::programPath() + "\" /z b=2");
  platform::system::removeRunOnceEntry(kRunOnceEntryName);
}

// A feature whose folder holds a secret goes where only its writer may read it, and its folder stays a
// secret when a later run reads it back; other features stay where every user may read them.
TEST_F(SystemFunctions, AFeatureFolderHoldingASecretIsStoredPrivately) {
  RegisterSecretValue("Hunter2Pw");
  EXPECT_EQ(lua("PersistFeatureInfo('Delta', {A = {bSelected = true, sInstallDir = '/opt/Hunter2Pw/db'},"
                " B = {bSelected = true, sInstallDir = '/opt/b'}}) r = 'ok'"),
            "ok");
  size_t readable = 0, kept = 0;
  for (const auto& entry : fs::recursive_directory_iterator(env("PLATFORM_REGISTRY_ROOT"))) {
    if (!entry.is_regular_file()) continue;
    const std::string content = testsupport::readFile(entry.path());
    if ((entry.status().permissions() & (fs::perms::group_read | fs::perms::others_read)) ==
        fs::perms::none) {
      if (content.find(testsupport::hiveText("1;/opt/Hunter2Pw/db")) != std::string::npos) ++kept;
      continue;
    }
    ++readable;
    EXPECT_EQ(content.find(testsupport::hiveText("Hunter2Pw")), std::string::npos) << entry.path() << ":\n"
                                                                                   << content;
    if (content.find(testsupport::hiveText("1;/opt/b")) != std::string::npos) ++kept;
  }
  EXPECT_GT(readable, 0u) << "the machine hive itself is readable by all";
  EXPECT_EQ(kept, 2u) << "each feature stored once, where it belongs";
  // A later run knows the secret only from the store.
  ClearSecretValuesForTesting();
  EXPECT_EQ(lua("local f = {A = {}, B = {}} GetFeatureInfo('Delta', f)"
                " Log('dir ' .. A(f.A.sInstallDir) .. ' and ' .. A(f.B.sInstallDir)) r = A(f.A.sInstallDir)"),
            "/opt/Hunter2Pw/db");
  const std::string log = logText();
  EXPECT_EQ(log.find("Hunter2Pw"), std::string::npos) << log;
  EXPECT_NE(log.find("CBootstrapCmd::LuaLog: dir ******** and /opt/b"), std::string::npos) << log;
}

// A feature folder that holds a plain value given where passwords arrive (/z) is no secret: it is stored
// where every user may read it, and a later run masks that value where it stands bounded, as the run that
// stored it did (and as stored settings are). It used to come back whole.
TEST_F(SystemFunctions, AFeatureFolderHoldingAPlainValueKeepsItsBoundedMasking) {
  RegisterSecretValue("Pl4inZval", SecretReach::kBounded);
  EXPECT_EQ(lua("PersistFeatureInfo('Echo', {A = {bSelected = true, sInstallDir = '/opt/Pl4inZval/db'},"
                " B = {bSelected = true, sInstallDir = '/opt/b'}}) r = 'ok'"),
            "ok");
  bool readable = false;
  for (const auto& entry : fs::recursive_directory_iterator(env("PLATFORM_REGISTRY_ROOT"))) {
    if (entry.is_regular_file() &&
        (entry.status().permissions() & (fs::perms::group_read | fs::perms::others_read)) !=
            fs::perms::none &&
        testsupport::readFile(entry.path()).find(testsupport::hiveText("1;/opt/Pl4inZval/db")) !=
            std::string::npos)
      readable = true;
  }
  EXPECT_TRUE(readable) << "a plain value is no secret: every user may read it";
  // A later run knows the value only from the store.
  ClearSecretValuesForTesting();
  EXPECT_EQ(lua("local f = {A = {}, B = {}} GetFeatureInfo('Echo', f)"
                " Log('dir ' .. A(f.A.sInstallDir) .. ' and ' .. A(f.B.sInstallDir)) r = A(f.A.sInstallDir)"),
            "/opt/Pl4inZval/db");
  const std::string log = logText();
  EXPECT_EQ(log.find("Pl4inZval"), std::string::npos) << log;
  EXPECT_NE(log.find("CBootstrapCmd::LuaLog: dir ******** and /opt/b"), std::string::npos) << log;
}

}  // namespace
