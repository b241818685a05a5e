#include "installer/bootstrapper/foundation/config/command_line.h"

#include <gtest/gtest.h>

#include <map>

#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "tests/support/private_env.h"

namespace {

using OptionMap = std::map<std::string, std::string>;

struct ParseCase {
  const char* name;
  std::string text;
  OptionMap expected;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, OptionsAndValues) {
  const auto& c = GetParam();
  CCommandLine cl(c.text);
  EXPECT_EQ(cl.GetOptions(), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTable,
    ::testing::Values(
        ParseCase{"quotedFolderWithBlank", R"(prog /T "C:\my dir" /s)", {{"T", R"("C:\my dir")"}, {"s", ""}}},
        ParseCase{"repeatedOptionStartsAgain", "prog /z a=1 b=2 /z c=3", {{"z", "\"c=3\""}}},
        ParseCase{"severalValuesJoined", "prog /z a=1 b=2", {{"z", "\"a=1\", \"b=2\""}}},
        ParseCase{"valueBeforeAnyOptionDropped", "prog stray /s", {{"s", ""}}},
        ParseCase{"linuxPathsAreValues",
                  "prog /e /tmp/out /P /opt/pkg.bin",
                  {{"e", "\"/tmp/out\""}, {"P", "\"/opt/pkg.bin\""}}},
        ParseCase{"rootIsAValue", "prog /e /", {{"e", "\"/\""}}},
        ParseCase{"negativeNumberIsAValue", "prog /L -1", {{"L", "\"-1\""}}},
        ParseCase{"unknownOptionIsAValue", "prog /e /foo", {{"e", "\"/foo\""}}},
        ParseCase{"dashesAndSlashesRunDropped", "prog --silent -/d", {{"silent", ""}, {"d", ""}}},
        ParseCase{"longAndShortNames",
                  "prog /extract out /log x.log /f2 y.log",
                  {{"extract", "\"out\""}, {"log", "\"x.log\""}, {"f2", "\"y.log\""}}},
        ParseCase{"caseMatters", "prog /S a /s /Silent", {{"S", "\"a\""}, {"s", "\"/Silent\""}}},
        ParseCase{"emptyQuotedValue", R"(prog /c "")", {{"c", "\"\""}}},
        ParseCase{"questionMark", "prog /?", {{"?", ""}}},
        ParseCase{"tabsSeparate", "prog\t/s\t/T\tdir", {{"s", ""}, {"T", "\"dir\""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, ProgramAndArguments) {
  CCommandLine cl(R"("/opt/my app/setup" /s)");
  EXPECT_EQ(cl.GetProgram(), "/opt/my app/setup");
  EXPECT_EQ(cl.GetArguments(), " /s");
  CCommandLine unquoted("/opt/my app/setup /s");
  EXPECT_EQ(unquoted.GetProgram(), "/opt/my");
  EXPECT_TRUE(unquoted.HasOption(Options::Silent));
}

TEST(CommandLine, LookupByEitherName) {
  CCommandLine cl("prog /Temp t1 /T t2");
  EXPECT_TRUE(cl.HasOption(Options::Temp));
  EXPECT_EQ(cl.GetOptionValue(Options::Temp), "\"t1\"");  // long name first
  CCommandLine shortOnly("prog /T t2");
  EXPECT_EQ(shortOnly.GetOptionValue(Options::Temp), "\"t2\"");
  EXPECT_FALSE(shortOnly.HasOption(Options::Silent));
  EXPECT_EQ(shortOnly.GetOptionValue(Options::Silent), "");
}

TEST(CommandLine, JoinQuotesArgumentsWithBlanks) {
  const char* argv[] = {"/usr/bin/prog", "/T", "/tmp/a b", "", "x"};
  EXPECT_EQ(CCommandLine::JoinArguments(5, argv), R"(/usr/bin/prog /T "/tmp/a b" "" x)");
  CCommandLine cl(CCommandLine::JoinArguments(5, argv));
  EXPECT_EQ(cl.GetOptionValue(Options::Temp), R"("/tmp/a b", "", "x")");
}

// Every argument stays one token, whatever double quotes it holds: an unpaired one must not swallow the
// options after it (a password in /v or /z may hold one).
TEST(CommandLine, ArgumentsWithDoubleQuotesStayOneToken) {
  struct Case {
    std::vector<const char*> argv;
    std::string joined;
    std::map<std::string, std::string> options;
  };
  const Case cases[] = {
      {{"prog", "/z", "a=\"b", "/s"}, "prog /z a=b /s", {{"z", "\"a=b\""}, {"s", ""}}},
      {{"prog", "/v", "\"", "/s"}, "prog /v \"\" /s", {{"v", "\"\""}, {"s", ""}}},
      {{"prog", "/z", "\"Key\"=\"a value\"", "/d"},
       "prog /z \"Key=a value\" /d",
       {{"z", "\"Key=a value\""}, {"d", ""}}},
      {{"prog", "/T", "x\" y", "/s"}, "prog /T \"x y\" /s", {{"T", "\"x y\""}, {"s", ""}}},
  };
  for (const Case& c : cases) {
    const std::string joined = CCommandLine::JoinArguments(int(c.argv.size()), c.argv.data());
    EXPECT_EQ(joined, c.joined);
    EXPECT_EQ(CCommandLine(int(c.argv.size()), c.argv.data()).GetOptions(), c.options) << joined;
  }
}

// The logged command line shows a value only where a recognised option other than /z and /v owns it: a
// mistyped option (/Z is not /z) and whatever stands before the first option are masked too.
TEST(CommandLine, MaskSecretsShowsOnlyValuesOfKnownOptions) {
  struct Case {
    const char* line;
    const char* logged;
  } cases[] = {
      {"prog /s /z pw=hunter2 x=1 /v PASS=abc /T /tmp", "prog /s /z ******** ******** /v ******** /T /tmp"},
      {"prog /var \"a b\"", "prog /var ********"},
      {"/opt/z /s", "/opt/z /s"},
      {"prog /s /Z dbpass=S3cret /T /tmp/x", "prog /s /Z ******** /T /tmp/x"},
      {"prog /Var a=1 b=2 /s", "prog /Var ******** ******** /s"},
      {"prog --Silent x /l", "prog --Silent ******** /l"},
      {"prog -Zdbpass=S3cret /s", "prog ******** /s"},
      {"prog / loose /s", "prog / ******** /s"},
      {"prog before /S /opt/a /opt/b", "prog ******** /S /opt/a /opt/b"},
      {"prog /S /opt/a /other b", "prog /S /opt/a /other ********"},
      {"prog /db_password=x /s", "prog ******** /s"},
  };
  for (const Case& c : cases) EXPECT_EQ(CCommandLine::MaskSecrets(c.line), c.logged) << c.line;
}

// A token that looks like an option is a value where the option in force takes one more: a top-level folder
// or file that exists ("/tmp" is a path as much as "/tmp/out" is) and a negative number. Elsewhere, and when
// no such path exists, it is a mistyped option.
TEST(CommandLine, ArgumentFaultsTakeExistingPathsAndNumbersAsValues) {
  using Kind = CArgumentFault::Kind;
  struct Case {
    const char* line;
    std::vector<Kind> faults;
  };
  const Case cases[] = {
      {"prog /p /tmp /s", {}},
      {"prog /S /usr /tmp /s", {}},
      {"prog /V /tmp", {}},
      {"prog /z a=1 -5 /v K=1 -2", {}},
      {"prog /S /usr -5", {}},
      {"prog /e /tmp /L -1", {}},
      {"prog /p /korvaneNoSuchTop /s", {Kind::kUnknownOption}},
      {"prog /S /usr /korvaneNoSuchTop", {Kind::kUnknownOption}},
      {"prog /V /Silent", {Kind::kUnknownOption}},
      {"prog /S /usr --", {Kind::kUnknownOption}},
      {"prog /p -", {Kind::kUnknownOption}},
      {"prog /s /tmp", {Kind::kUnknownOption}},
      {"prog /pv 1 -5", {Kind::kUnknownOption}},
      {"prog /e /tmp /usr", {Kind::kUnknownOption}},
      {"prog /s -5", {Kind::kUnknownOption}},
      {"prog -5 /s", {Kind::kUnknownOption}},
  };
  for (const Case& c : cases) {
    std::vector<Kind> kinds;
    for (const CArgumentFault& f : CCommandLine::ArgumentFaults(c.line)) kinds.push_back(f.kind);
    EXPECT_EQ(kinds, c.faults) << c.line;
  }
  // What a path value carries is read as what follows that path, not as what follows a mistyped option: a
  // pair after it is a stray one (masked, a secret), and the path itself shows.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(CCommandLine::StrayAssignments("prog /S /usr /tmp pw=S3cret"), (Pairs{{"S", "pw=S3cret"}}));
  EXPECT_EQ(CCommandLine::MaskSecrets("prog /S /usr /tmp pw=S3cret /s"), "prog /S /usr /tmp ******** /s");
}

TEST(CommandLine, NearMissOptionsDifferOnlyByCase) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(CCommandLine::NearMissOptions("prog /Z a=1 --SILENT /s /S x -Var /Tmp /? /t"),
            (Pairs{{"/Z", "z"}, {"--SILENT", "silent"}, {"-Var", "var"}, {"/t", "T"}}));
  EXPECT_EQ(CCommandLine::NearMissOptions("/Z /z /opt/Z"), Pairs{})
      << "the program and a path are no options";
}

TEST(CommandLine, SecretValuesOfVarAndMsiArgs) {
  const char* argv[] = {"prog", "/z", "dbpass=S3cret", "flag", "list=x,y", "k=a=b",
                        "/s",   "/v", "PW=Msi1,B=",    "/T",   "/tmp"};
  // A value is hidden everywhere when the text before it names a secret, else where it stands bounded.
  constexpr SecretReach E = SecretReach::kEverywhere, B = SecretReach::kBounded;
  EXPECT_EQ(CCommandLine(int(std::size(argv)), argv).SecretValues(),
            (std::vector<std::pair<std::string, SecretReach>>{{"S3cret", E},
                                                              {"S3cret", E},
                                                              {"flag", B},
                                                              {"flag", B},
                                                              {"x,y", B},
                                                              {"x", B},
                                                              {"y", B},
                                                              {"a", B},
                                                              {"b", B},
                                                              {"a", B},
                                                              {"b", B},
                                                              {"Msi1,B", E},
                                                              {"", E},
                                                              {"Msi1", E},
                                                              {"", B}}));
}

// A folder path given under a plain key is shown with every path below it; anything that merely begins with
// "/" (no such folder, nor its parent), a path under a secret's key and the pairs no option takes stay
// secret.
TEST(CommandLine, FolderPathsUnderPlainKeysAreNoSecrets) {
  testsupport::TempDir dir;
  const std::string folder = dir.path().string();  // absolute, its first folder exists
  const std::string top = folder.substr(0, folder.find('/', 1));
  struct Case {
    std::string key;
    std::string value;
    bool plain;
  };
  const Case cases[] = {
      {"dest", folder, true},
      {"dest", folder + "/not-made-yet", true},  // its parent folder exists
      {"dest", folder + "/not/made/yet", false},
      {"INSTALLDIR", top, true},
      {"dest", "/korvane-no-such-top-folder/x", false},  // a password may begin with "/"
      {"pw", "/S3cret", false},
      {"dest", "/", false},
      {"dest", "//host/share", false},
      {"dest", "/../" + folder, false},
      {"dest", "shop/bin", false},
      {"dest", "https://u:pw@host" + folder, false},
      {"db_password", folder, false},
      {"api_token", folder + "/t", false},
      {"dbpass", folder, false},
      {"PW", folder, false},
      {"LicenseKey", folder, false},
      {"dest", folder + "\n/x", false},
      {"dest", folder + "\x7F", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsPlainFolderPath(c.key, c.value), c.plain) << c.key << "=" << c.value;

  // A bare item is its own key, as the script saves it (a setting named by its value): "/usr/share" is a
  // plain folder, a folder called "pw-key-pin" is not. (The test's own folder has a random name, which may
  // hold such words: it is no bare item here.)
  const std::string bareSecret = folder + "/pw-key-pin";
  const std::string dest = "dest=" + folder + "/shop", secretDir = "secret_dir=" + folder + "/k",
                    msi = "INSTALLDIR=" + folder + ",PW=/S3cret";
  const char* argv[] = {"prog", "/z",     dest.c_str(), secretDir.c_str(), "/usr/share", bareSecret.c_str(),
                        "/S",   "a=/tmp", "/v",         msi.c_str()};
  std::vector<std::string> values;
  for (const auto& [value, reach] : CCommandLine(int(std::size(argv)), argv).SecretValues()) {
    values.push_back(value);
    EXPECT_EQ(reach, SecretReach::kEverywhere) << value;
  }
  // Read whole, the /v value's first value is judged under all the text before its last "=", which names PW.
  EXPECT_EQ(values, (std::vector<std::string>{folder + "/k", folder + "/k", bareSecret, bareSecret,
                                              folder + ",PW", "/S3cret", "/S3cret", "/tmp"}));
}

// A command line that starts the run again (the resume after a reboot) carries the run's /z items and the
// extra ones under one /z: a second /z would drop the first one's items. An extra item wins over the run's
// item of the same key, and an extra option over the run's one with its values (a start refuses an option
// given twice); other options and their values stay as they were.
TEST(CommandLine, ArgumentsWithMergesVarItems) {
  struct Case {
    const char* arguments;
    const char* extra;
    const char* merged;
    OptionMap options;
  };
  const Case cases[] = {
      {" /s /z k=v1", "/z extra=yes", "/s /z k=v1 extra=yes", {{"s", ""}, {"z", "\"k=v1\", \"extra=yes\""}}},
      {" /z k=v1 a=1 /log x.log",
       "/z k=v2",
       "/log x.log /z k=v2 a=1",
       {{"log", "\"x.log\""}, {"z", "\"k=v2\", \"a=1\""}}},
      {" /var \"dir=/opt/my app\" /s",
       "/d",
       "/s /d /z \"dir=/opt/my app\"",
       {{"s", ""}, {"d", ""}, {"z", "\"dir=/opt/my app\""}}},
      {" /z a=1 / stray", "/z b=2,c=3", "/ stray /z a=1 b=2,c=3", {{"z", "\"a=1\", \"b=2,c=3\""}}},
      {" /s", "", "/s", {{"s", ""}}},
      {" /z a=1", "b=2 /s", "/s /z a=1 b=2", {{"s", ""}, {"z", "\"a=1\", \"b=2\""}}},
      {"", "/z phase=2", "/z phase=2", {{"z", "\"phase=2\""}}},
      {" /e /tmp/out",
       "/z x=1 /z y=2",
       "/e /tmp/out /z x=1 y=2",
       {{"e", "\"/tmp/out\""}, {"z", "\"x=1\", \"y=2\""}}},
      {" /L 1033 /s", "/L 1031", "/s /L 1031", {{"s", ""}, {"L", "\"1031\""}}},
      {" /cfgfile a.lua /z k=1 /d",
       "/c b.lua /z k=2",
       "/d /c b.lua /z k=2",
       {{"d", ""}, {"c", "\"b.lua\""}, {"z", "\"k=2\""}}},
  };

  for (const Case& c : cases) {
    const std::string merged = CCommandLine(std::string("prog") + c.arguments).ArgumentsWith(c.extra);
    EXPECT_EQ(merged, c.merged) << c.arguments << " + " << c.extra;
    EXPECT_EQ(CCommandLine("prog " + merged).GetOptions(), c.options) << merged;
  }
}

TEST(DelimitedList, AppendAndPrepend) {
  CDelimitedList l;
  EXPECT_EQ(l.AppendItem("a,b"), 0u);
  EXPECT_EQ(l, "\"a,b\"");
  CDelimitedList q;
  q.AppendItem("\"x,y");
  q.AppendItem("say \"hi\"");
  EXPECT_EQ(q, "\"x,y,say \"hi\"");
  CDelimitedList trailing("a,");
  EXPECT_EQ(trailing.AppendItem("b"), 2u);
  EXPECT_EQ(trailing, "a,b");
  CDelimitedList p("b");
  EXPECT_EQ(p.PrependItem("a"), 0u);
  EXPECT_EQ(p, "a,b");
}

std::vector<std::string> readAll(const std::string& text, bool skipEmpty) {
  std::vector<std::string> out;
  CDelimitedListReader r(text);
  for (auto item = r.Begin(skipEmpty); !r.IsEnd(); item = r.Next()) out.push_back(item);
  return out;
}

TEST(DelimitedListReader, Items) {
  using V = std::vector<std::string>;
  EXPECT_EQ(readAll("a,b", true), (V{"a", "b"}));
  EXPECT_EQ(readAll("a,,b", true), (V{"a", "b"}));
  EXPECT_EQ(readAll("a,,b", false), (V{"a", "", "b"}));
  EXPECT_EQ(readAll("a,", true), (V{"a"}));
  EXPECT_EQ(readAll("\"x, y\",z", true), (V{"\"x, y\"", "z"}));
  EXPECT_EQ(readAll("", true), V{});
  CDelimitedListReader r("a");
  r.Begin();
  EXPECT_EQ(r.Next(), "");
  EXPECT_TRUE(r.IsEnd());
  EXPECT_EQ(r.Next(), "");
  EXPECT_TRUE(r.IsEnd());
}

}  // namespace
