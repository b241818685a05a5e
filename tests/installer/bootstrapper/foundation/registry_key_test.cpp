/*
 * Exercises CRegistryKey against the current-user hive. It covers how missing keys and values
 * differ, creating nested keys, case-insensitive lookup and value types. It also covers
 * enumeration formats, recursive deletion and the errors thrown as CFatalException. Each test uses
 * the fixture's key, which is opened with full access and works under kBase. SetUp creates kBase
 * and TearDown deletes its whole tree, so every test starts from an empty base key. One test
 * damages the hive file on disk and restores it afterwards.
 */
#include "installer/bootstrapper/foundation/system/registry_key.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "platform/registry/registry.h"
#include "tests/support/private_env.h"

namespace {

const char kBase[] = "Software\\KeyTest";

class RegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { key.CreateKey(kBase, CRegistryKey::kOptionNonVolatile); }
  void TearDown() override { key.DeleteKeyTree(kBase); }
  CRegistryKey key{CRegistryKey::kCurrentUser, CRegistryKey::kKeyAllAccess};
};

TEST_F(RegistryKeyTest, MissingKeysAndValues) {
  // A missing key makes ValueExists return false, while ReadString on it throws kErrRegOpen with
  // the key path and error 2.
  EXPECT_FALSE(key.ValueExists("Software\\NoSuchKey", "v"));
  try {
    key.ReadString("Software\\NoSuchKey", "v");
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrRegOpen);
    EXPECT_EQ(e.payloadOne, "Software\\NoSuchKey");
    EXPECT_EQ(e.lastError, 2u);
  }
  // Inside an existing key, a missing value is not an error: string reads give "" and DWORD reads
  // give 0.
  EXPECT_EQ(key.ReadString(kBase, "missing"), "");
  EXPECT_EQ(key.ReadDword(kBase, "missing"), 0u);
  EXPECT_NO_THROW(key.DeleteValue(kBase, "missing"));
}

TEST_F(RegistryKeyTest, CreateLevelsAndTypes) {
  // The trailing backslash and the two new levels are accepted in one CreateKey call.
  const std::string deep = std::string(kBase) + "\\A\\B\\";
  key.CreateKey(deep, CRegistryKey::kOptionNonVolatile);
  EXPECT_TRUE(key.KeyExists(std::string(kBase) + "\\A\\B"));
  EXPECT_TRUE(key.KeyExists(std::string(kBase) + "\\a\\b"));  // case ignored
  key.WriteString(deep, "Name", "Wert äöü 日本");
  key.WriteDword(deep, "Count", 42);
  EXPECT_EQ(key.ReadString(std::string(kBase) + "\\a\\B", "NAME"), "Wert äöü 日本");
  EXPECT_EQ(key.ReadDword(deep, "count"), 42u);
  platform::registry::Value v;
  ASSERT_EQ(key.QueryValue(deep, "Name", &v), 0u);
  EXPECT_EQ(v.type, platform::registry::kRegSz);
  // An even length and a final zero byte fit a terminated string stored in two-byte units.
  EXPECT_EQ(v.data.size() % 2, 0u);
  EXPECT_EQ(v.data[v.data.size() - 1], 0);
  // Only direct children are listed, so "A" appears but "A\B" does not.
  EXPECT_EQ(key.EnumSubKeys(kBase), "A");
  // A first-level key is the system's own.
  try {
    key.CreateKey("NewTop\\Child", CRegistryKey::kOptionNonVolatile);
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrRegOpen);
  }
}

// A hive file the store cannot read (a newer format version, a folder in place of the private companion)
// is reported as the registry error it is, with the number of a corrupt registry, never as running out of
// memory; reads and writes alike, and the file is left as it is.
TEST_F(RegistryKeyTest, AHiveThatCannotBeReadIsAnError) {
  namespace fs = std::filesystem;
  namespace reg = platform::registry;
  key.WriteString(kBase, "kept", "value");
  const fs::path hive = fs::path(reg::hiveDirectory(reg::Hive::CurrentUser)) / "hive.reg";
  const fs::path companion = reg::privateFile(reg::Hive::CurrentUser);
  const std::string saved = testsupport::readFile(hive);
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder as the private companion" : "a newer format version");
    if (folder) {
      fs::create_directory(companion);
    } else {
      // Only the first line is replaced, so the rest of the hive stays intact and just the header
      // version changes.
      testsupport::writeFile(hive, "KVREG 2\n" + saved.substr(saved.find('\n') + 1));
    }
    // In the folder case the hive itself is untouched, so there is nothing to compare afterwards.
    const std::string before = folder ? "" : testsupport::readFile(hive);
    for (const auto& [what, call] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
             {"read", [&] { key.ReadString(kBase, "kept"); }},
             {"write", [&] { key.WriteString(kBase, "new", "x"); }}}) {
      SCOPED_TRACE(what);
      try {
        call();
        ADD_FAILURE() << "no error";
      } catch (const CFatalException& e) {
        EXPECT_EQ(e.id, kErrRegOpen);
        EXPECT_EQ(e.lastError, 1015u);
        // The store's diagnostic must name the file at fault: the companion folder in one case,
        // the hive in the other.
        EXPECT_NE(reg::lastStoreProblem().find(folder ? companion.string() : hive.string()),
                  std::string::npos)
            << reg::lastStoreProblem();
      } catch (const std::bad_alloc&) {
        ADD_FAILURE() << "reported as running out of memory";
      }
    }
    // Each case is undone before the next, so the second case starts from a readable hive.
    if (folder) {
      EXPECT_TRUE(fs::is_directory(companion));
      fs::remove(companion);
    } else {
      EXPECT_EQ(testsupport::readFile(hive), before);
      testsupport::writeFile(hive, saved);
    }
  }
  // Once the file is restored, the earlier value reads back, showing that the failed write changed
  // nothing.
  EXPECT_EQ(key.ReadString(kBase, "kept"), "value");
}

TEST_F(RegistryKeyTest, EnumStringValuesQuotesCommas) {
  key.WriteString(kBase, "one", "1");
  key.WriteDword(kBase, "num", 5);
  key.WriteString(kBase, "two", "a,b");
  // The DWORD is left out of string enumeration, and an entry whose text holds a comma is wrapped
  // in quotes.
  EXPECT_EQ(key.EnumStringValues(kBase), "one=1,\"two=a,b\"");
  // Value names are listed for every type, the DWORD included.
  EXPECT_EQ(key.EnumValueNames(kBase), "one,num,two");
}

TEST_F(RegistryKeyTest, DeleteKeyTree) {
  key.WriteString(std::string(kBase) + "\\X\\Y", "v", "1");
  key.WriteString(std::string(kBase) + "\\X", "w", "2");
  key.DeleteKeyTree((std::string(kBase) + "\\X").c_str());
  EXPECT_FALSE(key.KeyExists(std::string(kBase) + "\\X"));
  EXPECT_TRUE(key.KeyExists(kBase));
  try {
    // A null path is rejected before any registry access, with payload "Key".
    key.DeleteKeyTree(nullptr);
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrBadArguments);
    EXPECT_EQ(e.payloadOne, "Key");
  }
}

// A value that cannot be deleted (here: a key opened only for reading) stops the tree with 34 and leaves
// the key with its values.
TEST_F(RegistryKeyTest, DeleteKeyTreeStopsAtAValueItCannotDelete) {
  const std::string x = std::string(kBase) + "\\X";
  key.WriteString(x, "w", "2");
  // The reader shares the hive but only has read access, so its delete of the first value fails
  // with error 5.
  const CRegistryKey reader(CRegistryKey::kCurrentUser, CRegistryKey::kKeyRead);
  try {
    reader.DeleteKeyTree(x.c_str());
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrRegDelete);
    EXPECT_EQ(e.payloadOne, "w");
    EXPECT_EQ(e.lastError, 5u);
  }
  // The failure stops the walk before the key is removed, so both the key and its value survive.
  EXPECT_TRUE(key.KeyExists(x));
  EXPECT_EQ(key.ReadString(x, "w"), "2");
}

TEST_F(RegistryKeyTest, NullRootAndAssignment) {
  try {
    CRegistryKey bad(nullptr, CRegistryKey::kKeyAllAccess);
    FAIL();
  } catch (const CFatalException& e) {
    EXPECT_EQ(e.id, kErrRegInvalidHive);
  }
  CRegistryKey other(CRegistryKey::kLocalMachine, CRegistryKey::kKeyRead);
  // After assignment, other reaches kBase, which exists only under the current user, so the root
  // is carried over too.
  other = key;
  EXPECT_TRUE(other.KeyExists(kBase));
}

TEST_F(RegistryKeyTest, VolatileKeys) {
  const std::string vol = std::string(kBase) + "\\Session";
  // Within the process a volatile key reads and writes like a persistent one; the test does not
  // check what happens after it ends.
  key.CreateKey(vol, CRegistryKey::kOptionVolatile);
  key.WriteString(vol, "state", "running");
  EXPECT_EQ(key.ReadString(vol, "state"), "running");
  EXPECT_TRUE(key.KeyExists(vol));
}

}  // namespace
