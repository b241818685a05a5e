// The maintenance commands run in-process, with the process state a start-up would give them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "installer/bootstrapper/commands/list_cmd.h"
#include "installer/bootstrapper/commands/pack_cmd.h"
#include "installer/bootstrapper/commands/package_manager_factory.h"
#include "installer/bootstrapper/commands/unpack_cmd.h"
#include "installer/bootstrapper/foundation/config/command_line.h"
#include "installer/bootstrapper/foundation/config/configuration_file.h"
#include "installer/bootstrapper/foundation/messages/error_ids.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/foundation/run/app_state.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/package/block_pool.h"
#include "installer/bootstrapper/package/bzip_package.h"
#include "installer/bootstrapper/package/package_format.h"
#include "installer/bootstrapper/package/package_manager.h"
#include "platform/resource/resource_file.h"
#include "platform/resource/version_block.h"
#include "platform/system/file_io.h"
#include "platform/text/text.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
namespace res = platform::resource;
using testsupport::readFile;
using testsupport::writeFile;

int fatalId(const std::function<void()>& f) {
  try {
    f();
  } catch (const CFatalException& e) {
    return e.id;
  }
  return -1;
}

std::string rawEntry(const std::string& name, const std::string& data) {
  std::string out = package::encodeNameRecord(name);
  char len[4];
  package::putU32(reinterpret_cast<uint8_t*>(len), uint32_t(data.size()));
  if (!data.empty()) out.append(len, 4).append(data);
  package::EntryHeader h;
  h.entryLength = out.size();
  h.fileSize = data.size();
  const auto hdr = package::encodeHeader(h);
  return out + std::string(hdr.begin(), hdr.end());
}

struct CommandTest : ::testing::Test {
  testsupport::TempDir dir;
  fs::path base = dir / "base";

  void SetUp() override {
    fs::copy_file("/proc/self/exe", base);  // a program as shipped: resource section, no package
    CAppState* s = CAppState::GetInstance();
    s->silent = true;
    s->configuration = new CConfigurationFile();
    s->packageManager = CreatePackageManager();
  }
  void TearDown() override {
    CAppState* s = CAppState::GetInstance();
    delete s->packageManager.exchange(nullptr);
    delete s->configuration.exchange(nullptr);
    delete s->commandLine.exchange(nullptr);
  }
  void commandLine(std::vector<std::string> args) {
    args.insert(args.begin(), "bootstrapper");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    delete CAppState::GetInstance()->commandLine.exchange(new CCommandLine(int(argv.size()), argv.data()));
  }
  // `bytes` (raw entries) as the package of a copy of the program at `pkg`: /e strips it to a program copy
  // of the program's size and its 8-byte end-of-package slot (a plain package holds no program and gets
  // none).
  uintmax_t programWith(const fs::path& pkg, const std::string& bytes) {
    fs::copy_file(base, pkg, fs::copy_options::overwrite_existing);
    uint64_t slot = 0;
    {
      CBzipPackage made;
      made.OpenPackage(pkg.string(), CBzipPackage::kReadWrite);
      slot = made.GetSlotPosition();
      made.ClosePackage();
    }
    std::string whole = readFile(pkg) + bytes;
    package::putU64(reinterpret_cast<uint8_t*>(whole.data() + slot), whole.size());
    writeFile(pkg, whole);
    return fs::file_size(base) + 8;
  }
  std::vector<std::string> entries(const fs::path& p) {
    CBzipPackage pk;
    pk.OpenPackage(p, CBzipPackage::kReadOnly);
    return pk.ListFilenames();
  }
  // Files and a configuration whose manifest paths go through references and a /z override.
  fs::path makeConfiguration() {
    fs::create_directories(dir / "src" / "other");
    writeFile(dir / "src" / "Readme.TXT", std::string(1500, 'r'));
    writeFile(dir / "src" / "app.bin", std::string(2 * 1048576 + 5, '\x07'));
    writeFile(dir / "src" / "other" / "readme.txt", "a second readme");
    writeFile(dir / "src" / "raw.dat", "stored as is");
    const fs::path cfg = dir / "setup.cfg";
    writeFile(
        cfg,
        "[Data Store]\nsrc=/nowhere\n\n[Paths]\nbin=app.bin\n\n"
        "[Manifest.zip]\nreadme=${src}/Readme.TXT\napp=${src}/${Paths:bin}\ndup=${src}/other/readme.txt\n\n"
        "[Manifest.raw]\n" +
            (dir / "src" / "raw.dat").string() + "=\n");
    return cfg;
  }
};

TEST_F(CommandTest, ListOutputText) {
  writeFile(dir / "Setup.pkg", rawEntry("b.txt", std::string(1500, 'b')) + rawEntry("a.txt", "") +
                                   rawEntry("c.bin", std::string(1048576, 'c')));
  EXPECT_EQ(CListPackageContentsCmd::BuildListing((dir / "Setup.pkg").string()),
            "Setup.pkg contains:\n"
            "Filename: a.txt; Filesize: 0.000 KB\r\n"
            "Filename: b.txt; Filesize: 1.500 KB\r\n"
            "Filename: c.bin; Filesize: 1048.576 KB\r\n");
  writeFile(dir / "empty.pkg", "");
  // The run's manager lists every package it was given; a fresh run has only this one.
  delete CAppState::GetInstance()->packageManager.exchange(CreatePackageManager());
  EXPECT_EQ(CListPackageContentsCmd::BuildListing((dir / "empty.pkg").string()),
            "empty.pkg contains:\nNo Files");

  commandLine({"/l", "/P", (dir / "Setup.pkg").string()});
  CListPackageContentsCmd cmd;
  try {
    cmd.Do();  // silent: the text goes to the log only
  } catch (const CFatalException& e) {
    ADD_FAILURE() << e.id << " " << e.payloadOne;
  }
}

TEST_F(CommandTest, PackFromConfigurationWithReferencesIntoAProgram) {
  const fs::path cfg = makeConfiguration();
  const fs::path out = dir / "dist" / "MySetup";
  commandLine({"/p", out.string(), "/c", cfg.string(), "/P", base.string(), "/z",
               "src=" + (dir / "src").string(), "/pv", "2.5.1.9", "/pn", "Brevik Tools"});
  CPackCmd cmd;
  cmd.Do();
  ASSERT_TRUE(fs::exists(out));
  // The second readme conflicts by name and is skipped; the run still succeeds.
  EXPECT_EQ(entries(out), (std::vector<std::string>{"app.bin", "raw.dat", "readme.txt"}));
  CBzipPackage pk;
  pk.OpenPackage(out, CBzipPackage::kReadOnly);
  for (const auto& e : pk.GetEntries()) EXPECT_EQ(e.flags, e.name == "raw.dat" ? 0u : 1u) << e.name;
  EXPECT_EQ(pk.GetFileSize("readme.txt"), 1500u);
  // The program image is the base's, stamped with the version and name.
  auto ver = res::loadResource(out, res::kTypeVersion, res::resourceName(1));
  ASSERT_TRUE(ver);
  auto block = res::decodeVersionBlock(*ver);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->productVersionMs, 0x00020005u);
  EXPECT_EQ(block->productVersionLs, 0x00010009u);
  EXPECT_EQ(res::slotText(block->find("ProductName")->slot), u"Brevik Tools");
  EXPECT_EQ(res::slotText(block->find("ProductVersion")->slot), u"2.5.1.9");
  // The working copy of the configuration is gone, the original untouched.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(e.path().filename().string().rfind("kvpack.", 0), std::string::npos) << e.path();
  EXPECT_EQ(readFile(cfg).find("src=/nowhere") != std::string::npos, true);
}

// /pv and /pn given without a value (or with an empty one) write nothing: the base's version strings and
// numbers stay as they were.
TEST_F(CommandTest, VersionOptionsWithoutAValueKeepTheBasesVersion) {
  const fs::path cfg = makeConfiguration();
  auto before = res::decodeVersionBlock(*res::loadResource(base, res::kTypeVersion, res::resourceName(1)));
  ASSERT_TRUE(before);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"/pv", "/pn"}, std::vector<std::string>{"/pv", "", "/pn", ""}}) {
    const fs::path out = dir / "NoVersion";
    std::vector<std::string> args{"/p", out.string(),  "/c", cfg.string(),
                                  "/P", base.string(), "/z", "src=" + (dir / "src").string()};
    args.insert(args.end(), options.begin(), options.end());
    commandLine(args);
    CPackCmd cmd;
    cmd.Do();
    auto after = res::decodeVersionBlock(*res::loadResource(out, res::kTypeVersion, res::resourceName(1)));
    ASSERT_TRUE(after);
    EXPECT_EQ(res::slotText(after->find("ProductName")->slot),
              res::slotText(before->find("ProductName")->slot));
    EXPECT_EQ(res::slotText(after->find("ProductVersion")->slot),
              res::slotText(before->find("ProductVersion")->slot));
    EXPECT_EQ(after->productVersionMs, before->productVersionMs);
    EXPECT_EQ(after->productVersionLs, before->productVersionLs);
  }
}

TEST_F(CommandTest, PackWithoutBaseMakesAPlainPackage) {
  const fs::path cfg = makeConfiguration();
  const fs::path out = dir / "plain.pkg";
  commandLine({"/p", out.string(), "/X", "/c", cfg.string(), "/P", base.string(), "/z",
               "Data Store:src=" + (dir / "src").string()});
  CPackCmd cmd;
  cmd.Do();
  EXPECT_EQ(entries(out), (std::vector<std::string>{"app.bin", "raw.dat", "readme.txt"}));
  EXPECT_EQ(readFile(out).substr(0, 4),
            std::string("\x0a\x00\x00\x00", 4));  // starts with the name record of readme.txt
}

TEST_F(CommandTest, OverridesAndTheDefaultOutput) {
  const fs::path cfg = makeConfiguration();
  writeFile(dir / "src" / "alt.bin", "alternative");
  writeFile(dir / "src" / "x=y.bin", "odd name");
  // section:key=value sets that section's key; a value holding "=" keeps its text after the last "=".
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());  // start-up makes the program's folder the current one
  commandLine({"/p", "/c", cfg.string(), "/P", base.string(), "/z", "src=" + (dir / "src").string(),
               "Paths:bin=alt.bin", "Opt:level=quux42"});
  CLog* log = CLog::GetInstance();
  log->Open((dir / "pack.log").string());
  log->SetLevel(5);  // the debug lines of the configuration look-ups too
  CPackCmd cmd;
  try {
    cmd.Do();
  } catch (const CFatalException& e) {
    ADD_FAILURE() << e.id << " " << e.payloadOne;
  }
  log->Close();
  log->SetLevel(3);
  fs::current_path(previous);
  // /z values may be passwords under any key name: the log names the keys only, in the merge line, in the
  // configuration's "Setting" line and in the INI layer's lines, at every level.
  const std::string logged = platform::text::utf16leToUtf8(readFile(dir / "pack.log").substr(2));
  EXPECT_NE(logged.find("overrides: 'src=********,Paths:bin=********,Opt:level=********'"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Setting Paths:bin to ********"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("alt.bin'"), std::string::npos);
  EXPECT_EQ(logged.find("to alt.bin"), std::string::npos);
  EXPECT_EQ(logged.find("quux42"), std::string::npos) << logged;
  // Each manifest is read once, not again for every key's value.
  for (const std::string section : {"Manifest.zip", "Manifest.raw"}) {
    size_t reads = 0;
    for (size_t at = 0; (at = logged.find("CIniFile: Section " + section + " has ", at)) != std::string::npos;
         ++at)
      ++reads;
    EXPECT_EQ(reads, 1u) << section;
    EXPECT_EQ(logged.find("CIniFile: Got " + section + ":"), std::string::npos) << section;
  }
  EXPECT_EQ(cmd.GetOutputPath(), (dir / "Setup.exe").string());
  EXPECT_EQ(entries(dir / "Setup.exe"), (std::vector<std::string>{"alt.bin", "raw.dat", "readme.txt"}));

  writeFile(dir / "eq.cfg", "[Manifest.raw]\nfile=${target}\n");
  commandLine({"/p", (dir / "eq.pkg").string(), "/X", "/c", (dir / "eq.cfg").string(), "/z",
               "target=ignored=" + (dir / "src" / "raw.dat").string()});
  CPackCmd eq;
  eq.Do();
  EXPECT_EQ(entries(dir / "eq.pkg"), std::vector<std::string>{"raw.dat"});
}

// A pack killed before its clean-up leaves its working files: the copy of the package being made, beside
// the package, and its configuration's working folder in the temporary folder. A later pack there removes
// only entries exactly as a pack makes them (name, kind, mode), the user's own, that no live pack holds; all
// are two hours old unless the case says otherwise, since age alone decides nothing.
TEST_F(CommandTest, PackRemovesStaleWorkingFilesOfKilledPacks) {
  namespace sys = platform::system;
  const fs::path cfg = makeConfiguration();
  const fs::path outDir = dir / "dist";
  const fs::path tmp = dir / "tmp";
  fs::create_directories(outDir);
  fs::create_directories(tmp);
  enum Kind { File, Folder, LockedFolder, Link };
  struct Leftover {
    fs::path path;
    Kind kind;
    mode_t mode;
    bool old;
    bool removed;
  };
  std::vector<Leftover> leftovers = {
      {outDir / ".pack-Ab12Cd-plain.pkg", File, 0600, true, true},  // as a killed pack onto plain.pkg left it
      {outDir / ".pack-Ab12Cd-young.pkg", File, 0600, false, false},
      {outDir / ".pack-backup-2024.tar", File, 0600, true, false},   // the user's, of another output's form
      {outDir / ".pack-Zz99yy-other.bin", File, 0600, true, false},  // another output's
      {outDir / ".pack-Cc33Dd-plain.pkg", File, 0644, true, false},  // not the mode a pack gives it
      {outDir / ".pack-Ab1-short.pkg", File, 0600, true, false},
      {outDir / ".pack-Ab12Cd-", File, 0600, true, false},
      {outDir / "notes.pkg", File, 0600, true, false},
      {outDir / ".pack-Qq11Rr-plain.pkg", Folder, 0700, true, false},
      {outDir / ".pack-Ll22Kk-plain.pkg", Link, 0600, true, false},
      {tmp / "kvpack.X1y2Z3", LockedFolder, 0700, true, true},
      {tmp / "kvpack.young1", LockedFolder, 0700, false, false},
      {tmp / "kvpack.photos", LockedFolder, 0755, true, false},  // the user's 0755 folder
      {tmp / "kvpack.Pp44Qq", Folder, 0700, true, false},        // nothing shows a pack made it
      {tmp / "kvpack.X1y2Z3.keep", LockedFolder, 0700, true, false},
      {tmp / "kvpack.Aa11Bb", File, 0700, true, false},
      {tmp / "kvpack.Ll55Mm", Link, 0700, true, false},
  };
  const auto twoHoursAgo = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  writeFile(elsewhere / "p.jpg", "a photo");
  for (const Leftover& l : leftovers) {
    switch (l.kind) {
      case File:
        writeFile(l.path, std::string(100, 'x'));
        break;
      case Folder:
      case LockedFolder:
        fs::create_directories(l.path);
        writeFile(l.path / "p.jpg", "left");
        if (l.kind == LockedFolder) writeFile(l.path / sys::kLiveLockFile, "");
        break;
      case Link:
        fs::create_symlink(elsewhere, l.path);
        break;
    }
    if (l.kind != Link) {
      fs::permissions(l.path, fs::perms(l.mode));
      if (l.old) fs::last_write_time(l.path, twoHoursAgo);
    }
  }
  // Two that a live pack holds.
  const fs::path liveCopy = outDir / ".pack-Lv12Ab-plain.pkg", liveFolder = tmp / "kvpack.Lv34Cd";
  writeFile(liveCopy, "being packed");
  fs::permissions(liveCopy, fs::perms(0600));
  fs::last_write_time(liveCopy, twoHoursAgo);
  fs::create_directories(liveFolder);
  fs::permissions(liveFolder, fs::perms(0700));
  sys::FileLock liveLocks[] = {sys::holdLive(liveCopy.string(), sys::LeftoverKind::File),
                               sys::holdLive(liveFolder.string(), sys::LeftoverKind::Folder)};
  fs::last_write_time(liveFolder, twoHoursAgo);
  fs::path othersOwn;
  unsigned uid = 0, gid = 0;
  if (::geteuid() == 0 && testsupport::nobodyIds(&uid, &gid)) {
    othersOwn = outDir / ".pack-Nb0dy1-plain.pkg";
    writeFile(othersOwn, "theirs");
    fs::permissions(othersOwn, fs::perms(0600));
    ASSERT_EQ(::chown(othersOwn.c_str(), uid, gid), 0);
    fs::last_write_time(othersOwn, twoHoursAgo);
  }
  commandLine({"/p", (outDir / "plain.pkg").string(), "/X", "/c", cfg.string(), "/T", tmp.string(), "/z",
               "src=" + (dir / "src").string(), "note=a=b"});
  CLog* log = CLog::GetInstance();
  log->Open((dir / "pack.log").string());
  CPackCmd cmd;
  cmd.Do();
  log->Close();
  EXPECT_EQ(entries(outDir / "plain.pkg"), (std::vector<std::string>{"app.bin", "raw.dat", "readme.txt"}));
  for (const Leftover& l : leftovers) EXPECT_EQ(fs::exists(fs::symlink_status(l.path)), !l.removed) << l.path;
  EXPECT_EQ(readFile(elsewhere / "p.jpg"), "a photo");
  EXPECT_TRUE(fs::exists(liveCopy));
  EXPECT_TRUE(fs::exists(liveFolder));
  if (!othersOwn.empty()) {
    EXPECT_TRUE(fs::exists(othersOwn)) << "another user's";
  }
  const std::string logged = platform::text::utf16leToUtf8(readFile(dir / "pack.log").substr(2));
  EXPECT_NE(logged.find("the value for 'note' holds more than one \"=\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("for 'src'"), std::string::npos);
}

// The pack log reads file by file, as the pack loop runs: a file's adding lines, its refusal or conflict
// lines, then its "packed" line, before the next file begins, although the files are read ahead of the
// one being written. A missing manifest file fails after the files before it.
TEST_F(CommandTest, PackLogsEachFileInItsTurn) {
  struct ParallelBlocks {
    ParallelBlocks() { package::setBlockParallelism(4); }
    ~ParallelBlocks() { package::setBlockParallelism(0); }
  } parallel;
  const fs::path cfg = makeConfiguration();
  const std::string src = (dir / "src").string();
  writeFile(dir / "missing.cfg",
            "[Manifest.zip]\na=" + src + "/Readme.TXT\nb=" + src + "/nothere.bin\nc=" + src + "/raw.dat\n");
  // A quoted key names its file without the quotes; a repeated key (in any case) takes the first one's
  // value; a key holding the separator of a key list is one key.
  writeFile(dir / "src" / "a,b.txt", "comma");
  writeFile(dir / "keys.cfg", "[Data Store]\nsrc=/nowhere\n[Manifest.zip]\n\"" + src +
                                  "/Readme.TXT\"=\napp=${src}/app.bin\nAPP=${src}/raw.dat\n" + src +
                                  "/a,b.txt=\n[Manifest.raw]\nraw=${Data Store:src}/raw.dat\n");
  struct Case {
    const char* name;
    fs::path configuration;
    int id;
    std::vector<std::string> lines;
  };
  const std::string readme = src + "/Readme.TXT", app = src + "/app.bin", other = src + "/other/readme.txt",
                    raw = src + "/raw.dat";
  // The lines of a file packed, and of one refused for a name already in the package.
  auto added = [](const std::string& p) -> std::vector<std::string> {
    return {"INFO    CBzipPackage::AddFile: Adding " + p + " to the package",
            "INFO    CBzipPackage::AddFile: Successfully added " + p + " to the package",
            "INFO    Pack: packed: " + p};
  };
  auto conflicting = [](const std::string& p, const std::string& name) -> std::vector<std::string> {
    return {"ERROR** CBzipPackage::AddFile: Filename " + name + " already exists in package",
            "WARNING Pack: file " + p +
                "'s filename conflicts with another file in the package, and was not packed",
            "INFO    Pack: packed: " + p};
  };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"all",
       cfg,
       -1,
       {"INFO    CBzipPackage::AddFile: Adding " + readme + " to the package",
        "INFO    CBzipPackage::AddFile: Successfully added " + readme + " to the package",
        "INFO    Pack: packed: " + readme, "INFO    CBzipPackage::AddFile: Adding " + app + " to the package",
        "INFO    CBzipPackage::AddFile: Successfully added " + app + " to the package",
        "INFO    Pack: packed: " + app,
        "ERROR** CBzipPackage::AddFile: Filename readme.txt already exists in package",
        "WARNING Pack: file " + other +
            "'s filename conflicts with another file in the package, and was not packed",
        "INFO    Pack: packed: " + other, "INFO    CBzipPackage::AddFile: Adding " + raw + " to the package",
        "INFO    CBzipPackage::AddFile: Successfully added " + raw + " to the package",
        "INFO    Pack: packed: " + raw}},
      {"missing",
       dir / "missing.cfg",
       kErrFileNotInPackage,
       {"INFO    CBzipPackage::AddFile: Adding " + readme + " to the package",
        "INFO    CBzipPackage::AddFile: Successfully added " + readme + " to the package",
        "INFO    Pack: packed: " + readme,
        "ERROR** Pack: Unable to find file b, path " + src + "/nothere.bin"}},
      {"keys", dir / "keys.cfg", -1,
       join({added(readme), added(app), conflicting(app, "app.bin"), added(src + "/a,b.txt"), added(raw)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path logFile = dir / (std::string(c.name) + ".log");
    commandLine({"/p", (dir / c.name).string(), "/X", "/c", c.configuration.string(), "/z", "src=" + src});
    CLog* log = CLog::GetInstance();
    log->Open(logFile.string());
    CPackCmd cmd;
    EXPECT_EQ(fatalId([&] { cmd.Do(); }), c.id);
    cmd.Rollback();
    log->Close();
    std::vector<std::string> lines;
    std::istringstream in(platform::text::utf16leToUtf8(readFile(logFile).substr(2)));
    for (std::string line; std::getline(in, line);) {
      line = line.substr(0, line.find('\r')).substr(line.find(':') + 1);
      if (line.find("CBzipPackage::AddFile") != std::string::npos || line.find("Pack:") != std::string::npos)
        lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(CommandTest, PackFailuresAndRollback) {
  const fs::path cfg = makeConfiguration();
  const fs::path out = dir / "out";
  {
    // A manifest file that does not exist: id 3; nothing ever stands under the output's name, and rollback
    // removes the half-made copy.
    commandLine({"/p", out.string(), "/c", cfg.string(), "/P", base.string()});
    CPackCmd cmd;
    EXPECT_EQ(fatalId([&] { cmd.Do(); }), kErrFileNotInPackage);
    EXPECT_FALSE(fs::exists(out));
    cmd.Rollback();
    EXPECT_FALSE(fs::exists(out));
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().filename().string().rfind(".pack-", 0), std::string::npos) << e.path();
  }
  {
    commandLine({"/p", base.string(), "/c", cfg.string(), "/P", base.string()});
    CPackCmd cmd;
    EXPECT_EQ(fatalId([&] { cmd.Do(); }), kErrFileExists);
    cmd.Rollback();
    EXPECT_TRUE(fs::exists(base));
  }
  {
    // /p naming a folder writes Setup.exe into it.
    fs::create_directory(dir / "folder");
    commandLine({"/p", (dir / "folder").string(), "/c", cfg.string(), "/P", base.string(), "/z",
                 "src=" + (dir / "src").string()});
    CPackCmd cmd;
    cmd.Do();
    EXPECT_EQ(cmd.GetOutputPath(), (dir / "folder" / "Setup.exe").string());
    EXPECT_EQ(entries(dir / "folder" / "Setup.exe").size(), 3u);
  }
}

TEST_F(CommandTest, ExtractToAFolderLeavesAStrippedProgram) {
  const fs::path cfg = makeConfiguration();
  const fs::path prog = dir / "MySetup";
  commandLine(
      {"/p", prog.string(), "/c", cfg.string(), "/P", base.string(), "/z", "src=" + (dir / "src").string()});
  CPackCmd pack;
  pack.Do();

  const fs::path ex = dir / "ex" / "deeper";
  commandLine({"/e", ex.string(), "/P", prog.string()});
  CUnpackCmd cmd;
  cmd.Do();
  EXPECT_EQ(readFile(ex / "readme.txt"), readFile(dir / "src" / "Readme.TXT"));
  EXPECT_EQ(readFile(ex / "app.bin"), readFile(dir / "src" / "app.bin"));
  EXPECT_EQ(readFile(ex / "raw.dat"), "stored as is");
  EXPECT_TRUE(entries(ex / "MySetup").empty());
  EXPECT_EQ(fs::file_size(ex / "MySetup"), fs::file_size(base) + 8);
  EXPECT_EQ(entries(prog).size(), 3u);  // the original keeps its package
}

TEST_F(CommandTest, ExtractRefusesUnsafeNamesAndItsOwnFolder) {
  fs::create_directory(dir / "ex");
  const char* names[] = {"..", ".", "a\\b", "../up", "ctl\x01", "sub/x"};
  for (const char* name : names) {
    writeFile(dir / "evil.pkg", rawEntry("fine.txt", "ok") + rawEntry(name, "bad"));
    commandLine({"/e", (dir / "ex").string(), "/P", (dir / "evil.pkg").string()});
    CUnpackCmd cmd;
    EXPECT_EQ(fatalId([&] { cmd.Do(); }), kErrFileInvalidData) << name;
    EXPECT_FALSE(fs::exists(dir / "up"));
    EXPECT_FALSE(fs::exists(dir / "b"));
  }
  // Extracting into the package's own folder would strip the package itself.
  writeFile(dir / "ex" / "own.pkg", rawEntry("x.txt", "x"));
  commandLine({"/e", (dir / "ex").string(), "/P", (dir / "ex" / "own.pkg").string()});
  CUnpackCmd cmd;
  try {
    cmd.Do();
    ADD_FAILURE() << "no error";
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrOpenFile);
    EXPECT_EQ(e.lastError, 32u);  // the reason, not 0
  }
  EXPECT_EQ(entries(dir / "ex" / "own.pkg"), std::vector<std::string>{"x.txt"});
}

// The stripped copy replaces whatever stands under its name in the folder; a link planted there is not
// written through, so nothing outside the folder changes.
TEST_F(CommandTest, ExtractNeverWritesThroughALinkAtTheCopysName) {
  const uintmax_t copySize = programWith(dir / "Setup.pkg", rawEntry("x.txt", "x"));
  fs::create_directory(dir / "ex");
  writeFile(dir / "victim", "keep me");
  fs::create_symlink(dir / "victim", dir / "ex" / "Setup.pkg");
  fs::create_symlink(dir / "victim", dir / "ex" / "x.txt");
  commandLine({"/e", (dir / "ex").string(), "/P", (dir / "Setup.pkg").string()});
  CUnpackCmd cmd;
  cmd.Do();
  EXPECT_EQ(readFile(dir / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir / "ex" / "Setup.pkg"));
  EXPECT_EQ(fs::file_size(dir / "ex" / "Setup.pkg"), copySize);  // the program without its package
  EXPECT_EQ(readFile(dir / "ex" / "x.txt"), "x");
  EXPECT_EQ(entries(dir / "Setup.pkg"), std::vector<std::string>{"x.txt"});
}

// /l names what it cannot list instead of showing an empty package, and shows names as text that cannot
// steer the terminal: control characters and the controls that reorder text escaped, a backslash doubled.
TEST_F(CommandTest, ListRefusesMissingPackagesAndEscapesNames) {
  for (const fs::path& missing : {dir / "no.pkg", fs::path("/dev/zero")}) {
    try {
      CListPackageContentsCmd::BuildListing(missing.string());
      ADD_FAILURE() << missing;
    } catch (const CFatalException& e) {
      EXPECT_EQ(e.id, kErrFileNotInPackage);
      EXPECT_EQ(e.payloadOne, missing.string());
      EXPECT_EQ(e.lastError, missing == "/dev/zero" ? 1006u : 2u);
    }
  }
  writeFile(dir / "odd.pkg", rawEntry("red\x1b[31m!", "x") + rawEntry("bell\a\rback\\slash", "") +
                                 rawEntry("csi\xc2\x9b"
                                          "2J",
                                          "") +
                                 rawEntry("caf\xc3\xa9", "") + rawEntry("rlo\u202Etxt.exe", "") +
                                 rawEntry("line\u2028sep", ""));
  EXPECT_EQ(CListPackageContentsCmd::BuildListing((dir / "odd.pkg").string()),
            "odd.pkg contains:\n"
            "Filename: bell\\x07\\x0Dback\\\\slash; Filesize: 0.000 KB\r\n"
            "Filename: caf\xc3\xa9; Filesize: 0.000 KB\r\n"
            "Filename: csi\\u009B2j; Filesize: 0.000 KB\r\n"
            "Filename: line\\u2028sep; Filesize: 0.000 KB\r\n"
            "Filename: red\\x1B[31m!; Filesize: 0.001 KB\r\n"
            "Filename: rlo\\u202Etxt.exe; Filesize: 0.000 KB\r\n");
}

// A configuration saved as UTF-8, as UTF-8 with a byte-order mark or as UTF-16LE with its mark packs the
// same files (before, the last two read as empty and packed nothing with success).
TEST_F(CommandTest, ConfigurationsInEveryEncodingPackTheSameFiles) {
  const fs::path cfg = makeConfiguration();
  const std::string text = readFile(cfg);
  std::string utf16 = "\xFF\xFE";
  for (const char c : text) utf16 += {c, '\0'};  // the configuration is ASCII
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"utf8", text}, {"utf8-bom", "\xEF\xBB\xBF" + text}, {"utf16le-bom", utf16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / (std::string(c.name) + ".cfg");
    const fs::path out = dir / (std::string(c.name) + ".pkg");
    writeFile(file, c.bytes);
    commandLine({"/p", out.string(), "/X", "/c", file.string(), "/z", "src=" + (dir / "src").string()});
    CPackCmd cmd;
    cmd.Do();
    EXPECT_EQ(entries(out), (std::vector<std::string>{"app.bin", "raw.dat", "readme.txt"}));
    EXPECT_EQ(readFile(file), c.bytes);  // the user's file is left as it was
  }
}

// /p /X onto an existing package builds the new one beside it: a run that fails leaves the package it
// found byte for byte (it used to be deleted), one that succeeds keeps its entries and adds the new ones.
// A link at the output's name is replaced by the new package: the package it led to stays as it was.
TEST_F(CommandTest, PackOntoAnExistingPackageNeverLosesIt) {
  const fs::path cfg = makeConfiguration();
  writeFile(dir / "old.txt", "old entry");
  const fs::path out = dir / "dist" / "existing.pkg";
  fs::create_directories(out.parent_path());
  {
    CBzipPackage pk;
    pk.OpenPackage(out, CBzipPackage::kReadWrite);
    pk.AddFile((dir / "old.txt").string(), nullptr, nullptr);
  }
  fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const std::string before = readFile(out);
  const auto folderNames = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out.parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };

  // The manifest's ${src} is left unset: the first file is missing and the run fails with id 3.
  commandLine({"/p", out.string(), "/X", "/c", cfg.string()});
  CPackCmd failed;
  EXPECT_EQ(fatalId([&] { failed.Do(); }), kErrFileNotInPackage);
  failed.Rollback();
  EXPECT_EQ(readFile(out), before);
  EXPECT_EQ(folderNames(), std::vector<std::string>{"existing.pkg"});

  fs::create_symlink(out, dir / "link.pkg");
  commandLine(
      {"/p", (dir / "link.pkg").string(), "/X", "/c", cfg.string(), "/z", "src=" + (dir / "src").string()});
  CPackCmd packed;
  packed.Do();
  const fs::path made = dir / "link.pkg";
  EXPECT_FALSE(fs::is_symlink(made));
  EXPECT_EQ(entries(made), (std::vector<std::string>{"app.bin", "old.txt", "raw.dat", "readme.txt"}));
  EXPECT_EQ(readFile(made).substr(0, before.size()), before);
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(readFile(out), before);
  EXPECT_EQ(folderNames(), std::vector<std::string>{"existing.pkg"});
}

// Extraction and its log grow linearly with the entries: the stripped copy loses all its entries in one
// pass and the headers are walked once per open (it used to move the tail and walk every header again for
// each entry, logging each: 2,000 small files took 40 s and a 242 MB log).
TEST_F(CommandTest, ExtractingManySmallFilesLogsInProportion) {
  constexpr int kFiles = 2000;
  std::string bytes;
  for (int i = 0; i < kFiles; ++i)
    bytes += rawEntry("f" + std::to_string(i) + ".txt", std::string(100 + i % 50, 'x'));
  const uintmax_t copySize = programWith(dir / "many.pkg", bytes);
  const fs::path logFile = dir / "extract.log";
  CLog* log = CLog::GetInstance();
  log->Open(logFile.string());
  commandLine({"/e", (dir / "ex").string(), "/P", (dir / "many.pkg").string()});
  CUnpackCmd cmd;
  cmd.Do();
  log->Close();
  EXPECT_EQ(fs::file_size(dir / "ex" / "many.pkg"), copySize);
  EXPECT_EQ(readFile(dir / "ex" / "f1999.txt"), std::string(100 + 1999 % 50, 'x'));
  size_t entryFiles = 0;
  for (const auto& e : fs::directory_iterator(dir / "ex")) entryFiles += e.path().extension() == ".txt";
  EXPECT_EQ(entryFiles, size_t(kFiles));
  const std::string logged = platform::text::utf16leToUtf8(readFile(logFile).substr(2));
  const size_t lines = size_t(std::count(logged.begin(), logged.end(), '\n'));
  EXPECT_LT(lines, size_t(6 * kFiles)) << lines;
  EXPECT_LT(logged.size(), size_t(1000 * kFiles));
}

// What /e writes is never set-id and never writable by others, whatever the package file's mode; and an
// entry named like the program copy is refused before anything is extracted, so it cannot replace it.
TEST_F(CommandTest, ExtractedFilesGetSafeModesAndTheProgramCopyStays) {
  ::umask(0);  // the modes below are the program's choice, not a umask's
  programWith(dir / "Setup", rawEntry("a.txt", "a") + rawEntry("b.bin", "b"));
  ::chmod((dir / "Setup").c_str(), 06777);
  commandLine({"/e", (dir / "ex").string(), "/P", (dir / "Setup").string()});
  CUnpackCmd cmd;
  cmd.Do();
  ::umask(022);
  const auto modeOf = [](const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(modeOf(dir / "ex" / "Setup"), 0755u);
  EXPECT_EQ(modeOf(dir / "ex" / "a.txt"), 0644u);
  EXPECT_EQ(modeOf(dir / "ex" / "b.bin"), 0644u);

  programWith(dir / "setup", rawEntry("a.txt", "a") + rawEntry("setup", "not the program"));
  fs::create_directories(dir / "ex2");
  writeFile(dir / "ex2" / "setup", "the user's own setup");
  commandLine({"/e", (dir / "ex2").string(), "/P", (dir / "setup").string()});
  CUnpackCmd clash;
  EXPECT_EQ(fatalId([&] { clash.Do(); }), kErrFileExists);
  EXPECT_EQ(readFile(dir / "ex2" / "setup"), "the user's own setup");  // nothing was put in place
  EXPECT_FALSE(fs::exists(dir / "ex2" / "a.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "ex2"), fs::directory_iterator()), 1);
}

}  // namespace
