// A packed program whose script ends the run for a reboot, and the start after the "reboot": the program
// is started again from its log-in entry's own Exec line, with the volatile registry gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/bootstrapper/foundation/system/registry_key.h"
#include "installer/bootstrapper/foundation/system/registry_names.h"
#include "platform/system/run_once.h"
#include "platform/text/text.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;

// Returns an empty string for an unset variable, so a missing module or program path shows up as a
// failed run rather than a null pointer.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The arguments of a desktop entry's Exec value: the string escapes undone, then the quoting.
std::vector<std::string> execArguments(const std::string& value) {
  // First pass undoes the string escapes: "\s" becomes a space, "\n" and "\t" control characters,
  // and any other escaped character stands for itself, so "\\\\" gives one backslash; a lone
  // backslash at the end is kept.
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      unescaped += value[i];
    }
  }
  // Second pass splits on unquoted spaces; `any` marks that an argument has begun, so runs of
  // spaces give no empty arguments while a quoted "" still gives one.
  std::vector<std::string> argv;
  std::string current;
  bool inQuotes = false, any = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (inQuotes) {
      // Within quotes a backslash takes the next character as is, so \" yields a quote and \` a
      // backtick.
      if (c == '\\' && i + 1 < unescaped.size()) {
        current += unescaped[++i];
      } else if (c == '"') {
        inQuotes = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      // Setting `any` at the opening quote is what lets an empty quoted argument survive to the
      // push at a space or the end.
      inQuotes = any = true;
    } else if (c == ' ') {
      if (any) argv.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) argv.push_back(current);
  // "%%" is a literal "%".
  for (std::string& a : argv) {
    // Erasing one character of each pair and searching on from at + 1 skips the kept "%": "%%%%"
    // becomes "%%" in two steps, and "100%%" becomes "100%".
    for (size_t at = a.find("%%"); at != std::string::npos; at = a.find("%%", at + 1)) a.erase(at, 1);
  }
  return argv;
}

// Each awkward character must come back unchanged through the real line writer: the space, "$",
// the quote, backtick and backslash, the lone "%" and ";".
TEST(ExecLine, QuotingRoundTrip) {
  const std::vector<std::string> argv = {"/opt/My Setup/set$up\"`\\", "/resume", "100%", "a;b"};
  EXPECT_EQ(execArguments(platform::system::desktopExecLine(argv)), argv);
  // An empty line is the writer's refusal; the test expects it for any argument holding a line
  // break.
  EXPECT_EQ(platform::system::desktopExecLine({"/bin/x", "a\nb"}), "") << "no line break can be carried";
}

// One packed program plays both boots: without the setting phase it asks for a reboot carrying '/z
// phase=2', and the resumed start must see phase 2 together with the colour given to the first
// run.
TEST(BootstrapReboot, ResumesAfterTheReboot) {
  testsupport::TempDir dir;
  const fs::path src = dir / "src";
  const fs::path tmp = dir / "tmp";
  const fs::path out = dir / "out.txt";
  fs::create_directories(src);
  fs::create_directories(tmp);
  testsupport::writeFile(
      src / "bootstrap.lua",
      "Import('reboot_module.so')\n"
      "local function write(s) local f = io.open(os.getenv('REBOOT_OUT'), 'a') f:write(s "
      ".. '\\n') f:close() end\n"
      "if GetSettingA('phase') == '2' then\n"
      "  write('phase2 ' .. tostring(RebootCheck()) .. ' ' .. GetSettingA('colour', 'lost'))\n"
      "else\n"
      "  write('before ' .. tostring(RebootCheck()))\n"
      "  NeedReboot()\n"
      "  write('after ' .. tostring(RebootCheck()))\n"
      "  DeleteInstaller()\n"
      "  StartReboot(true, false, '/z phase=2')\n"
      "  write('not reached')\n"
      "end\n");
  // The manifest lists the script and the module named by REBOOT_MODULE, each as "path=".
  testsupport::writeFile(src / "cfg.dat", "[Manifest.zip]\n" + (src / "bootstrap.lua").string() + "=\n" +
                                              env("REBOOT_MODULE") + "=\n");
  const fs::path program = dir / "Setup";
  // "/p" names the program to write and "/c" its manifest.
  const auto packed = testsupport::runProgram(
      {env("BOOTSTRAPPER_EXE"), "/p", program.string(), "/c", (src / "cfg.dat").string(), "/s"});
  ASSERT_EQ(packed.exitStatus, 0) << packed.err;

  // Each "boot" has its own runtime folder: the volatile keys of the one before are gone.
  fs::create_directories(dir / "boot1");
  fs::create_directories(dir / "boot2");
  // Each runtime folder is private to the owner, as a real one is.
  fs::permissions(dir / "boot1", fs::perms::owner_all);
  fs::permissions(dir / "boot2", fs::perms::owner_all);
  // TMPDIR is shared by both boots, so the leftover check after the first run also covers what the
  // second would find.
  auto options = [&](const char* boot) {
    testsupport::ProgramOptions o;
    o.environment = {
        {"TMPDIR", tmp.string()}, {"XDG_RUNTIME_DIR", (dir / boot).string()}, {"REBOOT_OUT", out.string()}};
    return o;
  };
  const auto first = testsupport::runProgram(
      {program.string(), "/s", "/log", (dir / "run1.log").string(), "/z", "colour=red"}, options("boot1"));
  // The log is written in UTF-16LE and is turned into UTF-8 before it is searched.
  const std::string log1 = platform::text::utf16leToUtf8(testsupport::readFile(dir / "run1.log"));
  ASSERT_EQ(first.exitStatus, 0) << first.err << log1;
  // RebootCheck is false until NeedReboot and true after it; no "not reached" line shows that
  // StartReboot ended the run.
  EXPECT_EQ(testsupport::readFile(out), "before false\nafter true\n");
  EXPECT_TRUE(fs::exists(program)) << "kept for the resumed start though a module asked for its deletion";
  // Ending for a reboot must still remove the run's output folder: any entry left in TMPDIR fails
  // the test.
  for (const auto& entry : fs::directory_iterator(tmp)) ADD_FAILURE() << "left behind: " << entry.path();
  EXPECT_NE(log1.find("CBootstrapCmd::HandleReboot: setting resume command line [\"" + program.string() +
                      "\" /s /log"),
            std::string::npos)
      << log1;

  // A read-only handle is enough to check the resume value the first run stored for the current
  // user.
  const CRegistryKey user(CRegistryKey::kCurrentUser, CRegistryKey::kKeyRead);
  ASSERT_TRUE(user.ValueExists(kInstallerKey, kResumeValue));
  // One /z with the run's items and the script's: a second /z would drop colour.
  EXPECT_NE(user.ReadString(kInstallerKey, kResumeValue).find("/z colour=red phase=2"), std::string::npos)
      << user.ReadString(kInstallerKey, kResumeValue);
  // The log-in entry must pass the standard desktop-file validator, or a session would not start
  // it.
  const std::string entryPath = platform::system::runOnceEntryPath(kRunOnceEntryName);
  ASSERT_TRUE(fs::exists(entryPath));
  const auto valid = testsupport::runProgram({"/usr/bin/desktop-file-validate", entryPath});
  EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;

  std::string exec;
  {
    std::ifstream in(entryPath);
    // The last Exec= line wins, which is fine for a valid entry with a single one.
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    }
  }
  const std::vector<std::string> argv = execArguments(exec);
  // The entry carries only the program and /resume; the rest of the command line comes back from
  // the stored resume value.
  ASSERT_EQ(argv, (std::vector<std::string>{program.string(), "/resume"}));

  const auto second = testsupport::runProgram(argv, options("boot2"));
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  // The second run adds one line: RebootCheck is false in the new boot and colour is still red.
  EXPECT_EQ(testsupport::readFile(out), "before false\nafter true\nphase2 false red\n");
  EXPECT_FALSE(user.ValueExists(kInstallerKey, kResumeValue)) << "the resume value is used once";
  EXPECT_FALSE(fs::exists(entryPath)) << "and so is the log-in entry";
}

// A user other than root reads the machine's values (reading asks for no write right) and gets the
// administrator's right only from the machine's policy, which only root could have set.
TEST(BootstrapReboot, NonRootUserReadsMachineValuesAndPolicy) {
  // Giving folders to nobody and running as nobody both need root.
  if (!testsupport::canRunAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  unsigned uid = 0, gid = 0;
  ASSERT_TRUE(testsupport::nobodyIds(&uid, &gid));
  testsupport::ReadableTempDir rt;
  const fs::path registry = rt / "registry";
  const fs::path src = rt / "src";
  fs::create_directories(src);
  fs::create_directories(registry / "HKCU");
  // Only the user store under registry/HKCU goes to nobody; the machine store above it stays
  // root's.
  for (const char* folder : {"home", "run", "tmp", "registry/HKCU"}) {
    fs::create_directories(rt / folder);
    ASSERT_EQ(::chown((rt / folder).c_str(), uid, gid), 0);
    fs::permissions(rt / folder, fs::perms::owner_all);
  }
  const fs::path out = rt / "tmp" / "out.txt";

  // The machine's store is seeded by root, beside the test's own.
  const std::string own = env("PLATFORM_REGISTRY_ROOT");
  ::setenv("PLATFORM_REGISTRY_ROOT", registry.c_str(), 1);
  const char* policy = "Software\\Policies\\Microsoft\\Windows\\Installer";
  {
    // The machine value and the policy are written while PLATFORM_REGISTRY_ROOT points at this
    // test's store, and the variable is restored right after so the test's own store is untouched.
    const CRegistryKey machine(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess);
    machine.WriteString("Software\\Test", "Name", "machine value");
    machine.WriteDword(policy, "AlwaysInstallElevated", 1);
  }
  ::setenv("PLATFORM_REGISTRY_ROOT", own.c_str(), 1);

  // The script reads the machine value before VerifyUserIsAdmin, so both runs print it whether or
  // not the check passes.
  testsupport::writeFile(
      src / "bootstrap.lua",
      "local f = io.open(os.getenv('REBOOT_OUT'), 'a')\n"
      "f:write(tostring(A(ReadRegistry('HKLM', 'Software\\\\Test', 'Name'))) .. '\\n') f:close()\n"
      "VerifyUserIsAdmin()\n");
  testsupport::writeFile(src / "cfg.dat", "[Manifest.zip]\n" + (src / "bootstrap.lua").string() + "=\n");
  const fs::path program = rt / "Setup";
  const auto packed = testsupport::runProgram(
      {env("BOOTSTRAPPER_EXE"), "/p", program.string(), "/c", (src / "cfg.dat").string(), "/s"});
  ASSERT_EQ(packed.exitStatus, 0) << packed.err;
  // Read and execute rights for others let nobody start the root-owned program.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);

  testsupport::ProgramOptions options;
  options.asNobody = true;
  const std::string home = (rt / "home").string();
  // Every per-user folder points into nobody's private home, so the run writes nothing of root's.
  options.environment = {{"HOME", home},
                         {"XDG_CONFIG_HOME", home + "/.config"},
                         {"XDG_DATA_HOME", home + "/.local/share"},
                         {"XDG_STATE_HOME", home + "/.local/state"},
                         {"XDG_CACHE_HOME", home + "/.cache"},
                         {"XDG_RUNTIME_DIR", (rt / "run").string()},
                         {"TMPDIR", (rt / "tmp").string()},
                         {"PLATFORM_REGISTRY_ROOT", registry.string()},
                         {"REBOOT_OUT", out.string()}};
  const std::vector<std::string> argv = {program.string(), "/s", "/log", (rt / "tmp" / "run.log").string()};
  const auto allowed = testsupport::runProgram(argv, options);
  // With the policy value set, a user other than root passes the admin check.
  EXPECT_EQ(allowed.exitStatus, 0) << allowed.err;

  ::setenv("PLATFORM_REGISTRY_ROOT", registry.c_str(), 1);
  // The policy is removed as root through the machine store, the only place the right can come
  // from.
  CRegistryKey(CRegistryKey::kLocalMachine, CRegistryKey::kKeyAllAccess)
      .DeleteValue(policy, "AlwaysInstallElevated");
  ::setenv("PLATFORM_REGISTRY_ROOT", own.c_str(), 1);
  const auto refused = testsupport::runProgram(argv, options);
  // Without the policy the admin check ends the run with status 30, after the read already ran.
  EXPECT_EQ(refused.exitStatus, 30) << refused.err;
  EXPECT_EQ(testsupport::readFile(out), "machine value\nmachine value\n");
}

}  // namespace
