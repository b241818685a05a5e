#include "platform/msi/msi_session.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace platform::msi;

struct Read {
  uint32_t result;
  uint32_t length;
  std::u16string value;  // what the buffer holds up to its first zero
};

// Asks with a buffer of `capacity` units (none at all when capacity is -1).
Read ask(MsiHandle session, const std::u16string& name, int capacity) {
  std::u16string buffer(capacity > 0 ? static_cast<size_t>(capacity) : 1, u'#');
  uint32_t length = capacity < 0 ? 0 : static_cast<uint32_t>(capacity);
  uint32_t r = MsiGetPropertyW(session, name.c_str(), capacity < 0 ? nullptr : buffer.data(), &length);
  std::u16string value = capacity > 0 ? std::u16string(buffer.c_str()) : u"";
  return {r, length, value};
}

TEST(MsiGetPropertyW, FollowsTheInstallerContract) {
  const MsiHandle s = openSession();
  ASSERT_NE(s, 0u);
  ASSERT_TRUE(setPropertyUtf8(s, "CustomActionData", "/opt/kv/"));
  ASSERT_TRUE(setPropertyUtf8(s, "Empty", ""));
  const struct {
    std::u16string name;
    int capacity;
    Read expected;
  } cases[] = {
      // The size query of the callers: no room at all.
      {u"CustomActionData", 0, {kMsiErrorMoreData, 8, u""}},
      {u"CustomActionData", -1, {kMsiErrorMoreData, 8, u""}},
      // Room for the text but not its terminator: as much as fits, terminated.
      {u"CustomActionData", 8, {kMsiErrorMoreData, 8, u"/opt/kv"}},
      {u"CustomActionData", 9, {0, 8, u"/opt/kv/"}},
      {u"CustomActionData", 64, {0, 8, u"/opt/kv/"}},
      // Names are case-sensitive; a property that is not set reads as empty.
      {u"customactiondata", 64, {0, 0, u""}},
      {u"Missing", 0, {0, 0, u""}},
      {u"Empty", 0, {0, 0, u""}},
      {u"Empty", 4, {0, 0, u""}},
  };
  for (const auto& c : cases) {
    Read r = ask(s, c.name, c.capacity);
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()) + " capacity " + std::to_string(c.capacity));
    EXPECT_EQ(r.result, c.expected.result);
    EXPECT_EQ(r.length, c.expected.length);
    EXPECT_EQ(r.value, c.expected.value);
  }
  EXPECT_TRUE(closeSession(s));
}

TEST(MsiGetPropertyW, RefusesUnknownHandlesAndMissingArguments) {
  const MsiHandle s = openSession();
  uint32_t length = 4;
  char16_t buffer[4];
  EXPECT_EQ(MsiGetPropertyW(s, nullptr, buffer, &length), kMsiErrorInvalidParameter);
  EXPECT_EQ(MsiGetPropertyW(s, u"X", buffer, nullptr), kMsiErrorInvalidParameter);
  EXPECT_EQ(MsiGetPropertyW(0, u"X", buffer, &length), kMsiErrorInvalidHandle);
  ASSERT_TRUE(closeSession(s));
  EXPECT_EQ(MsiGetPropertyW(s, u"X", buffer, &length), kMsiErrorInvalidHandle);
  EXPECT_FALSE(closeSession(s));
  EXPECT_FALSE(setPropertyUtf8(s, "X", "y"));
}

TEST(MsiSession, KeepsValuesAsUtf16) {
  const MsiHandle a = openSession();
  const MsiHandle b = openSession();
  EXPECT_NE(a, b);
  ASSERT_TRUE(setPropertyUtf8(a, "P", "Z\xC3\xA4hler \xF0\x9D\x84\x9E"));  // two units for the clef
  ASSERT_TRUE(setProperty(b, u"P", std::u16string(1, char16_t{0xD800})));  // as a broken installer gives it
  ASSERT_TRUE(setPropertyUtf8(a, "Bad", "a\xFFz"));

  Read r = ask(a, u"P", 0);
  EXPECT_EQ(r.length, 9u);
  EXPECT_EQ(ask(a, u"P", 10).value, u"Z\u00e4hler \U0001D11E");
  EXPECT_EQ(ask(b, u"P", 2).value, std::u16string(1, char16_t{0xD800}));
  EXPECT_EQ(ask(a, u"Bad", 8).value, u"a\uFFFDz");
  // Replacing a value.
  ASSERT_TRUE(setPropertyUtf8(a, "P", "new"));
  EXPECT_EQ(ask(a, u"P", 8).value, u"new");
  closeSession(a);
  closeSession(b);
}

}  // namespace
