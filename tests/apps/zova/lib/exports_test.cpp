// What libzova.so shows to the dynamic linker, and its public header compiled as C.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/zova/lib/zova.h"

extern "C" int zova_c_header_check(void);

namespace {

TEST(ExportsTest, OnlyZovaAndKxdrSymbolsAreExported) {
  std::string command = "nm -D --defined-only '" ZOVA_LIBRARY_PATH "'";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> names, foreign;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    size_t space = s.find_last_of(' ');
    std::string name = s.substr(space + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.push_back(name);
    if (name.rfind("ZOVA_", 0) != 0 && name.rfind("Kxdr_", 0) != 0) foreign.push_back(name);
  }
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_TRUE(foreign.empty()) << "first foreign symbol: " << foreign.front();
  for (const char* expected : {"ZOVA_Init", "ZOVA_RpcSendCb", "ZOVA_ConnectionDispatchQueue", "ZOVA_Free",
                               "Kxdr_Marshal", "Kxdr_Unmarshal", "Kxdr_FreeBuffer"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

TEST(ExportsTest, PublicHeaderCompilesAsC) {
  EXPECT_EQ(zova_c_header_check(), 0);
}

}  // namespace
