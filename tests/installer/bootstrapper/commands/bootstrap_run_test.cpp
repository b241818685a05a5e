// The bootstrap run as a product team meets it: a package made by `bootstrapper /p` carrying a script and
// operation modules, run by the packed program itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/registry_key.h"
#include "platform/text/text.h"
#include "tests/installer/bootstrapper/commands/bootstrap_run_fixture.h"
#include "tests/support/hive_text.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

using namespace bootstraptest;
namespace fs = std::filesystem;

// Writes its arguments, joined by commas, to the file named by the setting "out".
const char* kWriter =
    "function write(...)\n"
    "  local parts = {}\n"
    "  for i = 1, select('#', ...) do parts[#parts + 1] = tostring(select(i, ...)) end\n"
    "  local f = io.open(GetSettingA('out'), 'w') f:write(table.concat(parts, ',')) f:close()\n"
    "end\n";

TEST_F(BootstrapRun, OperationsRunAndReturnTheirResults) {
  const fs::path program =
      pack(std::string(kWriter) +
           "Import('sample_module.so')\n"
           "Step('a')\n"
           "local n, x, y, z = Echo(1, nil, 'three')\n"
           "local r1, r2, r3 = Reboot3()\n"
           "Upper3()\n"
           "write(n, x, y, z, r1, r2, r3, select('#', Many()), FileExists('sample_module.so'))\n");
  const auto r = run(program);
  EXPECT_EQ(r.exitStatus, 0) << r.err << logText();
  // Every argument reaches the operation, nils too; 0x103 results are 259 values, not "still running".
  EXPECT_EQ(output(), "3,1,nil,three,1,2,3,259,true");
  EXPECT_EQ(journalLines().front(), "execute Step a");
  CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead);
  EXPECT_TRUE(machine.ValueExists("Software\\Korvane, Inc.\\NeedReboot", "KBoot"))
      << "a reboot status sets the flag";
  EXPECT_NE(
      logText().find("CBootstrapCmd::RunOperation: Operation 'Step' completed successfully with return code "
                     "65536"),
      std::string::npos);
}

// A module reaches the log through its virtual operations by their order: the level the command line
// chose, the log's path, and a line written through Info.
TEST_F(BootstrapRun, ModulesUseTheLogThroughItsOperations) {
  const fs::path program = pack(std::string(kWriter) +
                                "Import('sample_module.so')\n"
                                "write(LogLevel())\n");
  const struct {
    std::vector<std::string> args;
    int level;
  } cases[] = {{{}, 3}, {{"/d"}, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const auto r = run(program, c.args);
    EXPECT_EQ(r.exitStatus, 0) << r.err << logText();
    const std::string log = (dir.path() / "run.log").string();
    EXPECT_EQ(output(), std::to_string(c.level) + "," + log);
    EXPECT_NE(logText().find("SampleOperation: level " + std::to_string(c.level) + ", log " + log),
              std::string::npos);
  }
}

TEST_F(BootstrapRun, FailuresRollBackNewestFirst) {
  struct Case {
    const char* failing;
    int exitStatus;
    bool ran = true;  // its Execute was called (a failure before it leaves nothing to roll back)
  } cases[] = {
      {"Fail('3')", 37},       // failure without an error of its own: "Operation Failed"
      {"Raise('3')", 30},      // its own error, id kept
      {"LuaError('3')", 49},   // a Lua error on the worker fails the operation, not the process
      {"Overclaim('3')", 37},  // claims more results than it left
      // results the script's stack cannot take (its 1000 arguments and 8000 results): out of memory
      {"Flood('3', 7000, unpack({}, 1, 997))", 8},
      {"Assert(false, 29)", 29},  // a user cancel from the script
      // arguments the operation's own thread cannot take: it was made but never ran, so it is not rolled back
      {"Step('3', unpack({}, 1, 4000))", 8, false},
  };
  for (const Case& c : cases) {
    fs::remove(journal);
    const fs::path program =
        pack(std::string("Import('sample_module.so')\nStep('1')\nStep('2')\n") + c.failing + "\n");
    const auto r = run(program);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.failing << "\n" << r.err;
    std::vector<std::string> expected = {"execute Step 1", "execute Step 2"};
    const std::string op = std::string(c.failing).substr(0, std::string(c.failing).find('('));
    if (op != "Assert" && c.ran) expected.push_back("execute " + op + " 3");
    if (op != "Assert" && c.ran) expected.push_back("rollback " + op + " 3");
    expected.push_back("rollback Step 2");
    expected.push_back("rollback Step 1");
    EXPECT_EQ(journalLines(), expected) << c.failing;
    if (c.exitStatus == 29) {
      EXPECT_EQ(r.err, "") << "a cancel shows nothing";
    }
  }
}

TEST_F(BootstrapRun, ModulesNamesAndUnload) {
  // The module imported last offers "Step" now; after UnloadAll the global fails with 28 and only what
  // ran after it is rolled back.
  const fs::path program = pack(
      "Import('sample_module.so', nil, 'second_module.so')\n"
      "Step('x')\n"
      "UnloadAll()\n"
      "Import('sample_module.so')\n"
      "Echo('after')\n"
      "UnloadAll()\n"
      "Step('y')\n");
  const auto r = run(program);
  EXPECT_EQ(r.exitStatus, 28) << r.err;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute second Step", "execute Echo after"}));

  const auto bad = run(pack("Import('second_module.so')\n"), {}, {{"SECOND_MODULE_NAMES", "bad-name"}});
  EXPECT_EQ(bad.exitStatus, 49);
  EXPECT_NE(logText().find("CBootstrapCmd::LuaImport: Failed to integrate bad-name with the lua environment"),
            std::string::npos);
}

TEST_F(BootstrapRun, InstanceLockIsReleasedAndRetakenOnRequest) {
  const fs::path program = pack(std::string(kWriter) + "Import('sample_module.so')\nwrite(InstanceLock())\n");
  const auto r = run(program);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(output(), "27,0,27") << "held at the start, let go, taken back";
}

TEST_F(BootstrapRun, SettingsSeedsAndSecrets) {
  const fs::path program =
      pack(std::string(kWriter) +
           "SaveSetting('service_password', 'hunter2')\n"
           "write(GetSettingA('action'), GetSettingA('force_silent'), GetSettingA('colour'),"
           " HasSetting('extraction_dir'), A(_T('x')), GetSettingA('missing', 'dflt'))\n");
  const auto r = run(program, {"/x"}, {}, {"colour=red", "force_silent=0", "db_password=swordfish"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(output(), "maintenance,1,red,true,x,dflt");
  const std::string log = logText();
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("swordfish"), std::string::npos);
  EXPECT_NE(log.find("service_password = ********"), std::string::npos) << "the settings dump masks secrets";
}

// A /z value that the script copies to another key, writes into a log line and raises in its error text
// reaches neither the UTF-16 log nor stderr; controls in what the script writes are escaped in both. (A
// mistyped option ends the run before the script: the table of AppTest.ArgumentsThatRunNothing.)
TEST_F(BootstrapRun, SecretValuesAndControlsAsTheUserSeesThem) {
  const fs::path program = pack(
      "SaveSetting('copy', GetSettingA('dbpass'))\n"
      "Log('joined: user=me;pw=' .. GetSettingA('dbpass'))\n"
      "Log('esc\\27[31m bel\\7 rlo\\226\\128\\174 nel\\194\\133 nul\\0 end')\n"
      "Error('login refused for ' .. GetSettingA('copy') .. ' \\27[2J\\7')\n");
  const auto r = run(program, {"/s"}, {}, {"dbpass=S3cretDbPw"});
  EXPECT_EQ(r.exitStatus, 49) << r.err;
  const std::string log = logText();
  for (const std::string& shown : {std::string(r.err), log}) {
    EXPECT_EQ(shown.find("S3cretDbPw"), std::string::npos) << shown;
    for (const char* raw : {"\x1B", "\x07", "\xE2\x80\xAE", "\xC2\x85"})
      EXPECT_EQ(shown.find(raw), std::string::npos) << shown;
  }
  EXPECT_NE(r.err.find("Error in the lua script: login refused for ******** \\x1B[2J\\x07"),
            std::string::npos)
      << r.err;
  for (const char* line : {"copy = ********", "CBootstrapCmd::LuaLog: joined: user=me;pw=********",
                           "CBootstrapCmd::LuaLog: esc\\x1B[31m bel\\x07 rlo\\u202E nel\\x85 nul\\x00 end"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Masking keeps the program's own words and leaves no secret readable on any channel: the log, stderr (the
// error line that stands for the box in a silent run), and what the script prints to stdout and stderr. A
// secret counts wherever it stands in a text the message takes in, a plain value where it stands bounded;
// one split by line breaks is masked as the pieces join; a value typed on a Latin-1 terminal is masked in the
// form the script sees too; a key=value pair after an option that takes none is warned about and masked.
TEST_F(BootstrapRun, MaskingKeepsTheProgramsWordsAndNoChannelShowsASecret) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;      // before the /z values
    std::vector<std::string> settings;  // further /z values
    int exitStatus;
    std::vector<std::string> logged;
    std::vector<std::string> onStderr;
    std::vector<std::string> onStdout;
    std::vector<std::string> hidden;  // on no channel
  };
  // A folder the user names for the product, made already.
  const std::string dest = (dir.path() / "shop").string();
  fs::create_directories(dest);
  const Case cases[] = {
      {"a value that is part of the program's words",
       "Include('nothing.lua')\n",
       {},
       {"action=install"},
       3,
       {"Unable to find the file nothing.lua in the installation package",
        "wWinMain:Check for existing installer"},
       {"Setup: Unable to find the file nothing.lua in the installation package,"},
       {},
       {"********ation", "********er"}},
      {"a secret that ends a word of the program: masked where the script writes it, never in the program's "
       "words",
       "SaveSetting('k', 'v') Log(GetSettingA('pw')) Log('SaveSetting')\n",
       {},
       {"pw=Setting"},
       0,
       {"SaveSetting: Wrote setting 'k', value 'v'", "CBootstrapCmd::LuaLog: ********",
        "CBootstrapCmd::LuaLog: Save********", "GetSetting: Read setting 'pw', value '********'"},
       {},
       {},
       {"LuaLog: SaveSetting"}},
      {"a value inside a URL",
       "Error('cannot reach db://u:' .. GetSettingA('dbpass') .. '@h')\n",
       {},
       {"dbpass=S3cretDb"},
       49,
       {"CBootstrapCmd::LuaError: Error Message: cannot reach db://u:********@h"},
       {"Error in the lua script: cannot reach db://u:********@h"},
       {},
       {"S3cretDb"}},
      {"a folder path given as a plain setting, and the paths below it",
       "local d = GetSettingA('dest') Log('into ' .. d .. '/bin/tool') print('dest ' .. d .. '/bin/tool')\n"
       "Error('cannot write ' .. d .. '/bin/tool')\n",
       {},
       {"dest=" + dest},
       49,
       {"CBootstrapCmd::LuaLog: into " + dest + "/bin/tool", "dest = " + dest,
        "GetSetting: Read setting 'dest', value '" + dest + "'"},
       {"Error in the lua script: cannot write " + dest + "/bin/tool"},
       {"dest " + dest + "/bin/tool\n"},
       {"********/bin/tool"}},
      {"paths that stay secret: no such folder nor parent here, a secret's key, a secret inside a folder "
       "path",
       "local a, b, c = GetSettingA('pw'), GetSettingA('api_token'), GetSettingA('dest')\n"
       "Log('a ' .. a .. '/x b ' .. b .. '/x c ' .. c .. '/x') print('c ' .. c .. '/x')\n"
       "Error('a ' .. a .. ' b ' .. b)\n",
       {},
       {"pw=/S3cretTop/x", "api_token=" + dest + "/T0ken", "dest=" + dest + "/Sh0pS3cret", "k=Sh0pS3cret"},
       49,
       {"CBootstrapCmd::LuaLog: a ********/x b ********/x c " + dest + "/********/x", "pw = ********",
        "api_token = ********"},
       {"Error in the lua script: a ******** b ********"},
       {"c " + dest + "/********/x\n"},
       {"S3cretTop", "T0ken", "Sh0pS3cret"}},
      {"a backslash reads as itself where controls show escaped",
       "Log('lit \\\\x1B esc \\27 at C:\\\\dir') Error('lit \\\\x1B esc \\27 at C:\\\\dir')\n",
       {},
       {},
       49,
       {"CBootstrapCmd::LuaLog: lit \\\\x1B esc \\x1B at C:\\\\dir"},
       {"Error in the lua script: lit \\\\x1B esc \\x1B at C:\\\\dir"},
       {},
       {"lit \\x1B", "C:\\dir"}},
      {"a value split by LF and by CR LF, on every channel",
       "local pw = GetSettingA('pw')\n"
       "local lf, crlf = pw:sub(1, 5) .. '\\n' .. pw:sub(6), pw:sub(1, 5) .. '\\r\\n' .. pw:sub(6)\n"
       "Log('lf ' .. lf .. ' crlf ' .. crlf)\n"
       "print('lf', lf) io.write('crlf ', crlf, '\\n') io.stdout:write(lf, '\\n')\n"
       "io.stderr:write('lf ', lf, ' crlf ', crlf, '\\n')\n"
       "Error('split ' .. lf .. ' and ' .. crlf)\n",
       {},
       {"pw=Sup3rS3cretZ"},
       49,
       {"CBootstrapCmd::LuaLog: lf ******** crlf ********", "Error Message: split ******** and ********"},
       {"lf ******** crlf ********\n", "Error in the lua script: split ******** and ********"},
       {"lf\t********\ncrlf ********\n********\n"},
       {"Sup3r", "S3cretZ"}},
      {"a value that is no UTF-8, from a Latin-1 terminal",
       "local pw = GetSettingA('pw') Log('pw ' .. pw) print('pw ' .. pw) Error('refused ' .. pw)\n",
       {},
       {"pw=P\xE4sswort9"},
       49,
       {"CBootstrapCmd::LuaLog: pw ********", "Error Message: refused ********"},
       {"Error in the lua script: refused ********"},
       {"pw ********\n"},
       {"sswort9"}},
      {"a pair after /V, which takes none",
       "Log('ran')\n",
       {"/V", "LICENSEKEY=L1cKey99"},
       {},
       0,
       {"WARNING wWinMain: 'LICENSEKEY=********' after /V is no value that option takes", "/V ********"},
       {"warning: 'LICENSEKEY=********' after /V is no value that option takes"},
       {},
       {"L1cKey99"}},
      {"a pair after /S, which is no folder",
       "Log('ran')\n",
       {"/S", "a=Pw0rdS3arch"},
       {},
       0,
       {"WARNING wWinMain: 'a=********' after /S is no value that option takes", "/S ********"},
       {"warning: 'a=********' after /S is no value that option takes"},
       {},
       {"Pw0rdS3arch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(pack(c.script), c.args, {}, c.settings);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    const std::string log = logText();
    for (const std::string& text : c.logged)
      EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    for (const std::string& text : c.onStderr)
      EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    for (const std::string& text : c.onStdout)
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    for (const std::string& text : c.hidden) {
      for (const std::string* channel : {&log, &r.err, &r.out})
        EXPECT_EQ(channel->find(text), std::string::npos) << text << " in:\n" << *channel;
    }
  }
}

// A password glued to other text, as scripts hand it to a database client (-p<password>) or a header, is
// hidden on every channel: the log, what the script writes to stdout and stderr, the line that stands for
// the message box, and the machine store, where the value that holds it goes only to the private hive and
// reads back whole there.
TEST_F(BootstrapRun, ASecretGluedToOtherTextIsHiddenOnEveryChannel) {
  struct Case {
    const char* name;
    const char* composed;  // Lua: a text made of the secret `pw`
    const char* ending;    // Lua: how the run then fails with that text `t`
    const char* boxLine;   // what stands for the message box, before the masked text
  };
  const Case cases[] = {
      {"glued after", "'mysql -uroot -p' .. pw", "error(t)",
       "Setup: Error in the lua script: bootstrap.lua:"},
      {"glued before", "pw .. 'x failed'", "Error(t)", "Setup: Error in the lua script: "},
      {"glued on both sides", "string.rep('x', 30) .. pw .. 'y'", "UnpackFiles(t)",
       "Setup: Unable to find the file "},
      {"inside a command line", "'/usr/bin/mysql -uroot -p' .. pw .. ' -e status'", "error(t)",
       "Setup: Error in the lua script: bootstrap.lua:"},
      {"after a word", "'header Bearer' .. pw", "UnpackFiles(t)", "Setup: Unable to find the file "},
      {"after a blank", "'-p ' .. pw", "Error(t)", "Setup: Error in the lua script: "},
  };
  const std::string secret = "Hunter2Pw";
  const fs::path registry = env("PLATFORM_REGISTRY_ROOT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(registry);
    fs::create_directories(registry);
    const std::string script = std::string("local pw = GetSettingA('pw')\nlocal t = ") + c.composed +
                               "\n"
                               "local f = io.open(GetSettingA('out'), 'w') f:write(t) f:close()\n"
                               "Log(t) print(t) io.stderr:write(t, '\\n')\n"
                               "SaveSetting('composed', t) PersistSettings('MaskProd', 'composed')\n" +
                               c.ending + "\n";
    const auto r = run(pack(script), {}, {}, {"pw=" + secret});
    EXPECT_NE(r.exitStatus, 0) << r.err;
    const std::string composed = output();  // the text as the script made it
    ASSERT_NE(composed.find(secret), std::string::npos) << composed;
    std::string masked = composed;
    masked.replace(masked.find(secret), secret.size(), "********");
    const std::string log = logText();
    EXPECT_NE(log.find("CBootstrapCmd::LuaLog: " + masked + "\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("SaveSetting: Wrote setting 'composed', value '" + masked + "'"), std::string::npos)
        << log;
    EXPECT_NE(r.out.find(masked + "\n"), std::string::npos) << r.out;
    EXPECT_NE(("\n" + r.err).find("\n" + masked + "\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.boxLine), std::string::npos) << r.err;
    const size_t box = r.err.find(c.boxLine);
    EXPECT_NE(r.err.find(masked, box), std::string::npos) << r.err;
    for (const std::string* channel : {&log, &r.err, &r.out})
      EXPECT_EQ(channel->find(secret), std::string::npos) << *channel;
    size_t shared = 0, kept = 0;
    for (const auto& entry : fs::recursive_directory_iterator(registry)) {
      if (!entry.is_regular_file()) continue;
      const std::string content = testsupport::readFile(entry.path());
      if ((entry.status().permissions() & (fs::perms::group_read | fs::perms::others_read)) !=
          fs::perms::none) {
        ++shared;
        EXPECT_EQ(content.find(testsupport::hiveText(secret)), std::string::npos) << entry.path() << ":\n"
                                                                                  << content;
        EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
      } else if (content.find(testsupport::hiveText(composed)) != std::string::npos) {
        ++kept;
      }
    }
    EXPECT_GT(shared, 0u) << "the machine hive itself is readable by all";
    EXPECT_EQ(kept, 1u) << "the private hive holds the value whole";
  }
}

// A plain /z value the script persists is stored where every user may read it (it is no secret), and every
// later run that reads it back, all settings at once or one, masks it where it stands bounded, as the run
// that was given it did: never inside other words, never as a secret. A value stored again keeps that.
TEST_F(BootstrapRun, APlainValueStaysPlainThroughTheStore) {
  const fs::path registry = env("PLATFORM_REGISTRY_ROOT");
  fs::remove_all(registry);
  fs::create_directories(registry);
  const fs::path program = pack(
      "if GetSettingA('step') ~= '1' then GetAllStoredSettings('PlainProd') end\n"
      "local e, p = GetSettingA('edition'), GetSettingA('port')\n"
      "Log(e .. ' edition; ' .. e .. 'Services; port ' .. p .. '; ' .. p .. '1')\n"
      "local one = A(GetStoredSetting('PlainProd', 'edition'))\n"
      "Log('one: ' .. one .. ' edition; ' .. one .. 'Services')\n"
      "PersistSettings('PlainProd', 'edition', 'port')\n");
  for (const char* step : {"1", "2", "3"}) {
    SCOPED_TRACE(std::string("run ") + step);
    std::vector<std::string> settings = {std::string("step=") + step};
    if (std::string(step) == "1") settings.insert(settings.end(), {"edition=Professional", "port=5432"});
    const auto r = run(program, {}, {}, settings);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string log = logText();
    EXPECT_NE(
        log.find("CBootstrapCmd::LuaLog: ******** edition; ProfessionalServices; port ********; 54321\r\n"),
        std::string::npos)
        << log;
    if (std::string(step) != "1") {
      EXPECT_NE(log.find("CBootstrapCmd::LuaLog: one: ******** edition; ProfessionalServices\r\n"),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(log.find("********Services"), std::string::npos) << log;
    // In the hive every user may read, not in the private one.
    size_t shared = 0;
    for (const auto& entry : fs::recursive_directory_iterator(registry)) {
      if (!entry.is_regular_file()) continue;
      const std::string content = testsupport::readFile(entry.path());
      const bool readable = (entry.status().permissions() &
                             (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none;
      for (const char* value : {"Professional", "5432"}) {
        const bool holds = content.find(testsupport::hiveText(value)) != std::string::npos;
        if (holds && readable) ++shared;
        EXPECT_FALSE(holds && !readable) << value << " in " << entry.path();
      }
    }
    EXPECT_EQ(shared, 2u);
  }
}

// A plain key's value shows as a path only when the whole value is one path that exists here or whose
// parent folder does; anything else given under a plain key is masked whole on every channel.
TEST_F(BootstrapRun, OnlyAWholePathShowsAsAPlainPath) {
  const fs::path shop = dir.path() / "shop";
  fs::create_directories(shop / "a b");
  fs::create_directory_symlink(shop, dir.path() / "linked");
  fs::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");
  struct Case {
    const char* name;
    std::string value;
    bool shown;
  };
  const Case cases[] = {
      {"a whole path", shop.string(), true},
      {"a path to be made in a folder that exists", (shop / "bin").string(), true},
      {"a path through a symlink", (dir.path() / "linked" / "bin").string(), true},
      {"a path through a symlink to nothing", (dir.path() / "dangling" / "S3cretAa").string(), false},
      {"a path with arguments", "/usr/bin/mysql -uroot -pS3cretAa", false},
      {"a blank inside", (shop / "a b" / "S3cretAa").string(), false},
      {"a .. part", "/tmp/../etc/S3cretAa", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(pack("local v = GetSettingA('postcmd')\n"
                            "Log('cmd ' .. v) print('cmd ' .. v) io.stderr:write('cmd ', v, '\\n')\n"),
                       {}, {}, {"postcmd=" + c.value});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    const std::string log = logText();
    const std::string line = "cmd " + (c.shown ? c.value : std::string("********"));
    EXPECT_NE(log.find("CBootstrapCmd::LuaLog: " + line + "\r\n"), std::string::npos) << log;
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
    EXPECT_NE(log.find("postcmd = " + (c.shown ? c.value : std::string("********"))), std::string::npos)
        << log;
    if (!c.shown) {
      for (const std::string* channel : {&log, &r.err, &r.out}) {
        EXPECT_EQ(channel->find("S3cretAa"), std::string::npos) << *channel;
        EXPECT_EQ(channel->find(c.value), std::string::npos) << *channel;
      }
    }
  }
}

// A short plain value (/z flag=1) is masked as the value of its own key, never where the program or the
// script gives another key the same text; a value of another key that holds it stays readable in the store.
TEST_F(BootstrapRun, AShortPlainValueIsMaskedOnlyUnderItsOwnKey) {
  const auto r = run(pack("SaveSetting('other', '1') Log('n=' .. GetSettingA('flag'))\n"
                          "PersistSettings('MaskProd', 'other')\n"),
                     {}, {}, {"flag=1"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string log = logText();
  for (const char* line :
       {"force_silent = 1", "other = 1", "SaveSetting: Wrote setting 'other', value '1'",
        "SaveSetting: Wrote setting 'force_silent', value '1'", "flag = ********",
        "SaveSetting: Wrote setting 'flag', value '********'", "CBootstrapCmd::LuaLog: n=1"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("force_silent = ********"), std::string::npos) << log;
}

TEST_F(BootstrapRun, ScriptErrors) {
  struct Case {
    const char* script;
    int exitStatus;
    const char* logged;
    const char* shown = nullptr;  // on stderr, where the silent run's message box stands
  } cases[] = {
      {"local x = nil\nx.field = 1\n", 49, "bootstrap.lua:3: attempt to index local 'x'"},
      {"Assert(false, 37, 'the licence file is missing')\n", 37,
       "Assert failed - the licence file is missing", "Setup: Error: the licence file is missing\n"},
      {"x = = 1\n", 49, "failed to parse"},
      {"Error('custom words')\n", 49, "CBootstrapCmd::LuaError: Error Message: custom words"},
      {"Assert(1, 2)\n", 2, "HandleError: Encountered fatal error id: 2"},
      {"Include('nothing.lua')\n", 3, "HandleError: Encountered fatal error id: 3"},
      {"DoOperation(true)\n", 2, "HandleError: Encountered fatal error id: 2"},
  };
  for (const Case& c : cases) {
    const auto r = run(pack(c.script));
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.script << r.err;
    EXPECT_NE(logText().find(c.logged), std::string::npos) << c.script;
    if (c.shown) {
      EXPECT_NE(r.err.find(c.shown), std::string::npos) << c.script << r.err;
    }
  }
}

TEST_F(BootstrapEndings, ExitStatusOfEveryErrorId) {
  // An id the 8-bit exit status cannot carry ends with 1 and the log keeps it; 0 is the reboot end.
  const fs::path program = pack(kCaseRunner);
  for (const int id : {0, 29, 37, 255, 256, 512, -1, 3000}) {
    for (const std::string how : {"Assert(false, %d)", "RaiseId('%d')"}) {
      char code[64];
      std::snprintf(code, sizeof code, how.c_str(), id);
      const bool fromModule = how[0] == 'R';
      const int raised = fromModule && id == 0 ? 37 : id;  // a module's id 0 is a failure without an error
      const int expected = raised >= 1 && raised <= 255 ? raised : raised == 0 ? 0 : 1;
      const auto r = runCase(program, code);
      EXPECT_EQ(r.exitStatus, expected) << code << "\n" << r.err;
      std::vector<std::string> lines = {"execute Step 1"};
      if (fromModule)
        lines.insert(lines.end(),
                     {"execute RaiseId " + std::to_string(id), "rollback RaiseId " + std::to_string(id)});
      if (raised != 0) lines.push_back("rollback Step 1");
      EXPECT_EQ(journalLines(), lines) << code;
      const std::string log = logText();
      if (raised != 0) {
        EXPECT_NE(log.find("HandleError: Encountered fatal error id: " + std::to_string(raised)),
                  std::string::npos)
            << code;
      } else {
        EXPECT_EQ(log.find("Rolling Back"), std::string::npos) << code;
        EXPECT_NE(log.find("  SettingsDB:"), std::string::npos) << code << ": the end's clean-up ran";
      }
      if (raised > 255 || raised < 0) {
        EXPECT_NE(r.err.find("Setup: error " + std::to_string(raised)), std::string::npos) << code << r.err;
      }
    }
  }
}

TEST_F(BootstrapEndings, PcallCannotSwallowAnInstallerError) {
  // After the caught error no operation executes; the run ends with the first id, rolling back what ran.
  struct Case {
    const char* code;
    int exitStatus;
    std::vector<std::string> journal;
  } cases[] = {
      {"pcall(Raise, '2')\nStep('3')\n",
       30,
       {"execute Step 1", "execute Raise 2", "rollback Raise 2", "rollback Step 1"}},
      {"pcall(Assert, false, 31)\nStep('3')\n", 31, {"execute Step 1", "rollback Step 1"}},
      {"pcall(ExpandPath)\nStep('3')\n", 2, {"execute Step 1", "rollback Step 1"}},
      {"pcall(LuaError, '2')\nStep('3')\n",
       49,
       {"execute Step 1", "execute LuaError 2", "rollback LuaError 2", "rollback Step 1"}},
      {"pcall(Raise, '2')\npcall(Assert, false, 31)\nStep('3')\n",
       30,
       {"execute Step 1", "execute Raise 2", "rollback Raise 2", "rollback Step 1"}},
      // Script code alone goes no further either.
      {"pcall(Raise, '2')\nwhile true do end\n",
       30,
       {"execute Step 1", "execute Raise 2", "rollback Raise 2", "rollback Step 1"}},
      {"pcall(Raise, '2')\n",
       30,
       {"execute Step 1", "execute Raise 2", "rollback Raise 2", "rollback Step 1"}},
      // The script's own errors stay its own.
      {"if pcall(error, 'mine') then Step('no') else Step('3') end\n",
       0,
       {"execute Step 1", "execute Step 3"}},
  };
  const fs::path program = pack(kCaseRunner);
  for (const Case& c : cases) {
    const auto r = runCase(program, c.code);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.code << r.err;
    EXPECT_EQ(journalLines(), c.journal) << c.code;
  }
}

TEST_F(BootstrapEndings, EveryEndingRemovesTheOutputFolder) {
  // run() checks that no output folder is left, whatever the ending.
  struct Case {
    const char* code;
    int exitStatus;  // -1: ended by `signal`
    int signal;
    std::vector<std::string> journal;
  } cases[] = {
      {"Step('2')\n", 0, 0, {"execute Step 1", "execute Step 2"}},
      {"Raise('2')\n", 30, 0, {"execute Step 1", "execute Raise 2", "rollback Raise 2", "rollback Step 1"}},
      {"Assert(false, 29)\n", 29, 0, {"execute Step 1", "rollback Step 1"}},
      {"Assert(false, 0)\nStep('2')\n", 0, 0, {"execute Step 1"}},
      {"StartReboot(false)\nStep('2')\n", 0, 0, {"execute Step 1"}},
      {"pcall(StartReboot, false)\nStep('2')\n", 0, 0, {"execute Step 1"}},
      {"Throw42('2')\n",
       1,
       0,
       {"execute Step 1", "execute Throw42 2", "rollback Throw42 2", "rollback Step 1"}},
      {"os.exit(0)\n", 49, 0, {"execute Step 1", "rollback Step 1"}},
      // A module ending the process: nothing can be rolled back from there, but the folder goes.
      {"Exit('2')\nStep('3')\n", 1, 0, {"execute Step 1", "execute Exit 2"}},
      // Signals: what ran is rolled back (not an operation that never ended), then the signal ends it.
      {"SignalSoon('2')\nwhile true do end\n",
       -1,
       2,
       {"execute Step 1", "execute SignalSoon 2", "rollback SignalSoon 2", "rollback Step 1"}},
      {"Hang('15')\n", -1, 15, {"execute Step 1", "execute Hang 15", "rollback Step 1"}},
      // Its module stays loaded and its object alive while it runs: the process still ends by the signal.
      {"HangBusy('15')\n", -1, 15, {"execute Step 1", "execute HangBusy 15", "rollback Step 1"}},
      // Stopped while its module makes it: it never runs, and what ran before it is rolled back.
      {"WaitsForQuit('2')\n", -1, 15, {"execute Step 1", "rollback Step 1"}},
      {"SignalSoon('1')\nwhile true do pcall(function() while true do end end) end\n",
       -1,
       1,
       {"execute Step 1", "execute SignalSoon 1", "rollback SignalSoon 1", "rollback Step 1"}},
      // One that keeps the script state to itself is not rolled back; what ran before it is, without the
      // state.
      {"HangHolding('15')\n", -1, 15, {"execute Step 1", "execute HangHolding 15", "rollback Step 1"}},
  };
  const fs::path program = pack(kCaseRunner);
  for (const Case& c : cases) {
    const auto r = runCase(program, c.code);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.code << r.err;
    EXPECT_EQ(r.signal, c.signal) << c.code;
    EXPECT_EQ(journalLines(), c.journal) << c.code;
  }
  EXPECT_NE(logText().find("RunEnding: operation 'HangHolding' still holds the script state"),
            std::string::npos);
}

// A stop request (SIGTERM, SIGINT, SIGHUP) is acted on wherever the script waits: the run rolls back what
// ran, removes its folder (run() checks) and ends by that signal at once.
TEST_F(BootstrapEndings, EverySignalIsActedOnWhereverTheRunWaits) {
  const fs::path big = dir.path() / "big.bin";
  {
    // Data bzip2 cannot shrink: its extraction takes a while.
    std::string data(48 << 20, '\0');
    uint32_t x = 12345;
    for (char& ch : data) ch = char((x = x * 1664525u + 1013904223u) >> 24);
    testsupport::writeFile(big, data);
  }
  const fs::path program = pack(kCaseRunner, {big.string()});
  fs::remove(big);
  const fs::path pidFile = dir.path() / "child.pid";
  const std::string ready = "local f = io.open(GetSettingA('out'), 'w') f:write('ready') f:close()\n";
  const std::string event = "kvtest-never-set-" + dir.path().filename().string();
  const auto outputSays = [this] { return fs::exists(out) && testsupport::readFile(out) == "ready"; };
  const auto childStarted = [&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; };
  const auto extracting = [this] {
    for (const auto& e : fs::directory_iterator(tmp)) {
      std::error_code ec;
      if (fs::file_size(e.path() / "big.bin", ec) > 0 && !ec) return true;
    }
    return false;
  };
  struct Case {
    const char* where;
    std::string code;
    std::function<bool()> ready;
    int signal;
  } cases[] = {
      {"a wait without end", ready + "WaitOnNamedEvent('" + event + "', -1)\nStep('2')\n", outputSays,
       SIGTERM},
      {"a wait without end", ready + "WaitOnNamedEvent('" + event + "', -1)\nStep('2')\n", outputSays,
       SIGINT},
      {"a wait without end", ready + "WaitOnNamedEvent('" + event + "', -1)\nStep('2')\n", outputSays,
       SIGHUP},
      {"os.execute", "os.execute('echo $$ > " + pidFile.string() + "; exec sleep 30')\nStep('2')\n",
       childStarted, SIGINT},
      {"os.execute", "os.execute('echo $$ > " + pidFile.string() + "; exec sleep 30')\nStep('2')\n",
       childStarted, SIGTERM},
      {"an extraction", "UnpackFiles('big.bin')\nStep('2')\n", extracting, SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.where) + ", signal " + std::to_string(c.signal));
    fs::remove(out);
    fs::remove(pidFile);
    Stopper stopper{c.ready, c.signal};
    whileRunning = std::ref(stopper);
    const auto r = runCase(program, c.code);
    EXPECT_EQ(r.signal, c.signal) << r.err;
    EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "rollback Step 1"}));
    EXPECT_LT(ended - stopper.sent, kStopBound);
    EXPECT_NE(logText().find("stopping the run, rolling back what ran"), std::string::npos);
    if (fs::exists(pidFile)) {
      // The command the script started was stopped and waited for: nothing of it is left.
      const pid_t child = std::stoi(testsupport::readFile(pidFile));
      EXPECT_NE(::kill(child, 0), 0) << "the command still runs";
    }
  }
}

// A stop request ends the run at once with its rollback done, wherever in the script it comes: no
// message handler of xpcall runs script code once it is asked for (one that loops or waits included), and a
// read of io.popen's command gives up on it. Script code the stop cannot reach (a __gc metamethod runs with
// hooks off) keeps its thread, and what ran is rolled back from another one.
TEST_F(BootstrapEndings, StopEndsHandlersAndPipedReadsWithTheirRollback) {
  const std::string ready = "local f = io.open(GetSettingA('out'), 'w') f:write('ready') f:close()\n";
  const std::string loop = "function() while true do end end";
  const auto outputSays = [this] { return fs::exists(out) && testsupport::readFile(out) == "ready"; };
  // A value whose __gc says it is ready for the stop and then runs `body`, left for the collector.
  const auto garbage = [&](const std::string& body) {
    return "local gc = newproxy(true)\ngetmetatable(gc).__gc = function()\n" + ready + body +
           "\nend\ngc = nil\n";
  };
  struct Case {
    const char* what;
    std::string code;
    bool readyInside = false;  // the code says it is ready itself
    int signal = SIGTERM;
  } cases[] = {
      {"a plain handler", "xpcall(" + loop + ", function(e) return e end)\n"},
      {"a looping handler", "xpcall(" + loop + ", " + loop + ")\n"},
      {"a handler that loops on its own errors",
       "xpcall(" + loop + ", function(e) while true do pcall(error, e) end end)\n"},
      {"a waiting handler", "xpcall(" + loop + ", function(e) os.execute('sleep 30') return e end)\n"},
      {"a handler waiting on an event", "xpcall(" + loop + ", function(e) WaitOnNamedEvent('kvtest-never-" +
                                            dir.path().filename().string() + "', -1) return e end)\n"},
      {"a read of io.popen", "io.popen('sleep 12'):read('*a')\n"},
      {"lines of io.popen", "for line in io.popen('sleep 12; echo late'):lines() do end\n"},
      {"a loop over io.popen reads", "local p = io.popen('sleep 12') while true do p:read('*l') end\n"},
      {"a write to io.popen larger than its pipe", "io.popen('sleep 12', 'w'):write(('x'):rep(1000000))\n"},
      {"a loop after a write to io.popen whose command ended",
       "local ok, e = io.popen('true', 'w'):write(('x'):rep(1000000))\n"
       "assert(ok == nil and e == 'Broken pipe', tostring(e))\nwhile true do end\n"},
      {"an endless __gc at a collection", garbage("while true do end") + "collectgarbage()\n", true},
      {"an endless __gc at a collection", garbage("while true do end") + "collectgarbage()\n", true, SIGINT},
      {"an endless __gc while building an operation's argument",
       garbage("while true do end") + "Step((function() for i = 1, 1e10 do local t = {i} end end)())\n",
       true},
  };
  const fs::path program = pack(kCaseRunner);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(c.signal));
    fs::remove(out);
    Stopper stopper{outputSays, c.signal};
    whileRunning = std::ref(stopper);
    const auto r = runCase(program, (c.readyInside ? "" : ready) + c.code + "Step('2')\n");
    EXPECT_EQ(r.signal, c.signal) << r.err;
    EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "rollback Step 1"}));
    EXPECT_LT(ended - stopper.sent, kStopBound);
    EXPECT_EQ(logText().find("nothing was rolled back"), std::string::npos);
  }
}

// A script whose thread the stop could not reach, and which wakes while what ran is rolled back from
// another thread, goes no further: no operation runs, nothing is rolled back twice, nothing is unloaded
// under the rollback, and the run ends by the signal.
TEST_F(BootstrapEndings, AScriptThatWakesDuringTheRollbackFromElsewhereDoesNothingMore) {
  const std::string ready = "local f = io.open(GetSettingA('out'), 'w') f:write('ready') f:close()\n";
  const auto outputSays = [this] { return fs::exists(out) && testsupport::readFile(out) == "ready"; };
  const fs::path program = pack(kCaseRunner);
  // The __gc outlasts the stop's grace but not the first rollback (two seconds).
  const std::string code =
      "SlowRollback('2')\nlocal gc = newproxy(true)\ngetmetatable(gc).__gc = function()\n" + ready +
      "local t = os.clock() while os.clock() - t < 2.3 do end\nend\ngc = nil\n"
      "collectgarbage()\nStep('2')\n";
  Stopper stopper{outputSays, SIGTERM};
  whileRunning = std::ref(stopper);
  const auto r = runCase(program, code);
  EXPECT_EQ(r.signal, SIGTERM) << r.err;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "execute SlowRollback 2",
                                                      "rollback SlowRollback 2", "rollback Step 1"}));
  EXPECT_LT(ended - stopper.sent, kStopBound);
  const std::string log = logText();
  EXPECT_NE(log.find("the script did not stop after the stop request; what ran was rolled back"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Rolling Back"), log.rfind("Rolling Back")) << "rolled back twice";
}

// A signal during the clean-up of a run that finished ends that clean-up truly: nothing is rolled back, the
// run ends with success (its work is in place), and the log says that the stop came after its end.
TEST_F(BootstrapEndings, SignalDuringTheCleanUpOfAFinishedRun) {
  const fs::path program = pack(kCaseRunner);
  const auto r = runCase(program, "SignalAtUnload('15')\n");
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "execute SignalAtUnload 15"}));
  const std::string log = logText();
  EXPECT_NE(log.find("signal 15 after the run's result was put in place"), std::string::npos) << log;
  EXPECT_EQ(log.find("rolling back what ran"), std::string::npos);
  EXPECT_EQ(log.find("Rolling Back"), std::string::npos);
}

// A signal that reaches a failed run only while it rolls back changes nothing: the rollback goes on to its
// end, the run ends with its own status, and the log does not claim a second rollback.
TEST_F(BootstrapEndings, SignalDuringTheRollbackOfAFailedRunKeepsItsStatus) {
  const fs::path program = pack(kCaseRunner);
  for (const char* code :
       {"SignalAtRollback('15')\nAssert(false, 31)\n", "SignalAtRollback('2')\nRaise('2')\n"}) {
    SCOPED_TRACE(code);
    fs::remove(dir.path() / "run.log");
    const auto r = runCase(program, code);
    const bool raised = code[18] == '2';
    EXPECT_EQ(r.exitStatus, raised ? 30 : 31) << "signal " << r.signal << "\n" << r.err;
    std::vector<std::string> lines = {"execute Step 1",
                                      raised ? "execute SignalAtRollback 2" : "execute SignalAtRollback 15"};
    if (raised) lines.insert(lines.end(), {"execute Raise 2", "rollback Raise 2"});
    lines.insert(lines.end(), {raised ? "rollback SignalAtRollback 2" : "rollback SignalAtRollback 15",
                               "rollback Step 1"});
    EXPECT_EQ(journalLines(), lines);
    const std::string log = logText();
    EXPECT_EQ(log.find("rolling back what ran"), std::string::npos) << log;
    EXPECT_NE(log.find("the run is already rolling back; it ends with its own status"), std::string::npos);
  }
}

// A failing run whose output goes to a reader that has ended (Setup /s 2>&1 | true) still rolls back, removes
// its folder (run() checks) and ends with its own status; so does one that succeeds.
TEST_F(BootstrapEndings, AClosedStderrNeverEndsTheRun) {
  const fs::path program = pack(kCaseRunner);
  closedOutput = true;
  const auto failed = runCase(program, "Raise('2')\n");
  EXPECT_EQ(failed.exitStatus, 30) << "signal " << failed.signal;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "execute Raise 2", "rollback Raise 2",
                                                      "rollback Step 1"}));
  const auto succeeded = runCase(program, "Step('2')\n");
  EXPECT_EQ(succeeded.exitStatus, 0) << "signal " << succeeded.signal;
}

// No script construct lets the script run past a kept installer error or a stop request: not load() with a
// reader function, not a hook of its own (debug.sethook), not a coroutine.
TEST_F(BootstrapEndings, NoScriptConstructRunsPastAKeptErrorOrAStop) {
  const fs::path escaped = dir.path() / "escaped";
  const std::string afterwards =
      "local f = io.open('" + escaped.string() + "', 'w') f:write('ran on') f:close()\n";
  struct Case {
    std::string code;
    int exitStatus;  // -1: ended by `signal`
    int signal;
    std::vector<std::string> journal;
  } cases[] = {
      {"load(function() Assert(false, 31) end)\n" + afterwards, 31, 0, {"execute Step 1", "rollback Step 1"}},
      {"load(function() Raise('2') end)\n" + afterwards,
       30,
       0,
       {"execute Step 1", "execute Raise 2", "rollback Raise 2", "rollback Step 1"}},
      // A hook function runs with hooks off: one that never returns would never see the stop.
      {"SignalSoon('15')\ndebug.sethook(function() while true do end end, '', 1)\nwhile true do end\n",
       -1,
       15,
       {"execute Step 1", "execute SignalSoon 15", "rollback SignalSoon 15", "rollback Step 1"}},
      {"SignalSoon('15')\nwhile true do load(function() while true do end end) end\n",
       -1,
       15,
       {"execute Step 1", "execute SignalSoon 15", "rollback SignalSoon 15", "rollback Step 1"}},
      {"SignalSoon('15')\ndebug.sethook()\nwhile true do end\n",
       -1,
       15,
       {"execute Step 1", "execute SignalSoon 15", "rollback SignalSoon 15", "rollback Step 1"}},
      {"SignalSoon('1')\nlocal co = coroutine.create(function() while true do end end)\n"
       "debug.sethook(co)\ncoroutine.resume(co)\n",
       -1,
       1,
       {"execute Step 1", "execute SignalSoon 1", "rollback SignalSoon 1", "rollback Step 1"}},
      {"SignalSoon('2')\ncoroutine.wrap(function() debug.sethook() while true do end end)()\n",
       -1,
       2,
       {"execute Step 1", "execute SignalSoon 2", "rollback SignalSoon 2", "rollback Step 1"}},
  };
  const fs::path program = pack(kCaseRunner);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    fs::remove(escaped);
    // Only a safety net: a script that got away is ended instead of hanging the test.
    Stopper net{[] { return false; }, SIGKILL};
    whileRunning = std::ref(net);
    const auto started = std::chrono::steady_clock::now();
    const auto r = runCase(program, c.code);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.err;
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(journalLines(), c.journal);
    EXPECT_FALSE(fs::exists(escaped)) << "the script ran on";
    EXPECT_LT(ended - started, std::chrono::seconds(10));
  }
}

// A command the script starts that reads the terminal or changes its modes works as it does at a prompt,
// through os.execute and io.popen alike: run on a pseudo-terminal (tests/.../terminal_driver.py), the typed
// line reaches it and `less` ends on "q". Run in the background of its terminal, such a command is ended
// and named in the log instead of waiting for ever; without a terminal, it reads an empty input.
TEST_F(BootstrapEndings, CommandsThatUseTheTerminal) {
  const fs::path got = dir.path() / "got.txt";
  const fs::path reader = dir.path() / "reader.sh";
  const fs::path promptOnStderr = dir.path() / "reader2.sh";
  const fs::path text = dir.path() / "short.txt";
  testsupport::writeFile(reader, "printf 'ready> '; read a; printf '%s' \"$a\" > '" + got.string() + "'\n");
  testsupport::writeFile(promptOnStderr, "printf 'ready> ' >&2; read a; printf '%s\\n' \"$a\"\n");
  testsupport::writeFile(text, "a short text to page\n");
  const std::string execRead = std::string(kWriter) + "write(os.execute('sh " + reader.string() + "'))\n";
  const std::string popenRead = std::string(kWriter) + "local p = io.popen('sh " + promptOnStderr.string() +
                                "')\nlocal line = p:read('*l')\nwrite(line, p:close())\n";
  const std::string execLess = std::string(kWriter) + "write(os.execute('less " + text.string() + "'))\n";
  // An io.popen file the script keeps open (and never closes) once its command has ended: the terminal is
  // the installer's again (waited for here, as a state), so a later command gets it.
  const std::string keptPopenThenRead =
      std::string(kWriter) +
      "local kept = io.popen('echo kept')\nlocal line = kept:read('*l')\n"
      "local function ours()\n"
      "  local f = io.open('/proc/self/stat') local s = f:read('*a') f:close()\n"
      "  local group, owner = s:match('^%d+ %b() %S+ %d+ (%d+) %d+ %d+ (%-?%d+)')\n"
      "  return group == owner\n"
      "end\n"
      "local limit = os.time() + 15\nwhile not ours() and os.time() < limit do end\n"
      "write(line, os.execute('sh " +
      reader.string() + "'))\n";
  // The same without waiting, many times over: each command that changes the terminal's modes starts the
  // moment the kept file's output has ended, while its command may still hold the terminal.
  const std::string keptPopensThenModes =
      std::string(kWriter) +
      "local refused = 0\n"
      "for i = 1, 50 do\n"
      "  local kept = io.popen('echo kept') kept:read('*l')\n"
      "  if os.execute('stty echo </dev/tty') ~= 0 then refused = refused + 1 end\n"
      "end\n"
      "write(refused)\n";
  // A command started while an io.popen command still runs gets the terminal for its own time.
  const std::string readWhilePopenRuns = std::string(kWriter) +
                                         "local p = io.popen('cat >/dev/null', 'w')\n"
                                         "local status = os.execute('sh " +
                                         reader.string() + "')\nwrite(status, p:close())\n";
  const std::string popenLess = std::string(kWriter) +
                                "local p = io.popen('less', 'w')\np:write('a short text to page\\n')\n"
                                "write(p:close())\n";
  struct Case {
    const char* what;
    const char* mode;
    std::string code;
    std::vector<std::string> typed;  // pairs: what to wait for on the terminal, then what to type
    std::string output;              // what the script wrote
    std::string gotLine;             // what the command read ("-": it wrote nothing)
    bool namesTheStop = false;       // the log names a command stopped for the terminal
  } cases[] = {
      {"os.execute reads a line", "foreground", execRead, {"ready> ", "hello there\\n"}, "0", "hello there"},
      {"os.execute pages with less", "foreground", execLess, {"short text to page", "q"}, "0", "-"},
      {"io.popen reads a line",
       "foreground",
       popenRead,
       {"ready> ", "hello there\\n"},
       "hello there,true",
       "-"},
      {"io.popen pages with less", "foreground", popenLess, {"short text to page", "q"}, "true", "-"},
      {"os.execute reads a line after a kept io.popen file's command ended",
       "foreground",
       keptPopenThenRead,
       {"ready> ", "hello there\\n"},
       "kept,0",
       "hello there"},
      {"os.execute changes the terminal's modes right after kept io.popen files' output ended",
       "foreground",
       keptPopensThenModes,
       {},
       "0",
       "-"},
      {"os.execute reads a line while an io.popen command runs",
       "foreground",
       readWhilePopenRuns,
       {"ready> ", "hello there\\n"},
       "0,true",
       "hello there"},
      {"os.execute in the background", "background", execRead, {}, std::to_string(SIGKILL), "-", true},
      {"io.popen in the background", "background", popenRead, {}, "nil,true", "-", true},
      {"os.execute without a terminal", "none", execRead, {}, "0", ""},
      {"io.popen without a terminal", "none", popenRead, {}, ",true", "-"},
  };
  const fs::path program = pack(kCaseRunner);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(journal);
    fs::remove(out);
    fs::remove(got);
    fs::remove(dir.path() / "run.log");
    const fs::path file = dir.path() / "case.lua";
    testsupport::writeFile(file, c.code);
    std::vector<std::string> argv = {"/usr/bin/python3", env("TERMINAL_DRIVER"), c.mode, "20"};
    argv.insert(argv.end(), c.typed.begin(), c.typed.end());
    argv.insert(argv.end(), {"--", program.string(), "/s", "/log", (dir.path() / "run.log").string(), "/z",
                             "journal=" + journal.string(), "out=" + out.string(), "case=" + file.string()});
    testsupport::ProgramOptions options;
    options.environment = {{"TMPDIR", tmp.string()}};
    const auto r = testsupport::runProgram(argv, options);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "exit=0 signal=0 hung=0") << r.out;
    EXPECT_EQ(output(), c.output) << r.out;
    if (c.gotLine != "-") {
      EXPECT_EQ(fs::exists(got) ? testsupport::readFile(got) : "", c.gotLine);
    }
    EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1"}));
    EXPECT_EQ(logText().find("stopped by SIGTTIN") != std::string::npos, c.namesTheStop) << logText();
    EXPECT_EQ(r.out.find("[program stopped"), std::string::npos) << "the installer itself was stopped";
  }
}

// Ctrl-C typed while a command has the terminal reaches the command alone; the run learns of it and stops as
// it would have without the command: it rolls back and ends by SIGINT.
TEST_F(BootstrapEndings, InterruptAtTheTerminalDuringACommandStopsTheRun) {
  const fs::path program = pack(kCaseRunner);
  const fs::path file = dir.path() / "case.lua";
  testsupport::writeFile(file, "os.execute(\"printf 'ready> '; exec sleep 30\")\nStep('2')\n");
  testsupport::ProgramOptions options;
  options.environment = {{"TMPDIR", tmp.string()}};
  const auto r = testsupport::runProgram(
      {"/usr/bin/python3", env("TERMINAL_DRIVER"), "foreground", "20", "ready> ", "\\x03", "--",
       program.string(), "/s", "/log", (dir.path() / "run.log").string(), "/z", "journal=" + journal.string(),
       "out=" + out.string(), "case=" + file.string()},
      options);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "exit=-1 signal=2 hung=0") << r.out;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "rollback Step 1"}));
}

// Lua names a chunk loaded from text after that text and cuts the name short in its messages; a number
// raised as an error shows in the stack the log dumps. Neither shows a secret, nor a piece of one, on any
// channel.
TEST_F(BootstrapRun, ChunkNamesAndNumbersInErrorsShowNoPieceOfASecret) {
  const std::string pad(50, 'z');
  const auto program = pack(
      "local pw, pin = GetSettingA('pw'), tonumber(GetSettingA('pin'))\n"
      "local cases = {\n"
      "  select(2, loadstring('return ' .. string.rep('z', 50) .. pw .. ' +')),\n"
      "  select(2, loadstring('return 1 +', 'named ' .. string.rep('n', 50) .. pw)),\n"
      "  select(2, load(function() return nil end, 'q')) or 'load named q',\n"
      "  tostring(loadstring('return 1 + 2')()),\n"
      "}\n"
      "for _, e in ipairs(cases) do Log(e) print(e) io.stderr:write(e, '\\n') end\n"
      "Error(pin)\n");
  const auto r = run(program, {}, {}, {"pw=Hunter2Pw", "pin=12345678"});
  EXPECT_NE(r.exitStatus, 0) << r.err;
  const std::string log = logText();
  for (const std::string* channel : {&log, &r.err, &r.out}) {
    EXPECT_EQ(channel->find("Hunt"), std::string::npos) << *channel;
    EXPECT_EQ(channel->find("12345678"), std::string::npos) << *channel;
  }
  for (const std::string& line :
       {"CBootstrapCmd::LuaLog: [string \"return " + pad + "******...\"]:1: unexpected symbol near '<eof>'",
        "CBootstrapCmd::LuaLog: [string \"named " + std::string(50, 'n') +
            "*******...\"]:1: unexpected symbol near '<eof>'",
        std::string("CBootstrapCmd::LuaLog: load named q"), std::string("CBootstrapCmd::LuaLog: 3"),
        std::string("type number(3), value: ********.000000")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace

// The commands a script started end with a run whose script's thread the stop could not reach: the io.popen
// file it keeps open cannot stop its command, so the ending does, and the run's output ends with the run.
TEST_F(BootstrapEndings, CommandsOfAnUnreachableScriptEndWithTheRun) {
  const fs::path pidFile = dir.path() / "child.pid";
  const auto childStarted = [&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; };
  // Gone, or ended and not yet reaped by whoever inherited it.
  const auto runs = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(") ");
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  const fs::path program = pack(kCaseRunner);
  const std::string start = "local p = io.popen('echo $$ > " + pidFile.string() + "; exec sleep 60')\n";
  const std::string ready = "local f = io.open(GetSettingA('out'), 'w') f:write('ready') f:close()\n";
  const auto outputSays = [this] { return fs::exists(out) && testsupport::readFile(out) == "ready"; };
  // Stopped once it is stuck where the stop cannot reach it.
  const std::string stuck = "local gc = newproxy(true)\ngetmetatable(gc).__gc = function()\n" + ready +
                            "while true do end\nend\ngc = nil\n";
  for (const std::string& code : {start + stuck + "collectgarbage()\nStep('2')\n",
                                  start + "Step('2')\n" + stuck + "collectgarbage()\n"}) {
    SCOPED_TRACE(code);
    fs::remove(pidFile);
    fs::remove(out);
    Stopper stopper{outputSays, SIGTERM};
    whileRunning = std::ref(stopper);
    const auto r = runCase(program, code);
    EXPECT_EQ(r.signal, SIGTERM) << r.err;
    const std::vector<std::string> ran = code.find("Step('2')\nlocal gc") != std::string::npos
                                             ? std::vector<std::string>{"execute Step 1", "execute Step 2",
                                                                        "rollback Step 2", "rollback Step 1"}
                                             : std::vector<std::string>{"execute Step 1", "rollback Step 1"};
    EXPECT_EQ(journalLines(), ran);
    EXPECT_LT(ended - stopper.sent, kStopBound);
    ASSERT_TRUE(childStarted());
    const pid_t child = std::stoi(testsupport::readFile(pidFile));
    EXPECT_FALSE(runs(child)) << "the command still runs";
    ::kill(child, SIGKILL);
  }
}

// The script's own reads of the terminal while an io.popen command runs (and has the terminal on loan) get
// what the user types: under a job-control shell the installer used to be stopped by SIGTTIN ("Stopped", the
// line went to the shell, the user had to type fg); without one the read returned nil at once. Each road to
// the standard input reads the same way, and the command has the terminal again after the read.
TEST_F(BootstrapEndings, TheScriptReadsTheTerminalWhileACommandRuns) {
  // The group that owns the terminal now, as the script sees it (its own is then the command's).
  const std::string owner =
      "local function owner()\n"
      "  local f = io.open('/proc/self/stat') local s = f:read('*a') f:close()\n"
      "  local group, foreground = s:match('^%d+ %b() %S+ %d+ (%d+) %d+ %d+ (%-?%d+)')\n"
      "  return group == foreground and 'installer' or 'other'\n"
      "end\n";
  const auto script = [&](const std::string& read) {
    return std::string(kWriter) + owner +
           "local p = io.popen('cat >/dev/null', 'w')\n"
           "local before = owner()\n"
           "io.write('ready> ') io.flush()\n"
           "local line = " +
           read +
           "\n"
           "local after = owner()\n"
           "write(before, line, after, p:close())\n";
  };
  const struct { const char* read; } reads[] = {{"io.read('*l')"}, {"io.stdin:read('*l')"}, {"io.lines()()"}};
  const fs::path program = pack(kCaseRunner);
  for (const char* mode : {"shell", "foreground"}) {
    for (const auto& r : reads) {
      SCOPED_TRACE(std::string(mode) + ": " + r.read);
      fs::remove(journal);
      fs::remove(out);
      const fs::path file = dir.path() / "case.lua";
      testsupport::writeFile(file, script(r.read));
      testsupport::ProgramOptions options;
      options.environment = {{"TMPDIR", tmp.string()}};
      const auto run = testsupport::runProgram(
          {"/usr/bin/python3", env("TERMINAL_DRIVER"), mode, "20", "ready> ", "typed by the user\\n", "--",
           program.string(), "/s", "/log", (dir.path() / "run.log").string(), "/z",
           "journal=" + journal.string(), "out=" + out.string(), "case=" + file.string()},
          options);
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "exit=0 signal=0 hung=0") << run.out;
      EXPECT_EQ(fs::exists(out) ? output() : "(nothing written)", "other,typed by the user,other,true")
          << run.out;
      EXPECT_EQ(run.out.find("Stopped"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("command not found"), std::string::npos) << "the line went to the shell";
      EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1"}));
    }
  }
}

// A Ctrl-C typed while an io.popen command has the terminal on loan reaches that command alone; the run stops
// as it would have (rolled back, ended by SIGINT) once the script waits on the terminal, without waiting for
// a line: the script's next read used to wait for the user's next line first.
TEST_F(BootstrapEndings, ACtrlCThatReachedACommandStopsTheRunAtTheNextRead) {
  const std::string script =
      "local function owner()\n"
      "  local f = io.open('/proc/self/stat') local s = f:read('*a') f:close()\n"
      "  local group, foreground = s:match('^%d+ %b() %S+ %d+ (%d+) %d+ %d+ (%-?%d+)')\n"
      "  return group == foreground and 'installer' or 'other'\n"
      "end\n"
      "local p = io.popen('sleep 60', 'w')\n"
      "io.write('ready> ') io.flush()\n"
      // The terminal comes back the moment the interrupted command ends.
      "local limit = os.time() + 30\n"
      "while owner() ~= 'installer' and os.time() < limit do end\n"
      "io.read('*l')\n"
      "Step('after the read')\n";
  const fs::path program = pack(kCaseRunner);
  const fs::path file = dir.path() / "case.lua";
  testsupport::writeFile(file, script);
  testsupport::ProgramOptions options;
  options.environment = {{"TMPDIR", tmp.string()}};
  const auto run = testsupport::runProgram(
      {"/usr/bin/python3", env("TERMINAL_DRIVER"), "foreground", "20", "ready> ", "\\x03", "--",
       program.string(), "/s", "/log", (dir.path() / "run.log").string(), "/z", "journal=" + journal.string(),
       "out=" + out.string(), "case=" + file.string()},
      options);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "exit=-1 signal=2 hung=0") << run.out;
  EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "rollback Step 1"}));
  EXPECT_NE(logText().find("the command was interrupted at the terminal; stopping the run"),
            std::string::npos)
      << logText();
}

// A Ctrl-C that ended an io.popen command (it had the terminal, so the interrupt reached it alone) stops the
// run before the script does anything more, whether the script read the command's output to its end or left
// its file open: no operation starts after it, and a script that ends right there does not end with success.
TEST_F(BootstrapEndings, ACtrlCThatEndedACommandStopsTheRunBeforeMoreWork) {
  const std::string command = "local p = io.popen(\"printf 'ready> ' >/dev/tty; exec sleep 60\")\n";
  const std::string readToEnd = "for line in p:lines() do end\n";
  // Until the command has ended and the terminal is back, without a look at the command's file.
  const std::string awaitEnd =
      "local function owner()\n"
      "  local f = io.open('/proc/self/stat') local s = f:read('*a') f:close()\n"
      "  local group, foreground = s:match('^%d+ %b() %S+ %d+ (%d+) %d+ %d+ (%-?%d+)')\n"
      "  return group == foreground and 'installer' or 'other'\n"
      "end\n"
      "local limit = os.time() + 30\n"
      "while owner() ~= 'installer' and os.time() < limit do end\n";
  const struct {
    const char* what;
    std::string code;
  } cases[] = {
      {"an operation after the read", command + readToEnd + "Step('after the command')\n"},
      {"the script's end after the read", command + readToEnd},
      {"an operation with the file open", command + awaitEnd + "Step('after the command')\n"},
      {"the script's end with the file open", command + awaitEnd},
  };
  const fs::path program = pack(kCaseRunner);
  const fs::path file = dir.path() / "case.lua";
  testsupport::ProgramOptions options;
  options.environment = {{"TMPDIR", tmp.string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(journal);
    testsupport::writeFile(file, c.code);
    const auto run = testsupport::runProgram(
        {"/usr/bin/python3", env("TERMINAL_DRIVER"), "foreground", "20", "ready> ", "\\x03", "--",
         program.string(), "/s", "/log", (dir.path() / "run.log").string(), "/z",
         "journal=" + journal.string(), "out=" + out.string(), "case=" + file.string()},
        options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "exit=-1 signal=2 hung=0") << run.out;
    EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1", "rollback Step 1"}));
  }
}

// A failure after the script unloaded its modules rolls back only what ran since; the log names each
// operation passed over because its object was deleted.
TEST_F(BootstrapEndings, RollbackNamesTheOperationsTheScriptUnloaded) {
  const fs::path program = pack(kCaseRunner);
  const auto r =
      runCase(program, "Echo('x')\nUnloadAll()\nImport('sample_module.so')\nStep('2')\nRaise('3')\n");
  EXPECT_EQ(r.exitStatus, 30) << r.err;
  EXPECT_EQ(journalLines(),
            (std::vector<std::string>{"execute Step 1", "execute Echo x", "execute Step 2", "execute Raise 3",
                                      "rollback Raise 3", "rollback Step 2"}));
  const std::string log = logText();
  for (const char* name : {"Echo", "Step"}) {
    EXPECT_NE(log.find(std::string("operation '") + name +
                       "' is not rolled back: it was deleted when the script unloaded its modules"),
              std::string::npos)
        << name;
  }
}

// A run started without a standard descriptor (closed by the shell's `<&-` or `>&-`) runs as with /dev/null
// there: the script's read of its standard input used to wait for ever on a descriptor of the program's own
// that had taken the free number.
TEST_F(BootstrapEndings, ARunStartedWithoutAStandardDescriptor) {
  const fs::path program = pack(kCaseRunner);
  const fs::path file = dir.path() / "case.lua";
  testsupport::writeFile(file, std::string(kWriter) + "print('printed')\nwrite(tostring(io.read('*l')))\n");
  for (const char* closed : {"<&-", ">&-", "2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(closed);
    fs::remove(journal);
    fs::remove(out);
    testsupport::ProgramOptions options;
    options.environment = {{"TMPDIR", tmp.string()}};
    // A run that waits for ever is ended long after a run on a loaded machine would have.
    const auto r =
        testsupport::runProgram({"/usr/bin/timeout", "-s", "KILL", "300", "/bin/sh", "-c",
                                 std::string("exec \"$0\" \"$@\" ") + closed, program.string(), "/s", "/log",
                                 (dir.path() / "run.log").string(), "/z", "journal=" + journal.string(),
                                 "out=" + out.string(), "case=" + file.string()},
                                options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(fs::exists(out) ? output() : "(nothing written)", "nil");
    EXPECT_EQ(journalLines(), (std::vector<std::string>{"execute Step 1"}));
  }
}

namespace {

// A chunk loaded from text without a name is named after its text however many arguments follow (as
// `(loadstring or load)(text, nil, 't', env)` passes them): that name shows no piece of a secret either. A
// name that is no text is refused, as Lua refuses it.
TEST_F(BootstrapRun, ChunkNamesShowNoPieceOfASecretWhateverFollowsTheText) {
  const std::string pad(53, 'z');
  const auto program = pack(
      "local pw = GetSettingA('pw')\n"
      "local text = 'return ' .. string.rep('z', 53) .. pw .. ' +'\n"
      "local cases = {\n"
      "  select(2, loadstring(text, nil, 't')),\n"
      "  select(2, loadstring(text, nil, 't', {})),\n"
      "  select(2, loadstring(text, nil)),\n"
      "}\n"
      "for _, e in ipairs(cases) do Log(e) end\n"
      "Log('refused: ' .. tostring(select(2, pcall(loadstring, text, true))))\n");
  const auto r = run(program, {}, {}, {"pw=Hunter2Pw"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  const std::string log = logText();
  EXPECT_EQ(log.find("Hunt"), std::string::npos) << log;
  const std::string cut = "CBootstrapCmd::LuaLog: [string \"return " + pad + "***...\"]:1: unexpected symbol";
  size_t cuts = 0;
  for (size_t at = log.find(cut); at != std::string::npos; at = log.find(cut, at + 1)) ++cuts;
  EXPECT_EQ(cuts, 3u) << log;
  EXPECT_NE(log.find("CBootstrapCmd::LuaLog: refused: bad argument #2"), std::string::npos) << log;
  EXPECT_NE(log.find("(string expected, got boolean)"), std::string::npos) << log;
}

}  // namespace
