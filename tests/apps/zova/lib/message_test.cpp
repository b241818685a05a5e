// Handles, statuses and messages, without a connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "apps/zova/lib/zova.h"
#include "tests/apps/zova/lib/zova_test_util.h"

using namespace zovatest;
using ::testing::HasSubstr;

namespace {

// Exercises the library's handles, statuses and messages in one process without any connection.
// Messages are made with newCall or the constructors, and are held in Ref, which is passed
// wherever a handle is expected and whose out() is the constructors' output parameter. The tests
// cover the status texts, the reference count and type tag of raw handles, and each exported
// function given a handle of the wrong kind. They also cover the fields of calls, replies, errors
// and signals, the id format, the 255-character limit on short strings, bodies, typed properties
// and the text dump.
TEST(StatusTest, TextsAndUnknownCodes) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Ok"},       {2, "Invalid argument"}, {6, "Invalid handle"},       {7, "Disconnected"},
      {11, "Timeout"}, {16, "Interrupted I/O"}, {17, "Invalid status code"}, {-1, "Invalid status code"}};
  // 17 is one past the highest code listed and -1 is below zero, and both get the same fallback
  // text.
  for (const auto& c : cases) EXPECT_STREQ(ZOVA_GetStatusText(c.code), c.text) << c.code;
}

TEST(HandleTest, TagsRefsAndDestroyOnLastRelease) {
  // A captureless lambda converts to the plain function pointer the C API takes, so the count it
  // bumps must be static rather than captured, and it is reset so that reruns start from zero.
  static int destroyed;
  destroyed = 0;
  ZOVA_Handle h = ZOVA_HandleCreate(
      24, [](ZOVA_Handle) { ++destroyed; }, 0x41424344);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::memcmp(h, std::string(24, '\0').data(), 24), 0);  // zero-filled
  EXPECT_TRUE(ZOVA_HandleValid(h, 0x41424344));
  // The tag given at creation must match exactly, so this handle is not valid as a connection.
  EXPECT_FALSE(ZOVA_HandleValid(h, ZOVA_TAG_CONNECTION));
  // HandleRef returns its argument and adds a reference, so two Unrefs are needed: the destroy
  // callback runs on the second one, not the first.
  EXPECT_EQ(ZOVA_HandleRef(h), h);
  ZOVA_HandleUnref(h);
  EXPECT_EQ(destroyed, 0);
  ZOVA_HandleUnref(h);
  EXPECT_EQ(destroyed, 1);
  // Unref of null must not crash, and a null handle is never valid.
  ZOVA_HandleUnref(nullptr);
  EXPECT_FALSE(ZOVA_HandleValid(nullptr, 0));
}

// Each function refuses a handle of the other kind with the failure value its return type allows:
// the invalid-handle status, null, or zero.
TEST(HandleTest, ExportsGivenTheWrongKindOfHandle) {
  Ref m = newCall("dest");
  Ref c = newConnection();
  int state;
  EXPECT_EQ(ZOVA_ConnectionGetConnectionState(m, &state), ZOVA_STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZOVA_ConnectionProcessIO(m), ZOVA_STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZOVA_ConnectionGetId(m), nullptr);
  EXPECT_EQ(ZOVA_MessageSetReplyTo(c, "x"), 0);
  EXPECT_EQ(ZOVA_MessageGetLastStatus(c), ZOVA_STATUS_INVALID_HANDLE);
  EXPECT_EQ(ZOVA_RpcGetCallMessage(m), nullptr);
  EXPECT_EQ(ZOVA_RpcGetStatus(c), 0);
  // The connection fails MessageCheck but passes ConnectionCheck, so the refusals above come from
  // its kind, not from a broken handle.
  EXPECT_FALSE(ZOVA_MessageCheck(c));
  EXPECT_TRUE(ZOVA_ConnectionCheck(c));
}

TEST(MessageTest, CallReplyAndErrorFields) {
  Ref call = newCall("svc.dest", "Echo");
  EXPECT_EQ(ZOVA_MessageGetType(call), ZOVA_MESSAGE_CALL);
  EXPECT_STREQ(ZOVA_MessageGetDestination(call), "svc.dest");
  EXPECT_STREQ(ZOVA_MessageGetMethodName(call), "Echo");
  EXPECT_STREQ(ZOVA_MessageGetPath(call), "/obj");
  EXPECT_STREQ(ZOVA_MessageGetInterface(call), "com.example.Test");
  EXPECT_EQ(ZOVA_MessageGetTopic(call), nullptr);
  // After reading the topic of a call, which has none, the last status reads invalid argument.
  EXPECT_EQ(ZOVA_MessageGetLastStatus(call), ZOVA_STATUS_INVALID_ARGUMENT);

  // Ids: counter, then 16 random bytes as two hexadecimal numbers; each message its own.
  Ref other = newCall("svc.dest");
  std::string id1 = ZOVA_MessageGetMessageId(call), id2 = ZOVA_MessageGetMessageId(other);
  unsigned long long n1 = 0, n2 = 0;
  char tail[64];
  // The id must parse as a decimal counter, a dot and a non-empty rest, and %63s keeps that rest
  // within the 64-byte buffer with its terminator.
  ASSERT_EQ(std::sscanf(id1.c_str(), "%llu.%63s", &n1, tail), 2) << id1;
  ASSERT_EQ(std::sscanf(id2.c_str(), "%llu.", &n2), 1);
  // The second message was made later, so its counter is larger.
  EXPECT_GT(n2, n1);
  EXPECT_NE(id1, id2);

  // A reply needs a reply-to on the call.
  Ref reply;
  // Without a reply-to, the reply is refused. Once one is set, the reply takes it as its
  // destination and takes the call's id as its correlation id.
  EXPECT_EQ(ZOVA_MessageNewReply(call, reply.out()), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(ZOVA_MessageSetReplyTo(call, "public.zova.1.2"));
  ASSERT_EQ(ZOVA_MessageNewReply(call, reply.out()), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetType(reply), ZOVA_MESSAGE_REPLY);
  EXPECT_STREQ(ZOVA_MessageGetDestination(reply), "public.zova.1.2");
  EXPECT_EQ(ZOVA_MessageGetCorrelationId(reply), id1);
  EXPECT_EQ(ZOVA_MessageGetMethodName(reply), nullptr);

  Ref error;
  ASSERT_EQ(ZOVA_MessageNewError(call, "com.example.Failed", "it broke", error.out()), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetErrorName(error), "com.example.Failed");
  EXPECT_STREQ(ZOVA_MessageGetErrorText(error), "it broke");
  // An error needs a name, and a null name is refused even when text is given.
  EXPECT_EQ(ZOVA_MessageNewError(call, nullptr, "x", error.out()), ZOVA_STATUS_INVALID_ARGUMENT);

  // Answers are made only of calls.
  Ref signal;
  ASSERT_EQ(ZOVA_MessageNewSignal("news.sport", signal.out()), ZOVA_STATUS_OK);
  // A signal has a topic but no destination, and reading the missing destination sets the last
  // status as the call's missing topic did.
  EXPECT_EQ(ZOVA_MessageGetDestination(signal), nullptr);
  EXPECT_EQ(ZOVA_MessageGetLastStatus(signal), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(ZOVA_MessageGetTopic(signal), "news.sport");
  EXPECT_EQ(ZOVA_MessageNewReply(signal, reply.out()), ZOVA_STATUS_INVALID_ARGUMENT);
  // Clearing the reply-to with null returns 0, the same value as a refusal.
  EXPECT_EQ(ZOVA_MessageSetReplyTo(call, nullptr), 0);
  EXPECT_EQ(ZOVA_MessageGetReplyTo(call), nullptr);
}

// Digits of the given set, at most `longest`, and no leading zero.
bool plainNumber(const std::string& s, const char* digits, size_t longest) {
  // For example, with hexadecimal digits "0a" fails for its leading zero, "0" passes as a single
  // digit, and seventeen digits fail the limit of 16.
  return !s.empty() && s.size() <= longest && s.find_first_not_of(digits) == std::string::npos &&
         (s.size() == 1 || s[0] != '0');
}

TEST(MessageTest, IdsAreACounterAndTwoHexadecimalNumbers) {
  // Enough ids that some random half starts with a zero digit, which must not be written.
  std::set<std::string> seen;
  std::set<size_t> hexLengths;
  // 400 ids give 800 random halves, and each starts with a zero digit one time in 16, so a few
  // halves must come out shorter than 16 digits when leading zeros are dropped.
  for (int i = 0; i < 400; ++i) {
    Ref m = newCall("d");
    std::string id = ZOVA_MessageGetMessageId(m);
    // If an id lacks a second dot, dot2 is npos and the assertion stops the test before substr is
    // used on it.
    size_t dot1 = id.find('.'), dot2 = id.find('.', dot1 + 1);
    ASSERT_NE(dot2, std::string::npos) << id;
    std::string counter = id.substr(0, dot1), a = id.substr(dot1 + 1, dot2 - dot1 - 1),
                b = id.substr(dot2 + 1);
    EXPECT_TRUE(plainNumber(counter, "0123456789", 20)) << id;
    EXPECT_TRUE(plainNumber(a, "0123456789abcdef", 16)) << id;
    EXPECT_TRUE(plainNumber(b, "0123456789abcdef", 16)) << id;
    hexLengths.insert(a.size());
    hexLengths.insert(b.size());
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
  // The longest half has all 16 digits and at least one is shorter, which shows the zeros are
  // dropped, not padded.
  EXPECT_EQ(*hexLengths.rbegin(), 16u);
  EXPECT_LT(*hexLengths.begin(), 16u);
}

TEST(MessageTest, TextsOfEveryLengthSurviveReplacing) {
  // Short texts, texts that together outgrow what a message keeps inline, and the longest allowed.
  for (size_t length : {0u, 1u, 40u, 120u, 255u}) {
    SCOPED_TRACE(length);
    // The path keeps its leading slash within the length: length 0 gives "/", and length 255 gives
    // "/" and 254 p's, so no field goes past 255.
    std::string dest(length, 'd'), path = "/" + std::string(length ? length - 1 : 0, 'p'), iface(length, 'i'),
                                   method(length, 'm');
    Ref call;
    ASSERT_EQ(ZOVA_MessageNewCall(dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), call.out()),
              ZOVA_STATUS_OK);
    std::string replyTo, type;
    for (size_t k = 0; k < 6; ++k) {
      // The lengths change each round, so stored texts both grow and shrink. For length 40 the
      // reply-to runs 40, 93, 146, 199, 252 and then 49 characters, and the modulo keeps every
      // length at or below 255.
      replyTo = std::string((length + 53 * k) % 256, static_cast<char>('a' + k));
      type = std::string((length + 97 * k) % 256, static_cast<char>('A' + k));
      EXPECT_EQ(ZOVA_MessageSetReplyTo(call, replyTo.c_str()), 1);
      ASSERT_EQ(ZOVA_MessageSetDataType(call, type.c_str()), ZOVA_STATUS_OK);
      EXPECT_EQ(ZOVA_MessageGetReplyTo(call), replyTo);
      EXPECT_EQ(ZOVA_MessageGetDataType(call), type);
    }
    // The fields set at creation must be untouched by all the replacing done beside them.
    EXPECT_EQ(ZOVA_MessageGetDestination(call), dest);
    EXPECT_EQ(ZOVA_MessageGetPath(call), path);
    EXPECT_EQ(ZOVA_MessageGetInterface(call), iface);
    EXPECT_EQ(ZOVA_MessageGetMethodName(call), method);
    std::string id = ZOVA_MessageGetMessageId(call);

    Ref error;
    std::string text(length, 't');
    ASSERT_EQ(ZOVA_MessageNewError(call, method.c_str(), text.c_str(), error.out()), ZOVA_STATUS_OK);
    // The error takes as its destination the reply-to left by the last round, k = 5, and
    // correlates with the call's id.
    EXPECT_EQ(ZOVA_MessageGetDestination(error), replyTo);
    EXPECT_EQ(ZOVA_MessageGetCorrelationId(error), id);
    EXPECT_EQ(ZOVA_MessageGetErrorName(error), method);
    EXPECT_EQ(ZOVA_MessageGetErrorText(error), text);

    // Cleared fields read back as absent.
    EXPECT_EQ(ZOVA_MessageSetReplyTo(call, nullptr), 0);
    EXPECT_EQ(ZOVA_MessageSetDataType(call, nullptr), ZOVA_STATUS_OK);
    EXPECT_EQ(ZOVA_MessageGetReplyTo(call), nullptr);
    EXPECT_EQ(ZOVA_MessageGetDataType(call), nullptr);
  }
}

TEST(MessageTest, ShortStringsOverTheLimitAreRefused) {
  // 255 characters is the limit: each setter refuses 256, while the same constructor with 255
  // succeeds.
  std::string longText(256, 'a'), limit(255, 'b');
  Ref m;
  EXPECT_EQ(ZOVA_MessageNewCall(longText.c_str(), "/p", "i", "m", m.out()), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVA_MessageNewCall("d", "/p", longText.c_str(), "m", m.out()), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVA_MessageNewSignal(longText.c_str(), m.out()), ZOVA_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(ZOVA_MessageNewCall(limit.c_str(), "/p", "i", "m", m.out()), ZOVA_STATUS_OK);
  // An over-long reply-to is refused by returning false, not a status.
  EXPECT_FALSE(ZOVA_MessageSetReplyTo(m, longText.c_str()));
  EXPECT_EQ(ZOVA_MessageSetDataType(m, longText.c_str()), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVA_MessageSetStringProperty(m, longText.c_str(), "v"), ZOVA_STATUS_INVALID_ARGUMENT);
  // Property values are long strings: no such limit.
  std::string big(100000, 'v');
  EXPECT_EQ(ZOVA_MessageSetStringProperty(m, "big", big.c_str()), ZOVA_STATUS_OK);
  // The message stays usable after the refusals, and a valid reply-to is needed so that only the
  // long name can cause the error's refusal below.
  EXPECT_TRUE(ZOVA_MessageSetReplyTo(m, "r"));
  Ref error;
  EXPECT_EQ(ZOVA_MessageNewError(m, longText.c_str(), nullptr, error.out()), ZOVA_STATUS_INVALID_ARGUMENT);
}

TEST(MessageTest, BodyAndDataType) {
  Ref m = newCall("d");
  // A null buffer with a non-zero length is refused.
  EXPECT_EQ(ZOVA_MessageSetData(m, nullptr, 3), ZOVA_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(ZOVA_MessageSetData(m, "abc", 3), ZOVA_STATUS_OK);
  EXPECT_EQ(body(m), "abc");
  static int released;
  released = 0;
  // The buffer is static so it outlives the message. Its release callback does not run while it is
  // the body, and replacing the body with the empty one below runs it once.
  static char buffer[] = "xyz";
  ASSERT_EQ(ZOVA_MessageSetDataEx(
                m, buffer, 3, [](void*) { ++released; }, nullptr),
            ZOVA_STATUS_OK);
  EXPECT_EQ(body(m), "xyz");
  ASSERT_EQ(ZOVA_MessageSetData(m, "", 0), ZOVA_STATUS_OK);
  EXPECT_EQ(released, 1);

  EXPECT_EQ(ZOVA_MessageSetDataType(m, "text/plain"), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetDataType(m), "text/plain");
  EXPECT_EQ(ZOVA_MessageSetDataType(m, nullptr), ZOVA_STATUS_OK);  // clears
  EXPECT_EQ(ZOVA_MessageGetDataType(m), nullptr);
}

TEST(MessageTest, PropertiesOfEveryType) {
  Ref m = newCall("d");
  const TypedProperties v;
  // setOn asserts inside itself, and ASSERT_NO_FATAL_FAILURE makes those failures stop this test
  // too.
  ASSERT_NO_FATAL_FAILURE(v.setOn(m));
  ASSERT_EQ(ZOVA_MessageSetStringProperty(m, "s", "text"), ZOVA_STATUS_OK);
  // Type codes 12 and 0 are refused as property types.
  EXPECT_EQ(ZOVA_MessageSetProperty(m, "x", 12, &v.t), ZOVA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(ZOVA_MessageSetProperty(m, "x", 0, &v.t), ZOVA_STATUS_INVALID_ARGUMENT);

  // A boolean reads back as four bytes, an unsigned 8-bit value as one.
  int32_t b32 = 0x55555555;
  ASSERT_EQ(ZOVA_MessageGetProperty(m, "t", ZOVA_PROPERTY_BOOLEAN, &b32), ZOVA_STATUS_OK);
  // The 0x55 fill would show in any byte left unwritten, so reading 1 proves that all four bytes
  // were written.
  EXPECT_EQ(b32, 1);
  // The second byte, preset to 0x77, must survive, since a UINT8 read writes one byte only.
  uint8_t u8buf[2] = {0, 0x77};
  ASSERT_EQ(ZOVA_MessageGetProperty(m, "u8", ZOVA_PROPERTY_UINT8, u8buf), ZOVA_STATUS_OK);
  EXPECT_EQ(u8buf[0], 250);
  EXPECT_EQ(u8buf[1], 0x77);
  int64_t i64out = 0;
  ASSERT_EQ(ZOVA_MessageGetProperty(m, "i64", ZOVA_PROPERTY_INT64, &i64out), ZOVA_STATUS_OK);
  EXPECT_EQ(i64out, v.i64);
  EXPECT_STREQ(ZOVA_MessageGetStringProperty(m, "s"), "text");
  // A string property read as INT32 gives a type mismatch rather than a conversion.
  EXPECT_EQ(ZOVA_MessageGetProperty(m, "s", ZOVA_PROPERTY_INT32, &b32), ZOVA_STATUS_TYPE_MISMATCH);
  EXPECT_EQ(ZOVA_MessageGetStringProperty(m, "absent"), nullptr);
  // A missing name returns null and records not-found as the last status.
  EXPECT_EQ(ZOVA_MessageGetLastStatus(m), ZOVA_STATUS_NOT_FOUND);
  EXPECT_EQ(ZOVA_MessageGetPropertyType(m, "d"), ZOVA_PROPERTY_DOUBLE);
  // An absent property has type 0.
  EXPECT_EQ(ZOVA_MessageGetPropertyType(m, "absent"), 0);

  // A second value of a name replaces the first.
  ASSERT_EQ(ZOVA_MessageSetStringProperty(m, "s", "again"), ZOVA_STATUS_OK);
  EXPECT_STREQ(ZOVA_MessageGetStringProperty(m, "s"), "again");

  uint32_t count = 0;
  const char** names = nullptr;
  ASSERT_EQ(ZOVA_MessageGetProperties(m, &count, &names), ZOVA_STATUS_OK);
  // Eleven names: the ten from TypedProperties and "s", which the replacement above did not add
  // twice.
  ASSERT_EQ(count, 11u);
  std::vector<std::string> seen(names, names + count);
  // The names are copied into strings before the array is handed to ZOVA_Free.
  ZOVA_Free(names);
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre("t", "i8", "u8", "i16", "u16", "i32", "u32", "i64", "f",
                                                    "d", "s"));
}

TEST(MessageTest, TextDump) {
  Ref m = newCall("svc", "Echo");
  ZOVA_MessageSetReplyTo(m, "public.zova.a.b");
  ZOVA_MessageSetDataType(m, "text/plain");
  uint8_t t = 0;
  // A boolean set from a zero byte is dumped as false.
  ZOVA_MessageSetProperty(m, "flag", ZOVA_PROPERTY_BOOLEAN, &t);
  char* text = ZOVA_MessageAsString(m);
  ASSERT_NE(text, nullptr);
  std::string s = text;
  ZOVA_Free(text);
  // rfind at position 0 checks that the text starts with the header line, and the id after it
  // changes from run to run, so it is not compared.
  EXPECT_EQ(s.rfind("Message (call):\n  Id: ", 0), 0u) << s;
  EXPECT_THAT(s, HasSubstr("  Destination: svc\n  Reply-To: public.zova.a.b\n  Path: /obj\n"
                           "  Interface: com.example.Test\n  Method: Echo\n  Data Type: text/plain\n"
                           "  Properties:\n    \"flag\" : false\n"));
}

}  // namespace
