// Changes the store refuses say which file or folder stopped them and why, and leave the hive as it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/system/error_codes.h"
#include "tests/support/child_processes.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

using namespace platform::registry;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string keyPath(Hive h) {
  return h == Hive::LocalMachine ? "SOFTWARE\\Vendor" : "Software\\Vendor";
}

std::vector<std::string> temporariesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') out.push_back(name);
  }
  return out;
}

// What the writer meets: `plant` changes the hive's surroundings (as root, after the hive was made) and
// gives "SKIP: why" when it cannot; the writer then runs as root or as nobody. A refusal names `named` (the
// hive's folder when empty, else a file in it or, from "/", a path under the registry root) and holds
// `reason`; status 0 is a write that goes through.
struct Row {
  const char* what;
  Hive hive;
  std::function<std::string(const std::string& root, const std::string& dir)> plant;
  bool asNobody;
  uint32_t status;
  std::string named;
  const char* reason;
  bool lockOnly = false;  // the refusal comes from the lock file, which only a change takes
};

TEST(RegistryRefusal, ARefusedChangeNamesTheFileAndTheReason) {
  unsigned uid = 0, gid = 0;
  const bool canDrop = ::geteuid() == 0 && testsupport::nobodyIds(&uid, &gid);
  const auto own = [&](const std::string& path) { return ::chown(path.c_str(), uid, gid) == 0; };
  const Row rows[] = {
      {"a hive on a read-only file system", Hive::CurrentUser,
       [](const std::string&, const std::string& dir) -> std::string {
         if (std::string why = testsupport::enterPrivateMountNamespace(); !why.empty())
           return testsupport::SkippedRows::skipAnswer(why);
         if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
           return std::string("SKIP: no read-only mount: ") + std::strerror(errno);
         return {};
       },
       false, 5, "", "read-only"},
      {"the machine hive's folder, another user's", Hive::LocalMachine,
       [](const std::string&, const std::string&) { return std::string(); }, true, 5, "", "belongs to user"},
      {"another user's hive file in a folder this user may write", Hive::LocalMachine,
       [&](const std::string&, const std::string& dir) { return own(dir) ? "" : std::string("no chown"); },
       true, 5, "hive.reg", "belongs to user"},
      {"a hive.lock that is a symbolic link", Hive::CurrentUser,
       [](const std::string& root, const std::string& dir) -> std::string {
         testsupport::writeFile(root + "/decoy", "decoy");
         ::unlink((dir + "/hive.lock").c_str());
         return ::symlink((root + "/decoy").c_str(), (dir + "/hive.lock").c_str()) == 0 ? "" : "no link";
       },
       false, 5, "hive.lock", "symbolic link", true},
      // Opening a FIFO waits for a writer that never comes; the alarm only ends a child that hangs.
      {"a hive.lock that is a FIFO", Hive::CurrentUser,
       [](const std::string&, const std::string& dir) -> std::string {
         ::alarm(120);
         ::unlink((dir + "/hive.lock").c_str());
         return ::mkfifo((dir + "/hive.lock").c_str(), 0600) == 0 ? "" : "no FIFO";
       },
       false, 5, "hive.lock", "not a regular file", true},
      {"a hive.lock that is a folder", Hive::CurrentUser,
       [](const std::string&, const std::string& dir) -> std::string {
         ::unlink((dir + "/hive.lock").c_str());
         return ::mkdir((dir + "/hive.lock").c_str(), 0700) == 0 ? "" : "no folder";
       },
       false, 5, "hive.lock", "not a regular file", true},
      {"another user's hive.lock in a shared folder", Hive::LocalMachine,
       [&](const std::string&, const std::string& dir) -> std::string {
         return ::chmod(dir.c_str(), 0777) == 0 && own(dir + "/hive.reg") ? "" : "no shared folder";
       },
       true, 5, "hive.lock", "belongs to user", true},
      {"another user's hive in a shared folder", Hive::CurrentUser,
       [](const std::string& root, const std::string&) -> std::string {
         return ::chmod(root.c_str(), 01777) == 0 ? "" : "no shared folder";
       },
       true, 5, "", "belongs to user"},
      {"a hive folder this user may not make", Hive::CurrentUser,
       [](const std::string&, const std::string& dir) -> std::string {
         fs::remove_all(dir);
         return {};
       },
       true, 5, "/", "cannot be made"},
      {"this user's own hive in a shared folder", Hive::CurrentUser,
       [&](const std::string& root, const std::string& dir) -> std::string {
         for (const auto& entry : fs::recursive_directory_iterator(dir)) {
           if (!own(entry.path().string())) return "no chown";
         }
         return ::chmod(root.c_str(), 01777) == 0 && own(dir) ? "" : "no shared folder";
       },
       true, 0, "", ""},
  };
  testsupport::SkippedRows skipped;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.asNobody && !canDrop) {
      skipped.add(row.what, "runs as root to drop to nobody");
      continue;
    }
    testsupport::ReadableTempDir base;
    const std::string root = base.path().string();
    const std::string result = testsupport::textOfChild([&]() -> std::string {
      ::setenv("PLATFORM_REGISTRY_ROOT", root.c_str(), 1);
      ::setenv("TMPDIR", "/tmp", 1);
      ::unsetenv("XDG_RUNTIME_DIR");
      const Key key{row.hive, keyPath(row.hive), kKeyAllAccess};
      if (createKey(row.hive, key.path, false, kKeyAllAccess, nullptr) != 0 ||
          setValue(key, "v", kRegSz, bytes("kept")) != 0)
        return "no hive to begin with";
      const std::string dir = hiveDirectory(row.hive);
      if (std::string why = row.plant(root, dir); !why.empty()) return why;
      const std::string file = dir + "/hive.reg";
      const bool hadFile = fs::exists(file);
      const std::string before = hadFile ? testsupport::readFile(file) : "";
      // As nobody through the real and effective ids (access() goes by the real one); the saved id lets the
      // child check the files as root afterwards.
      if (row.asNobody &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, 0) != 0 || ::setresuid(uid, uid, 0) != 0))
        return "cannot become nobody";
      const std::string named = row.named.empty() ? dir : row.named[0] == '/' ? root : dir + "/" + row.named;
      std::string wrong;
      const auto check = [&](const char* call, uint32_t status) {
        if (status != row.status)
          wrong += std::string(call) + " gave " + std::to_string(status) + ", not " +
                   std::to_string(row.status) + "; ";
        const std::string& why = lastStoreProblem();
        if (row.status == 0 && !why.empty()) wrong += std::string(call) + " left a reason: \"" + why + "\"; ";
        if (row.status != 0 && (why.rfind(named + ": ", 0) != 0 || why.find(row.reason) == std::string::npos))
          wrong += std::string(call) + ": \"" + why + "\" does not name " + named + " with \"" + row.reason +
                   "\"; ";
      };
      Key opened;
      // A lock file is only needed for a change itself, so a key still opens for writing.
      if (!row.lockOnly) check("openKey", openKey(row.hive, key.path, kKeyAllAccess, &opened));
      check("setValue", setValue(key, "new", kRegSz, bytes("value")));
      check("createKey", createKey(row.hive, key.path + "\\Sub", false, kKeyAllAccess, nullptr));
      // A lock file a change refuses holds up no read: readers go on without it.
      if (row.lockOnly) {
        Value kept;
        if (queryValue(key, "v", &kept) != 0 || kept.data != bytes("kept"))
          wrong += "a read did not give the value (" + lastStoreProblem() + "); ";
      }
      if (row.asNobody && (::setresuid(0, 0, 0) != 0 || ::setresgid(0, 0, 0) != 0))
        return wrong + "not root again";
      if (row.status != 0 && hadFile && testsupport::readFile(file) != before) wrong += "the hive changed; ";
      if (row.status == 0) {
        Value v;
        if (queryValue(key, "new", &v) != 0 || v.data != bytes("value"))
          wrong += "the value did not arrive; ";
      }
      if (fs::exists(root + "/decoy") && testsupport::readFile(root + "/decoy") != "decoy")
        wrong += "the lock link's target changed; ";
      for (const auto& name : temporariesIn(dir)) wrong += "left " + name + "; ";
      return wrong;
    });
    if (skipped.skippedBy(row.what, result)) continue;
    EXPECT_EQ(result, "");
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped.list();
}

// The registry root is reached through a link in a shared folder (sticky, writable by all) that leads to a
// folder of root's: another user's link there steers no write (nothing is made where it leads, neither the
// hive's folder nor its lock file), the running user's own link is followed.
TEST(RegistryRefusal, AnotherUsersLinkOnTheWayMakesNothingWhereItLeads) {
  unsigned uid = 0, gid = 0;
  if (::geteuid() != 0 || !testsupport::nobodyIds(&uid, &gid))
    GTEST_SKIP() << "runs as root, with a user nobody to own the link";
  struct Case {
    const char* what;
    bool nobodysLink;
    bool hiveFolderThere;  // the hive's folder already stands where the link leads
  };
  for (const Case& c :
       {Case{"nobody's link", true, false}, Case{"nobody's link to a hive folder", true, true},
        Case{"the user's own link", false, false}}) {
    SCOPED_TRACE(c.what);
    testsupport::ReadableTempDir base;
    const std::string shared = base.path().string() + "/shared";
    const std::string target = base.path().string() + "/target";
    const std::string link = shared + "/registry";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    if (c.hiveFolderThere) {
      ASSERT_EQ(::mkdir((target + "/HKCU").c_str(), 0700), 0);
    }
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    if (c.nobodysLink) {
      ASSERT_EQ(::lchown(link.c_str(), uid, gid), 0);
    }
    const std::string result = testsupport::textOfChild([&]() -> std::string {
      ::setenv("PLATFORM_REGISTRY_ROOT", link.c_str(), 1);
      ::unsetenv("XDG_RUNTIME_DIR");
      const Key key{Hive::CurrentUser, keyPath(Hive::CurrentUser), kKeyAllAccess};
      const uint32_t status = createKey(Hive::CurrentUser, key.path, false, kKeyAllAccess, nullptr);
      if (!c.nobodysLink) {
        Value v;
        if (status != 0 || setValue(key, "v", kRegSz, bytes("kept")) != 0 || queryValue(key, "v", &v) != 0 ||
            v.data != bytes("kept"))
          return "the write through the own link failed: " + lastStoreProblem();
        return fs::exists(target + "/HKCU/hive.reg") ? "" : "no hive where the own link leads";
      }
      std::string wrong;
      if (status != platform::system::kErrorAccessDenied)
        wrong += "createKey gave " + std::to_string(status) + "; ";
      if (lastStoreProblem().find(link + " is a link another user made") == std::string::npos)
        wrong += "\"" + lastStoreProblem() + "\" does not name the link; ";
      std::vector<std::string> made;
      for (const auto& entry : fs::recursive_directory_iterator(target))
        made.push_back(entry.path().lexically_relative(target).string());
      const std::vector<std::string> before =
          c.hiveFolderThere ? std::vector<std::string>{"HKCU"} : std::vector<std::string>{};
      if (made != before) {
        for (const auto& name : made) wrong += "made " + name + "; ";
      }
      return wrong;
    });
    EXPECT_EQ(result, "");
  }
}

// A registry root of the test's own with one key made in the user's hive; the suite's root is put back
// after, however the test ends.
class RegistryOfItsOwn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* saved = std::getenv("PLATFORM_REGISTRY_ROOT")) saved_ = saved;
    ::setenv("PLATFORM_REGISTRY_ROOT", root_.path().c_str(), 1);
    file = hiveDirectory(Hive::CurrentUser) + "/hive.reg";
    ASSERT_EQ(createKey(Hive::CurrentUser, key.path, false, kKeyAllAccess, nullptr), 0u);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("PLATFORM_REGISTRY_ROOT", saved_->c_str(), 1);
    else
      ::unsetenv("PLATFORM_REGISTRY_ROOT");
  }

  const Key key{Hive::CurrentUser, "Software\\Vendor", kKeyAllAccess};
  std::string file;  // the user's hive file

 private:
  testsupport::TempDir root_;
  std::optional<std::string> saved_;
};

// A hive file far past any hive's size (a sparse terabyte, or one byte past 256 MiB) is refused by readers
// and writers alike with 223 and its size in words, never taken into memory, and stays as it is.
TEST_F(RegistryOfItsOwn, AHivePastTheSizeLimitIsRefusedNotTakenIntoMemory) {
  const std::string head = "KVREG 1\nK Software\\Vendor\n";
  for (const off_t size : {off_t{1} << 40, (off_t{256} << 20) + 1}) {
    SCOPED_TRACE(size);
    testsupport::writeFile(file, head);
    if (::truncate(file.c_str(), size) != 0) {
      GTEST_SKIP() << "this file system holds no sparse file of " << size
                   << " bytes: " << std::strerror(errno);
    }
    for (const auto& [call, status] :
         {std::pair{"openKey", openKey(Hive::CurrentUser, key.path, kKeyRead, nullptr)},
          std::pair{"setValue", setValue(key, "new", kRegSz, bytes("value"))}}) {
      EXPECT_EQ(status, platform::system::kErrorFileTooLarge) << call;
      EXPECT_EQ(lastStoreProblem().rfind(file + ": ", 0), 0u) << call << ": " << lastStoreProblem();
      EXPECT_NE(lastStoreProblem().find(std::to_string(size) + " bytes"), std::string::npos)
          << lastStoreProblem();
    }
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string start(head.size(), '\0');
    EXPECT_EQ(::read(fd, start.data(), start.size()), ssize_t(head.size()));
    ::close(fd);
    EXPECT_EQ(start, head);
    EXPECT_EQ(temporariesIn(hiveDirectory(Hive::CurrentUser)), std::vector<std::string>{});
  }
}

// A change whose hive would pass the size readers take is refused with 223 and the hive stays readable: a
// hive written past it would refuse every later read and change of every key in it.
TEST_F(RegistryOfItsOwn, AChangeNeverMakesAHivePastTheSizeLimit) {
  ASSERT_EQ(setValue(key, "kept", kRegSz, bytes("value")), 0u);
  const std::string before = testsupport::readFile(file);
  // Written as hexadecimal text, 128 MiB of bytes take 256 MiB and the line around them more.
  EXPECT_EQ(setValue(key, "huge", kRegBinary, std::vector<uint8_t>(std::size_t{128} << 20, 0x5a)),
            platform::system::kErrorFileTooLarge);
  EXPECT_EQ(lastStoreProblem().rfind(file + ": ", 0), 0u) << lastStoreProblem();
  EXPECT_TRUE(testsupport::readFile(file) == before) << "the hive was changed";
  Value value;
  EXPECT_EQ(queryValue(key, "kept", &value), 0u) << lastStoreProblem();
  EXPECT_EQ(setValue(key, "later", kRegSz, bytes("value")), 0u) << lastStoreProblem();
  EXPECT_EQ(temporariesIn(hiveDirectory(Hive::CurrentUser)), std::vector<std::string>{});
}

}  // namespace
