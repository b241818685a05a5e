// What libzova.so shows to the dynamic linker (exactly the functions its public headers declare), and its
// public header compiled as C.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/zova/lib/zova.h"

// Checks that the shared library's dynamic symbol table and its two public headers name the same
// functions, and that the public header builds as C. declaredIn collects each identifier with one
// of the two prefixes that is directly followed by an opening parenthesis, and exportedFunctions
// keeps the last word of each line that nm prints for the library. The first test merges the names
// from both headers and takes the set difference in each direction, so an extra export and a
// missing one are reported apart. zova_c_header_check is declared with C linkage, and the second
// test expects it to return zero.
extern "C" int zova_c_header_check(void);

namespace {

// The functions a header declares: each name of the library's prefixes directly followed by "(" (function
// pointer types are written "(*NAME)(", so they do not count).
std::set<std::string> declaredIn(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  std::set<std::string> names;
  static const std::regex declaration(R"(\b((?:ZOVA|Kxdr)_[A-Za-z0-9_]+)\()");
  for (std::sregex_iterator it(all.begin(), all.end(), declaration), end; it != end; ++it)
    names.insert((*it)[1].str());
  return names;
}

std::set<std::string> exportedFunctions() {
  std::string command = "nm -D --defined-only '" ZOVA_LIBRARY_PATH "'";
  FILE* p = ::popen(command.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::set<std::string> names;
  if (!p) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    // Each nm line ends with the symbol name after its last space; on a line with no space, npos +
    // 1 wraps to 0 and the whole line is kept.
    size_t space = s.find_last_of(' ');
    std::string name = s.substr(space + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.insert(name);
  }
  // A non-zero exit from nm, such as a wrong library path, fails the test even if some lines were
  // read.
  EXPECT_EQ(::pclose(p), 0);
  return names;
}

TEST(ExportsTest, ExactlyThePublicHeadersFunctionsAreExported) {
  std::set<std::string> declared;
  for (const char* header : {ZOVA_PUBLIC_HEADER, KXDR_PUBLIC_HEADER}) {
    std::set<std::string> names = declaredIn(header);
    EXPECT_FALSE(names.empty()) << header;
    declared.merge(names);
  }
  // Two names known to be declared show the regex really matched both headers before any
  // difference is trusted.
  ASSERT_TRUE(declared.count("ZOVA_RpcSendCb"));
  ASSERT_TRUE(declared.count("Kxdr_Marshal"));
  std::set<std::string> exported = exportedFunctions();
  std::vector<std::string> undeclared, missing;
  std::set_difference(exported.begin(), exported.end(), declared.begin(), declared.end(),
                      std::back_inserter(undeclared));
  std::set_difference(declared.begin(), declared.end(), exported.begin(), exported.end(),
                      std::back_inserter(missing));
  EXPECT_THAT(undeclared, ::testing::IsEmpty()) << "exported without a public declaration";
  EXPECT_THAT(missing, ::testing::IsEmpty()) << "declared but not exported";
}

TEST(ExportsTest, PublicHeaderCompilesAsC) {
  EXPECT_EQ(zova_c_header_check(), 0);
}

}  // namespace
