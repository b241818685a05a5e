// Which values are hidden, and where: a secret wherever it stands, a plain setting's value where it stands
// bounded, a short value never inside other text, and a folder path only when the whole value is one.
#include "installer/bootstrapper/foundation/messages/secret_values.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "installer/bootstrapper/foundation/values/value_text.h"
#include "tests/support/private_env.h"

namespace {

namespace fs = std::filesystem;

class SecretValues : public ::testing::Test {
 protected:
  void TearDown() override { ClearSecretValuesForTesting(); }
};

// The ways a script glues a password to other text: each is masked, and so is the stored value that holds it.
TEST_F(SecretValues, ASecretIsMaskedWhateverStandsBesideIt) {
  RegisterSecretValue("Hunter2Pw");
  RegisterSecretValue("install", SecretReach::kBounded);
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"Hunter2Pw", "********"},
      {"mysql -uroot -pHunter2Pw", "mysql -uroot -p********"},  // glued after
      {"Hunter2Pwx failed", "********x failed"},                // glued before
      {"header BearerHunter2Pw", "header Bearer********"},      // glued after a word
      {"xxxxxxxxxxHunter2Pwyyyy", "xxxxxxxxxx********yyyy"},    // both sides
      {"/usr/bin/mysql -uroot -pHunter2Pw -e 'select 1'",       // inside a command line
       "/usr/bin/mysql -uroot -p******** -e 'select 1'"},
      {"-p Hunter2Pw", "-p ********"},
      {"Hunter2PwHunter2Pw", "****************"},
      {"Hunter2P", "Hunter2P"},
      // A plain value stays whole inside the program's and the script's words, and is masked where it
      // stands bounded.
      {"installation package, reinstall", "installation package, reinstall"},
      {"action: install.", "action: ********."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSecretValues(c.text), c.masked) << c.text;
    EXPECT_EQ(HoldsSecretValue(c.text), std::string(c.masked) != c.text) << c.text;
  }
}

// A value registered as plain and then as a secret (a /z value the script saves again under a secret name)
// is hidden everywhere from then on; a secret given again as plain stays one.
TEST_F(SecretValues, TheFurthestReachAValueIsGivenHolds) {
  RegisterSecretValue("Sh0pKey9", SecretReach::kBounded);
  EXPECT_EQ(MaskSecretValues("-pSh0pKey9"), "-pSh0pKey9");
  // A plain value, whole or bounded inside a text, is no secret to a store: it stays readable there.
  for (const char* text : {"Sh0pKey9", "key: Sh0pKey9", "-pSh0pKey9"})
    EXPECT_FALSE(HoldsSecret(text)) << text;
  RegisterSecretValue("Sh0pKey9");
  RegisterSecretValue("Sh0pKey9", SecretReach::kBounded);
  EXPECT_EQ(MaskSecretValues("-pSh0pKey9"), "-p********");
  EXPECT_TRUE(HoldsSecretValue("-pSh0pKey9"));
  for (const char* text : {"Sh0pKey9", "key: Sh0pKey9", "-pSh0pKey9"}) EXPECT_TRUE(HoldsSecret(text)) << text;
}

// A plain value under 4 characters is masked only as the whole value of its own key, which its shower knows:
// never as another key's value or inside a text. A short secret is masked where it is a whole text of its
// own, wherever it was copied, and a stored value equal to it is kept private; inside other text neither is.
TEST_F(SecretValues, ShortValuesAreNeverMaskedInsideOtherText) {
  RegisterSecretValue("1", SecretReach::kBounded);  // /z flag=1
  RegisterSecretValue("742");                       // /z pin=742
  for (const char* text : {"1", "force_silent = 1", "pin 742", "-p742", "7421"}) {
    EXPECT_EQ(ShownValue(text), text);
    EXPECT_EQ(MaskSecretValues(text), text);
  }
  EXPECT_EQ(ShownValue("742"), "********");
  EXPECT_FALSE(IsSecretValue("1"));
  EXPECT_FALSE(HoldsSecretValue("1")) << "the script's own SaveSetting('other', '1') is stored readable";
  EXPECT_TRUE(HoldsSecretValue("742")) << "a copy of a short secret is stored privately";
  EXPECT_FALSE(HoldsSecretValue("-p742"));
  EXPECT_TRUE(HoldsSecret("742"));
  EXPECT_FALSE(HoldsSecret("1"));
}

// The names a secret goes by, inside longer names and in any letter case.
TEST(SecretNames, EveryWordThatNamesASecret) {
  for (const char* name : {"pw", "DBPASS", "passwd", "LicenseKey", "api_token", "client_secret", "AuthHeader",
                           "credentials", "PIN", "pin_code", "Pwd"})
    EXPECT_TRUE(IsSecretName(name)) << name;
  for (const char* name : {"action", "dest", "INSTALLDIR", "force_silent", "language", "colour"})
    EXPECT_FALSE(IsSecretName(name)) << name;
}

// Only a value that is one whole path, of parts that are names, that exists here or whose parent folder does,
// shows as a plain path.
TEST(PlainFolderPath, OnlyAWholePathIsAPlainPath) {
  testsupport::TempDir dir;
  const std::string folder = dir.path().string();
  fs::create_directories(dir.path() / "a b");
  fs::create_directory_symlink(dir.path() / "a b", dir.path() / "linked");
  fs::create_directory_symlink(dir.path() / "gone", dir.path() / "dangling");
  struct Case {
    std::string value;
    bool plain;
  };
  const Case cases[] = {
      {folder, true},                                // a whole path
      {folder + "/", true},                          // with its closing slash
      {folder + "/shop", true},                      // not made yet, its parent folder exists
      {folder + "/linked", true},                    // a symlink to a folder
      {folder + "/linked/shop", true},               // below it
      {folder + "/dangling/S3cret", false},          // below a symlink to nothing
      {folder + "/not/made/S3cret", false},          // nor it nor its parent exists
      {"/usr/bin/mysql -uroot -pHunter2Pw", false},  // a path with arguments
      {"/usr/bin/mysql\t-pHunter2Pw", false},        // a tab
      {folder + "/a b/S3cret", false},               // a blank inside
      {folder + "/a\xC2\xA0"
                "b",
       false},                        // a no-break space inside
      {"/tmp/../etc/S3cret", false},  // ".."
      {"/tmp/./S3cret", false},       // "."
      {folder + "//S3cret", false},   // an empty part
      {folder + "/x=S3cret", false},  // none of = ? & @ : ;
      {folder + "/x?S3cret", false},
      {folder + "/x&S3cret", false},
      {folder + "/u@S3cret", false},
      {folder + "/u:S3cret", false},
      {folder + "/x;S3cret", false},
      {folder + "/x\x1B", false},  // a control
      {folder + "/\xE4", false},   // no UTF-8
      {"relative/path", false},
      {"/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainFolderPath("dest", c.value), c.plain) << c.value;
  EXPECT_FALSE(IsPlainFolderPath("db_pw", folder)) << "a secret's key";
}

}  // namespace
