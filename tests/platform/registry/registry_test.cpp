#include "platform/registry/registry.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/registry/internal/hive.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

using namespace platform::registry;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

Key open(Hive h, const std::string& path, uint32_t access = kKeyAllAccess) {
  Key k;
  EXPECT_EQ(openKey(h, path, access, &k), 0u) << path;
  return k;
}

// Each test gets a registry root of its own.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("PLATFORM_REGISTRY_ROOT");
    ::setenv("PLATFORM_REGISTRY_ROOT", root.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PLATFORM_REGISTRY_ROOT", saved_.c_str(), 1); }
  testsupport::TempDir root;
  std::string saved_;
};

TEST_F(RegistryTest, FirstLevelKeysAreSeeded) {
  EXPECT_EQ(openKey(Hive::CurrentUser, "Software", kKeyRead, nullptr), 0u);
  EXPECT_EQ(openKey(Hive::LocalMachine, "SOFTWARE", kKeyRead, nullptr), 0u);
  EXPECT_EQ(openKey(Hive::ClassesRoot, "", kKeyRead, nullptr), 0u);
  EXPECT_EQ(openKey(Hive::CurrentUser, "Nope", kKeyRead, nullptr), 2u);
  EXPECT_EQ(createKey(Hive::CurrentUser, "NewTop", false, kKeyAllAccess, nullptr), 5u);
}

TEST_F(RegistryTest, TreesCaseAndTypes) {
  bool created = false;
  ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\Vendor", false, kKeyAllAccess, nullptr, &created), 0u);
  EXPECT_TRUE(created);
  ASSERT_EQ(createKey(Hive::CurrentUser, "software\\VENDOR", false, kKeyAllAccess, nullptr, &created), 0u);
  EXPECT_FALSE(created);
  EXPECT_EQ(createKey(Hive::CurrentUser, "Software\\Missing\\Leaf", false, kKeyAllAccess, nullptr), 2u);
  ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\Vendor\\b", false, kKeyAllAccess, nullptr), 0u);
  ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\Vendor\\A", false, kKeyAllAccess, nullptr), 0u);
  Key k = open(Hive::CurrentUser, "SOFTWARE\\vendor");
  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> values = {
      {kRegSz, bytes(std::string("t\0e\0x\0t\0\0\0", 10))},
      {kRegDword, {1, 2, 3, 4}},
      {kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}},
      {kRegBinary, {0, 0xFF, '\n', '%', ' '}},
      {kRegMultiSz, bytes(std::string("a\0\0\0\0\0", 6))},
      {kRegExpandSz, {}},
  };
  int i = 0;
  for (const auto& [type, data] : values) {
    ASSERT_EQ(setValue(k, "Value " + std::to_string(i++) + " %\\=", type, data), 0u);
  }
  ASSERT_EQ(setValue(k, "", kRegSz, bytes("d")), 0u);  // the default value
  i = 0;
  for (const auto& [type, data] : values) {
    Value v;
    ASSERT_EQ(queryValue(k, "VALUE " + std::to_string(i++) + " %\\=", &v), 0u);
    EXPECT_EQ(v.type, type);
    EXPECT_EQ(v.data, data);
  }
  std::vector<std::string> subkeys;
  ASSERT_EQ(enumSubKeys(k, &subkeys), 0u);
  EXPECT_EQ(subkeys, (std::vector<std::string>{"A", "b"}));
  std::vector<Value> all;
  ASSERT_EQ(enumValues(k, &all), 0u);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].name, "Value 0 %\\=");
  EXPECT_EQ(all[6].name, "");
  // Overwriting keeps the first spelling of the name and its place.
  ASSERT_EQ(setValue(k, "value 1 %\\=", kRegDword, {9, 9, 9, 9}), 0u);
  ASSERT_EQ(enumValues(k, &all), 0u);
  EXPECT_EQ(all[1].name, "Value 1 %\\=");
  EXPECT_EQ(all[1].data, (std::vector<uint8_t>{9, 9, 9, 9}));
  EXPECT_EQ(deleteValue(k, "VALUE 1 %\\="), 0u);
  EXPECT_EQ(deleteValue(k, "VALUE 1 %\\="), 2u);
  Value none;
  EXPECT_EQ(queryValue(k, "no such", &none), 2u);
  // A key with subkeys is not deleted by itself.
  EXPECT_EQ(deleteKey(Hive::CurrentUser, "Software\\Vendor"), 5u);
  EXPECT_EQ(deleteKey(Hive::CurrentUser, "Software\\Vendor\\a"), 0u);
  EXPECT_EQ(openKey(Hive::CurrentUser, "Software\\Vendor\\A", kKeyRead, nullptr), 2u);
  // Read-only handles write nothing.
  Key ro = open(Hive::CurrentUser, "Software\\Vendor", kKeyRead);
  EXPECT_EQ(setValue(ro, "x", kRegSz, {}), 5u);
}

TEST_F(RegistryTest, ClassesRootIsTheMachineClassesKey) {
  ASSERT_EQ(createKey(Hive::ClassesRoot, ".kvp", false, kKeyAllAccess, nullptr), 0u);
  EXPECT_EQ(openKey(Hive::LocalMachine, "SOFTWARE\\Classes\\.KVP", kKeyRead, nullptr), 0u);
}

TEST_F(RegistryTest, VolatileKeysBelongToThisBoot) {
  ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\Run", false, kKeyAllAccess, nullptr), 0u);
  ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\Run\\Now", true, kKeyAllAccess, nullptr), 0u);
  EXPECT_EQ(createKey(Hive::CurrentUser, "Software\\Run\\Now\\Lasting", false, kKeyAllAccess, nullptr),
            1021u);
  ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\Run\\Now\\Child", true, kKeyAllAccess, nullptr), 0u);
  Key k = open(Hive::CurrentUser, "Software\\Run\\Now\\Child");
  ASSERT_EQ(setValue(k, "pid", kRegDword, {1, 0, 0, 0}), 0u);
  EXPECT_EQ(openKey(Hive::CurrentUser, "software\\run\\now\\child", kKeyRead, nullptr), 0u);
  // The lasting file never holds them.
  const std::string hive = testsupport::readFile(hiveDirectory(Hive::CurrentUser) + "/hive.reg");
  EXPECT_EQ(hive.find("Now"), std::string::npos);
  // Another boot: the volatile file no longer counts.
  const std::string vfile = volatileFile(Hive::CurrentUser);
  std::string text = testsupport::readFile(vfile);
  text.replace(text.find(' ', 7) + 1, text.find('\n') - text.find(' ', 7) - 1, "another-boot");
  testsupport::writeFile(vfile, text);
  EXPECT_EQ(openKey(Hive::CurrentUser, "Software\\Run\\Now", kKeyRead, nullptr), 2u);
  EXPECT_EQ(openKey(Hive::CurrentUser, "Software\\Run", kKeyRead, nullptr), 0u);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\Race", false, kKeyAllAccess, nullptr), 0u);
  constexpr int kPerProcess = 60;
  EXPECT_TRUE(testsupport::runInChildren(2, [&](int p) {
    Key k;
    if (openKey(Hive::CurrentUser, "Software\\Race", kKeyAllAccess, &k) != 0) return 1;
    for (int i = 0; i < kPerProcess; ++i) {
      if (setValue(k, "p" + std::to_string(p) + "_" + std::to_string(i), kRegDword, {1, 0, 0, 0}) != 0)
        return 2;
    }
    return 0;
  }));
  std::vector<Value> all;
  ASSERT_EQ(enumValues(open(Hive::CurrentUser, "Software\\Race"), &all), 0u);
  EXPECT_EQ(all.size(), 2u * kPerProcess);
}

// A transaction works on one copy of the hive: what it changes stands together or, when it fails part-way,
// not at all; one that changes nothing leaves the file alone.
TEST_F(RegistryTest, TransactionsChangeTheHiveTogetherOrNotAtAll) {
  const std::string app = "SOFTWARE\\Vendor\\App";
  ASSERT_EQ(
      runWriteTransaction(Hive::LocalMachine,
                          [&](Transaction& t) -> uint32_t {
                            if (uint32_t e = t.createPath(app + "\\Lang\\009")) return e;
                            for (int i = 0; i < 50; ++i) {
                              if (uint32_t e = t.setValue(app, "v" + std::to_string(i), kRegSz, bytes("x")))
                                return e;
                            }
                            Value v;
                            // Its own changes are visible inside it.
                            return t.queryValue(app, "V49", &v);
                          }),
      0u);
  std::vector<Value> values;
  ASSERT_EQ(enumValues(open(Hive::LocalMachine, app), &values), 0u);
  EXPECT_EQ(values.size(), 50u);
  EXPECT_EQ(openKey(Hive::LocalMachine, app + "\\lang\\009", kKeyRead, nullptr), 0u);

  const std::string hive = hiveDirectory(Hive::LocalMachine) + "/hive.reg";
  struct stat before {};
  ASSERT_EQ(::stat(hive.c_str(), &before), 0);
  EXPECT_EQ(runWriteTransaction(Hive::LocalMachine,
                                [&](Transaction& t) -> uint32_t {
                                  EXPECT_EQ(t.deleteValue(app, "v0"), 0u);
                                  EXPECT_EQ(t.createPath(app + "\\Other"), 0u);
                                  EXPECT_EQ(t.setValue(app + "\\Missing", "x", kRegSz, bytes("y")), 1018u);
                                  // A first-level key is made by nobody, as with createKey.
                                  EXPECT_EQ(t.createPath("NoSuchTop"), 5u);
                                  EXPECT_FALSE(t.keyExists("NoSuchTop"));
                                  EXPECT_EQ(t.createPath("software"), 0u);
                                  return t.createPath("NoSuchTop\\Key");  // the first level is the system's
                                }),
            2u);
  EXPECT_EQ(queryValue(open(Hive::LocalMachine, app), "v0", nullptr), 0u) << "the failed one wrote nothing";
  EXPECT_EQ(openKey(Hive::LocalMachine, app + "\\Other", kKeyRead, nullptr), 2u);
  EXPECT_EQ(
      runWriteTransaction(Hive::LocalMachine, [&](Transaction& t) { return t.deleteValue(app, "none"); }),
      2u);
  struct stat after {};
  ASSERT_EQ(::stat(hive.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "nothing changed, nothing written";

  std::vector<std::string> keys;
  EXPECT_EQ(runReadTransaction(Hive::ClassesRoot,
                               [&](const Transaction& t) -> uint32_t {
                                 EXPECT_FALSE(t.keyExists("Vendor"));
                                 EXPECT_TRUE(t.keyExists(""));
                                 return t.enumSubKeys("", &keys);
                               }),
            0u);
}

// The machine hive under a root every user may enter, with the key SOFTWARE\Vendor made by the test's
// user (root runs the tests), and a child that drops to nobody to use it as another user.
class RegistryAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    ASSERT_TRUE(testsupport::nobodyIds(&uid_, &gid_)) << "no user nobody";
    saved_ = std::getenv("PLATFORM_REGISTRY_ROOT");
    ::setenv("PLATFORM_REGISTRY_ROOT", root_.path().c_str(), 1);
    ASSERT_EQ(createKey(Hive::LocalMachine, "SOFTWARE\\Vendor", false, kKeyAllAccess, nullptr), 0u);
    ASSERT_EQ(openKey(Hive::LocalMachine, "SOFTWARE\\Vendor", kKeyAllAccess, &k), 0u);
  }
  void TearDown() override {
    if (!saved_.empty()) ::setenv("PLATFORM_REGISTRY_ROOT", saved_.c_str(), 1);
  }

  // Runs body in a child as nobody; the child's exit code (body's result), or -1 when it did not end
  // normally. 10: it could not become nobody.
  int exitCodeAsNobody(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(10);
      ::setenv("TMPDIR", "/tmp", 1);
      ::unsetenv("XDG_RUNTIME_DIR");
      ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  Key k;

 private:
  testsupport::ReadableTempDir root_;
  std::string saved_;
  unsigned uid_ = 0, gid_ = 0;
};

// As a user without rights to the machine hive.
TEST_F(RegistryAccess, MachineHiveDeniedToOtherUsers) {
  ASSERT_EQ(setValue(k, "v", kRegSz, {'x', 0}), 0u);
  const auto otherUser = [] {
    int code = 0;
    if (openKey(Hive::LocalMachine, "SOFTWARE\\Vendor", kKeyAllAccess, nullptr) != 5) code |= 1;
    Key ro;
    if (openKey(Hive::LocalMachine, "SOFTWARE\\Vendor", kKeyRead, &ro) != 0) code |= 2;
    Value v;
    if (queryValue(ro, "v", &v) != 0 || v.data != std::vector<uint8_t>{'x', 0}) code |= 4;
    if (createKey(Hive::LocalMachine, "SOFTWARE\\Other", false, kKeyAllAccess, nullptr) != 5) code |= 8;
    if (hiveWritable(Hive::LocalMachine)) code |= 16;
    return code;
  };
  EXPECT_EQ(exitCodeAsNobody(otherUser), 0);
}

std::string hexOf(const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A private value never reaches the machine hive's file, which every user may read: it lives in a 0600
// companion and reads back through the same calls, and goes with its key.
TEST_F(RegistryTest, PrivateValuesLiveInTheCompanionOnly) {
  ASSERT_EQ(createKey(Hive::LocalMachine, "SOFTWARE\\Vendor", false, kKeyAllAccess, nullptr), 0u);
  const Key k = open(Hive::LocalMachine, "SOFTWARE\\Vendor");
  const std::string dir = hiveDirectory(Hive::LocalMachine);
  ASSERT_EQ(setValue(k, "Shared", kRegSz, bytes("open text")), 0u);
  ASSERT_EQ(setValue(k, "Secret", kRegSz, bytes("S3cretValue"), true), 0u);
  const std::string hive = testsupport::readFile(dir + "/hive.reg");
  EXPECT_EQ(hive.find(hexOf("S3cretValue")), std::string::npos);
  EXPECT_EQ(hive.find("Secret"), std::string::npos) << "not even its name";
  EXPECT_NE(hive.find(hexOf("open text")), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(privateFile(Hive::LocalMachine).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testsupport::readFile(privateFile(Hive::LocalMachine)).find(hexOf("S3cretValue")),
            std::string::npos);

  Value v;
  ASSERT_EQ(queryValue(k, "secret", &v), 0u);
  EXPECT_EQ(v.data, bytes("S3cretValue"));
  EXPECT_TRUE(v.isPrivate);
  std::vector<Value> all;
  ASSERT_EQ(enumValues(k, &all), 0u);
  ASSERT_EQ(all.size(), 2u);
  // Other writes keep it; written as shared it moves to the hive, and the empty companion goes.
  ASSERT_EQ(setValue(k, "Other", kRegDword, {1, 0, 0, 0}), 0u);
  ASSERT_EQ(queryValue(k, "Secret", &v), 0u);
  ASSERT_EQ(setValue(k, "Secret", kRegSz, bytes("now shared")), 0u);
  EXPECT_FALSE(fs::exists(privateFile(Hive::LocalMachine)));
  ASSERT_EQ(queryValue(k, "Secret", &v), 0u);
  EXPECT_FALSE(v.isPrivate);
  // A private value goes with its key: a key made again under the name has none.
  ASSERT_EQ(setValue(k, "Secret", kRegSz, bytes("private again"), true), 0u);
  ASSERT_EQ(deleteValue(k, "Shared"), 0u);
  ASSERT_EQ(deleteKey(Hive::LocalMachine, "SOFTWARE\\Vendor"), 0u);
  ASSERT_EQ(createKey(Hive::LocalMachine, "SOFTWARE\\Vendor", false, kKeyAllAccess, nullptr), 0u);
  EXPECT_EQ(queryValue(k, "Secret", &v), 2u);
  EXPECT_EQ(testsupport::readFile(dir + "/hive.reg").find(hexOf("private again")), std::string::npos);
}

// While it lives, files the process writes may not grow past `bytes` (writes beyond fail with EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t oldHandler_ = SIG_DFL;
};

// A write of the hive that fails part way changes neither the shared values nor the private ones: the
// companion is not put in place (nor removed) until the hive's own file is written in full, and neither
// is until the file of the volatile keys is. Either file is made too large to write in turn: the hive of
// one root, and the volatile file of the other.
TEST_F(RegistryTest, FailedWriteLeavesSharedAndPrivateValuesAsTheyWere) {
  struct Layout {
    const char* what;
    Hive hive;
    const char* key;
    bool bulkIsVolatile;  // the value that makes its file too large lives in a volatile subkey
  };
  const Layout layouts[] = {
      {"the hive too large", Hive::LocalMachine, "SOFTWARE\\Vendor", false},
      {"the volatile keys too large", Hive::CurrentUser, "Software\\Vendor", true},
  };
  struct Case {
    const char* what;
    const char* name;
    std::string data;
    bool isPrivate;
  };
  const Case cases[] = {
      {"a private value changed", "Secret", "second secret", true},
      {"a private value made shared (the companion would go)", "Secret", "now shared", false},
      {"a new private value", "Other", "other secret", true},
      {"a new shared value", "Note", "shared note", false},
  };
  const std::vector<uint8_t> bulk(20000, 0x5a);  // a file of ~40 kB
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.what);
    ASSERT_EQ(createKey(l.hive, l.key, false, kKeyAllAccess, nullptr), 0u);
    const Key k = open(l.hive, l.key);
    const std::string bulkKey = std::string(l.key) + (l.bulkIsVolatile ? "\\Now" : "");
    if (l.bulkIsVolatile) {
      ASSERT_EQ(createKey(l.hive, bulkKey, true, kKeyAllAccess, nullptr), 0u);
    }
    ASSERT_EQ(setValue(open(l.hive, bulkKey), "Bulk", kRegBinary, bulk), 0u);
    ASSERT_EQ(setValue(k, "Secret", kRegSz, bytes("first secret"), true), 0u);
    const std::string dir = hiveDirectory(l.hive);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string hiveBefore = testsupport::readFile(dir + "/hive.reg");
      const std::string companionBefore = testsupport::readFile(privateFile(l.hive));
      {
        FileSizeLimit limit(8192);  // room for the companion, not for the file with the bulk
        EXPECT_NE(setValue(k, c.name, kRegSz, bytes(c.data), c.isPrivate), 0u);
      }
      EXPECT_TRUE(testsupport::readFile(dir + "/hive.reg") == hiveBefore);
      EXPECT_EQ(testsupport::readFile(privateFile(l.hive)), companionBefore);
      Value v;
      ASSERT_EQ(queryValue(k, "Secret", &v), 0u);
      EXPECT_EQ(v.data, bytes("first secret"));
      EXPECT_TRUE(v.isPrivate);
      EXPECT_EQ(queryValue(k, "Other", &v), 2u);
      EXPECT_EQ(queryValue(k, "Note", &v), 2u);
      ASSERT_EQ(queryValue(open(l.hive, bulkKey), "Bulk", &v), 0u);
      EXPECT_EQ(v.data, bulk);
    }
    // No temporary is left beside the hive, nor beside the volatile file.
    for (const std::string& folder : {dir, fs::path(volatileFile(l.hive)).parent_path().string()}) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
      }
    }
  }
}

// Another user sees the shared values but not the private ones, and may not rewrite a hive whose private
// values they cannot read, even where the hive itself lets them write.
TEST_F(RegistryAccess, PrivateValuesHiddenFromOtherUsers) {
  ASSERT_EQ(setValue(k, "shared", kRegSz, {'x', 0}), 0u);
  ASSERT_EQ(setValue(k, "pw", kRegSz, {'p', 0}, true), 0u);
  // A hive the other user may write: only the companion stops them.
  ::chmod(hiveDirectory(Hive::LocalMachine).c_str(), 0777);
  ::chmod((hiveDirectory(Hive::LocalMachine) + "/hive.reg").c_str(), 0666);
  ::chmod((hiveDirectory(Hive::LocalMachine) + "/hive.lock").c_str(), 0666);

  const auto otherUser = [] {
    int code = 0;
    Key ro;
    if (openKey(Hive::LocalMachine, "SOFTWARE\\Vendor", kKeyRead, &ro) != 0) code |= 1;
    Value v;
    if (queryValue(ro, "shared", &v) != 0) code |= 2;
    if (queryValue(ro, "pw", &v) != 2) code |= 4;
    Key rw;
    if (openKey(Hive::LocalMachine, "SOFTWARE\\Vendor", kKeyAllAccess, &rw) != 0) code |= 8;
    if (setValue(rw, "mine", kRegSz, {'m', 0}) != 5) code |= 16;
    return code;
  };
  EXPECT_EQ(exitCodeAsNobody(otherUser), 0);
  Value v;
  EXPECT_EQ(queryValue(k, "pw", &v), 0u) << "the owner still reads it";
}

TEST_F(RegistryTest, UserStorePrivacy) {
  ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\P", false, kKeyAllAccess, nullptr), 0u);
  EXPECT_TRUE(hiveIsPrivateToCurrentUser(Hive::CurrentUser));
  ::chmod(hiveDirectory(Hive::CurrentUser).c_str(), 0777);
  EXPECT_FALSE(hiveIsPrivateToCurrentUser(Hive::CurrentUser));
  ::chmod(hiveDirectory(Hive::CurrentUser).c_str(), 0700);
  ::chmod((hiveDirectory(Hive::CurrentUser) + "/hive.reg").c_str(), 0622);
  EXPECT_FALSE(hiveIsPrivateToCurrentUser(Hive::CurrentUser));
}

}  // namespace

namespace {

// ---- files the registry cannot read -----------------------------------------------------------------------

// Runs body in a forked child; its exit code, or 128 + the signal that ended it.
int exitCodeOfChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The hive's folder holds nothing but the hive's own files: no temporary of a write.
std::vector<std::string> temporariesIn(const std::string& folder) {
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.front() == '.') found.push_back(name);
  }
  return found;
}

enum class Which { Hive, Companion, Volatile };

std::string fileOf(Which which) {
  switch (which) {
    case Which::Hive:
      return hiveDirectory(Hive::CurrentUser) + "/hive.reg";
    case Which::Companion:
      return privateFile(Hive::CurrentUser);
    case Which::Volatile:
      return volatileFile(Hive::CurrentUser);
  }
  return {};
}

// A hive file that is there but cannot be read as this program's hive is never taken for an empty one: reads
// and writes fail with a named error that gives the file and the reason, and the file stays byte for byte.
// CR LF line ends and a UTF-8 byte-order mark (a hive edited with a Windows tool) read as what they are.
TEST_F(RegistryTest, FileThatCannotBeReadIsNeverWrittenOver) {
  struct Case {
    const char* what;
    Which which;
    std::string contents;  // empty: a folder in the file's place
    uint32_t status;       // of a read and of a write; 0: the file reads, its value "v" is "hi"
  };
  const std::string boot = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
  }();
  const Case cases[] = {
      {"a newer format version", Which::Hive, "KVREG 2\nK Software\\Vendor\nV 1 6869 v\n", 1015},
      {"a header cut short", Which::Hive, "KVRE", 1015},
      {"no header at all", Which::Hive, "K Software\\Vendor\nV 1 6869 v\n", 1015},
      {"another kind of hive file", Which::Hive, "KVREGP 1\nK Software\\Vendor\n", 1015},
      {"a folder as the hive", Which::Hive, "", 1015},
      {"a folder as the private companion", Which::Companion, "", 1015},
      {"a newer private companion", Which::Companion, "KVREGP 2\nK Software\\Vendor\nV 1 6869 p\n", 1015},
      {"a newer volatile file", Which::Volatile, "KVREGV 2 " + boot + "\nK Software\\Now\n", 1015},
      {"a value line that is cut", Which::Hive, "KVREG 1\nK Software\\Vendor\nV 1 6869 v\nV 1 6\n", 1015},
      {"a value name with a broken escape", Which::Hive, "KVREG 1\nK Software\\Vendor\nV 1 6869 v%4\n", 1015},
      {"a key line with a broken escape", Which::Hive,
       "KVREG 1\nK Software\\Vendor\nV 1 6869 v\nK Software\\Ot%zher\nV 1 6869 w\n", 1015},
      {"a record of a kind this program does not know", Which::Hive,
       "KVREG 1\nK Software\\Vendor\nV 1 6869 v\nL Software\\Vendor\\Link\n", 1015},
      {"a value before any key", Which::Hive, "KVREG 1\nV 1 6869 w\nK Software\\Vendor\nV 1 6869 v\n", 1015},
      {"a damaged private record", Which::Companion, "KVREGP 1\nK Software\\Vendor\nV 1 6 p\n", 1015},
      {"a damaged volatile record", Which::Volatile, "KVREGV 1 " + boot + "\nK Software\\Now\nV x\n", 1015},
      {"mixed line ends, blank lines and no last line end", Which::Hive,
       "KVREG 1\r\n\nK\nK Software\\Vendor\r\n\r\nV 1 6869 v", 0},
      {"CR LF line ends", Which::Hive, "KVREG 1\r\nK Software\r\nK Software\\Vendor\r\nV 1 6869 v\r\n", 0},
      {"a byte-order mark", Which::Hive, "\xEF\xBB\xBFKVREG 1\nK Software\\Vendor\nV 1 6869 v\n", 0},
      {"a byte-order mark and CR LF", Which::Hive,
       "\xEF\xBB\xBFKVREG 1\r\nK Software\\Vendor\r\nV 1 6869 v\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(hiveDirectory(Hive::CurrentUser));
    fs::remove_all(fs::path(volatileFile(Hive::CurrentUser)).parent_path());
    // A hive with a value of its own first, then the file under test in place of one of its files.
    ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\Vendor", false, kKeyAllAccess, nullptr), 0u);
    const std::string file = fileOf(c.which);
    ASSERT_FALSE(file.empty());
    fs::create_directories(fs::path(file).parent_path());
    if (c.contents.empty()) {
      fs::remove(file);
      ASSERT_TRUE(fs::create_directory(file));
      testsupport::writeFile(fs::path(file) / "inside", "kept");
    } else {
      testsupport::writeFile(file, c.contents);
    }

    Key k;
    const uint32_t opened = openKey(Hive::CurrentUser, "Software\\Vendor", kKeyAllAccess, &k);
    const uint32_t written =
        setValue({Hive::CurrentUser, "Software\\Vendor", kKeyAllAccess}, "new", kRegSz, bytes("value"));
    if (c.status != 0) {
      EXPECT_EQ(opened, c.status);
      EXPECT_EQ(written, c.status);
      EXPECT_NE(lastStoreProblem().find(file), std::string::npos) << lastStoreProblem();
      EXPECT_GT(lastStoreProblem().size(), file.size() + 10) << "and why: " << lastStoreProblem();
      if (c.contents.empty()) {
        EXPECT_EQ(testsupport::readFile(fs::path(file) / "inside"), "kept");
      } else {
        EXPECT_EQ(testsupport::readFile(file), c.contents) << "byte for byte";
      }
    } else {
      ASSERT_EQ(opened, 0u);
      EXPECT_EQ(written, 0u);
      Value v;
      ASSERT_EQ(queryValue(k, "v", &v), 0u) << "the value the file held reads";
      EXPECT_EQ(v.data, bytes("hi"));
      EXPECT_EQ(lastStoreProblem(), "");
    }
    EXPECT_EQ(temporariesIn(hiveDirectory(Hive::CurrentUser)), std::vector<std::string>{});
  }
}

// A hive file this user may not read (mode 0200) is not written over either. The tests run as root, who
// reads any file: the case runs as nobody in a child, in a registry of its own.
TEST(RegistryUnreadable, FileOfMode0200IsNeverWrittenOver) {
  unsigned uid = 0, gid = 0;
  const bool asRoot = ::geteuid() == 0;
  if (asRoot && !testsupport::nobodyIds(&uid, &gid))
    GTEST_SKIP() << "runs as root and there is no user nobody";
  const int code = exitCodeOfChild([&] {
    if (asRoot && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) return 10;
    char dir[] = "/tmp/registry-unreadable-XXXXXX";
    if (!::mkdtemp(dir)) return 11;
    ::setenv("PLATFORM_REGISTRY_ROOT", dir, 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    int result = 0;
    if (createKey(Hive::CurrentUser, "Software\\Vendor", false, kKeyAllAccess, nullptr) != 0) result |= 1;
    const std::string file = hiveDirectory(Hive::CurrentUser) + "/hive.reg";
    const std::string before = testsupport::readFile(file);
    ::chmod(file.c_str(), 0200);
    if (setValue({Hive::CurrentUser, "Software\\Vendor", kKeyAllAccess}, "new", kRegSz, bytes("x")) != 5)
      result |= 2;
    if (lastStoreProblem().find(file) == std::string::npos) result |= 4;
    if (openKey(Hive::CurrentUser, "Software\\Vendor", kKeyRead, nullptr) != 5) result |= 8;
    ::chmod(file.c_str(), 0600);
    if (testsupport::readFile(file) != before) result |= 16;
    fs::remove_all(dir);
    return result;
  });
  EXPECT_EQ(code, 0) << "1 setup, 2 the write was not refused with 5, 4 no file in the reason, 8 the read "
                        "was not refused, 16 the file changed";
}

// A write cut by the file-size limit fails with "file too large" (223) and its reason in words, whether the
// limit's signal is ignored or not, and leaves the hive byte for byte with no temporary beside it.
TEST_F(RegistryTest, WriteCutBySizeLimitIsNamedAndLeavesNoTemporary) {
  ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\Vendor", false, kKeyAllAccess, nullptr), 0u);
  const Key k = open(Hive::CurrentUser, "Software\\Vendor");
  ASSERT_EQ(setValue(k, "small", kRegSz, bytes("kept")), 0u);
  const std::string file = hiveDirectory(Hive::CurrentUser) + "/hive.reg";
  const std::string before = testsupport::readFile(file);
  for (const auto& [what, handler] :
       {std::pair{"SIGXFSZ as it comes", SIG_DFL}, std::pair{"SIGXFSZ ignored", SIG_IGN}}) {
    SCOPED_TRACE(what);
    const int code = exitCodeOfChild([&, handler = handler] {
      ::signal(SIGXFSZ, handler);
      struct rlimit limit {};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = 8192;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
      const uint32_t status = setValue(k, "bulk", kRegBinary, std::vector<uint8_t>(20000, 0x5a));
      if (status != 223) return 1;
      if (lastStoreProblem().find(file) == std::string::npos ||
          lastStoreProblem().find("too large") == std::string::npos)
        return 2;
      return 0;
    });
    EXPECT_EQ(code, 0) << "1: not 223, 2: no file or reason in words; above 128: ended by a signal";
    EXPECT_EQ(testsupport::readFile(file), before);
    EXPECT_EQ(temporariesIn(hiveDirectory(Hive::CurrentUser)), std::vector<std::string>{});
  }
}

// A writer killed part way leaves its temporary; the next writer removes it: the exact name pattern of the
// hive's own files, the user's own, unchanged for longer than a run. Anything else stays.
TEST_F(RegistryTest, NextWriterRemovesStaleTemporariesOfItsOwnFiles) {
  ASSERT_EQ(createKey(Hive::CurrentUser, "Software\\Vendor", false, kKeyAllAccess, nullptr), 0u);
  const std::string dir = hiveDirectory(Hive::CurrentUser);
  struct Case {
    const char* name;
    mode_t mode;
    bool old;
    bool removed;
  };
  const Case cases[] = {
      {".hive.reg.Ab12Cd", 0600, true, true},      {".hive.private.x9Y8z7", 0600, true, true},
      {".hive.reg.Ab12Ce", 0600, false, false},     // young: a writer may be at it
      {".hive.reg.Ab12Cf", 0644, true, false},      // not the mode a temporary has
      {".hive.reg.Ab12C", 0600, true, false},       // not six letters
      {".hive.reg.Ab12Cd.bak", 0600, true, false},  // more after them
      {".hive.regs.Ab12Cd", 0600, true, false},    {".other.Ab12Cd", 0600, true, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/" + c.name;
    testsupport::writeFile(path, "leftover");
    ::chmod(path.c_str(), c.mode);
    if (c.old) {
      const struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
  }
  ASSERT_EQ(setValue(open(Hive::CurrentUser, "Software\\Vendor"), "v", kRegSz, bytes("x")), 0u);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir + "/" + c.name), !c.removed) << c.name;
  }
}

// ---- a writer killed between the replacements of a hive's files -------------------------------------------

// A value a write moves between the hive file and its private companion, as it stood and as it is written.
struct Move {
  const char* name;
  std::string before;
  bool beforePrivate;
  std::string after;
  bool afterPrivate;
};

// Whether a file of the hive holds a value of that name (its record line ends with the name).
bool holdsName(const std::string& file, const std::string& name) {
  return fs::exists(file) && testsupport::readFile(file).find(" " + name + "\n") != std::string::npos;
}

// A write killed after each replacement of a hive's files in turn leaves every value it moves between the
// hive file and the companion as it was or as it was written, never in neither file; a secret, old or new,
// is never in the file every user may read; a reader that finds a value in both files takes the one that
// makes it old or new; and the next write leaves each value in one file only.
TEST_F(RegistryTest, AWriteKilledBetweenItsReplacementsLeavesEveryValueOldOrNew) {
  struct Case {
    const char* what;
    std::vector<Move> moves;
    bool keepsAnotherPrivateValue;
  };
  const Case cases[] = {
      {"private to shared beside a value that stays private",
       {{"Moving", "old secret", true, "now plain", false}},
       true},
      {"private to shared, the companion's last value",
       {{"Moving", "old secret", true, "now plain", false}},
       false},
      {"shared to private", {{"Moving", "old plain", false, "new secret", true}}, false},
      {"one each way in one write",
       {{"ToShared", "old secret", true, "now plain", false},
        {"ToPrivate", "old plain", false, "new secret", true}},
       true},
  };
  const std::string key = "SOFTWARE\\Vendor";
  for (const Case& c : cases) {
    // Killed after the first, second and third file put in place or removed; the last one is never stopped.
    for (const int killAfter : {1, 2, 3, 0}) {
      SCOPED_TRACE(std::string(c.what) + ", killed after replacement " + std::to_string(killAfter));
      testsupport::TempDir own;
      ::setenv("PLATFORM_REGISTRY_ROOT", own.path().c_str(), 1);
      ASSERT_EQ(createKey(Hive::LocalMachine, key, false, kKeyAllAccess, nullptr), 0u);
      const Key k = open(Hive::LocalMachine, key);
      if (c.keepsAnotherPrivateValue) {
        ASSERT_EQ(setValue(k, "Kept", kRegSz, bytes("kept secret"), true), 0u);
      }
      for (const Move& m : c.moves)
        ASSERT_EQ(setValue(k, m.name, kRegSz, bytes(m.before), m.beforePrivate), 0u);

      const int ending = exitCodeOfChild([&] {
        int replacements = 0;
        internal::setReplacedHookForTesting([&](const std::string&) {
          if (++replacements == killAfter) ::raise(SIGKILL);
        });
        const uint32_t status = runWriteTransaction(Hive::LocalMachine, [&](Transaction& t) {
          for (const Move& m : c.moves) {
            if (uint32_t e = t.setValue(key, m.name, kRegSz, bytes(m.after), m.afterPrivate)) return e;
          }
          return 0u;
        });
        return status == 0 ? 0 : 1;
      });
      if (killAfter == 0) {
        EXPECT_EQ(ending, 0);
      } else {
        EXPECT_TRUE(ending == 0 || ending == 128 + SIGKILL) << ending;
        // Each of these writes changes both files; a value made shared changes the companion twice.
        if (killAfter <= 2) {
          EXPECT_EQ(ending, 128 + SIGKILL);
        }
      }

      const std::string hive = hiveDirectory(Hive::LocalMachine) + "/hive.reg";
      const std::string companion = privateFile(Hive::LocalMachine);
      std::vector<std::pair<std::string, bool>> seen;
      for (const Move& m : c.moves) {
        SCOPED_TRACE(m.name);
        Value v;
        ASSERT_EQ(queryValue(k, m.name, &v), 0u) << "in neither file";
        const std::pair<std::string, bool> got{std::string(v.data.begin(), v.data.end()), v.isPrivate};
        const std::pair<std::string, bool> before{m.before, m.beforePrivate}, after{m.after, m.afterPrivate};
        EXPECT_TRUE(got == before || got == after) << got.first << (got.second ? " private" : " shared");
        if (killAfter == 0) {
          EXPECT_TRUE(got == after);
        }
        seen.push_back(got);
        for (const auto& [text, isPrivate] : {before, after}) {
          if (isPrivate) {
            EXPECT_EQ(testsupport::readFile(hive).find(hexOf(text)), std::string::npos) << text;
          }
        }
      }
      if (c.keepsAnotherPrivateValue) {
        Value v;
        ASSERT_EQ(queryValue(k, "Kept", &v), 0u);
        EXPECT_EQ(v.data, bytes("kept secret"));
      }

      // The next writer carries on from what the reader saw, and leaves each value in one file.
      ASSERT_EQ(setValue(k, "Later", kRegSz, bytes("later")), 0u);
      for (size_t i = 0; i < c.moves.size(); ++i) {
        const Move& m = c.moves[i];
        Value v;
        ASSERT_EQ(queryValue(k, m.name, &v), 0u) << m.name;
        EXPECT_EQ(std::string(v.data.begin(), v.data.end()), seen[i].first) << m.name;
        EXPECT_EQ(v.isPrivate, seen[i].second) << m.name;
        EXPECT_NE(holdsName(hive, m.name), holdsName(companion, m.name)) << m.name;
      }
    }
  }
}

}  // namespace
