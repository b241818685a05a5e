// The frame and method codec, compared byte for byte with pamqp in both directions, and its handling of
// malformed input.

#include "platform/amqp/internal/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/amqp/amqp.h"
#include "platform/text/text.h"
#include "tests/platform/amqp/amqp_test_util.h"
#include "tests/support/private_env.h"

using namespace amqptest;

// Checks the AMQP codec against pamqp in both directions. A Python script writes pamqp's encoding
// of methods, content headers, body and heartbeat frames to a temporary file as kind, key and hex
// records. Each test builds the same values here by fixed rules, encodes them, compares the hex,
// then decodes pamqp's bytes and encodes the result again, which must give the same hex. Other
// tests feed malformed frames to decodeFrame and expect Error, a given reply code and no frame,
// and check the frame-max bound and the encoder's refusals. The rest cover the byte-string helpers
// and the object registry's magic checks, including under concurrent threads.
extern "C" int amqpCHeaderCheck(void);

namespace {

// Renders bytes as lowercase hex, so a mismatch with a pamqp record prints as readable text.
std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  platform::text::appendHex(s, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()),
                            platform::text::HexLetters::Lower);
  return s;
}

std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> v;
  // Reads two digits per byte; an odd trailing digit is dropped because the loop needs i + 1
  // inside the string, so "0a1" gives the single byte 0x0a.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    v.push_back(
        static_cast<uint8_t>(platform::text::hexValue(s[i]) * 16 + platform::text::hexValue(s[i + 1])));
  return v;
}

void runPython(const std::vector<std::string>& args) {
  std::string cmd =
      "/usr/bin/python3 " + testsupport::sourcePath("tests/platform/amqp/pamqp_frames.py").string();
  // Each argument is wrapped in single quotes, so a temporary path reaches the script as one word.
  for (const auto& a : args) cmd += " '" + a + "'";
  // A failed ASSERT returns from this helper only; the calling test still records the failure.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The values pamqp_frames.py uses; table keys in pamqp's sorted order.
struct Sample {
  // A deque, because push_back on it leaves earlier elements in place, so amqp_bytes handed out by
  // text() keep pointing at live characters.
  std::deque<std::string> texts;
  std::vector<AMQP_FieldValue> arr{fv('b'), fv('S'), fv('t')};
  // One entry, filled in the constructor and referenced by the "nested" table value.
  std::vector<AMQP_TableEntry> nested{1};
  TableBuilder table;
  // Taken from the builder only after every entry is added.
  AMQP_Table t;

  // The returned view points into this Sample's own copy, so it stays valid only as long as the
  // Sample lives.
  amqp_bytes text(const std::string& s) {
    texts.push_back(s);
    return amqp_bytes{texts.back().size(), texts.back().data()};
  }

  // Entries go in the script's sorted key order, "i16", "i32", "i64" and then "i8", because the
  // byte comparison also checks the order of the entries.
  Sample() {
    arr[0].value.i8 = 1;
    arr[1].value.bytes = text("x");
    arr[2].value.boolean = 1;
    nested[0].key = text("a");
    nested[0].value = fv('b', 1);
    AMQP_FieldValue v = fv('A');
    // The array value points into arr's storage, so arr must not be resized afterwards.
    v.value.array = AMQP_Array{3, arr.data()};
    table.add("arr", v);
    table.add("bool", fv('t', 1));
    v = fv('x');
    // The two-byte string is built with an explicit length, so the leading NUL stays part of the
    // value.
    v.value.bytes = text(std::string("\0\1", 2));
    table.add("bytes", v);
    v = fv('D');
    v.value.decimal = AMQP_Decimal{2, 314};
    table.add("dec", v);
    table.add("f", fv('f', 1.5f));
    table.add("i16", fv('s', -300));
    table.add("i32", fv('I', -70000));
    table.add("i64", fv('l', -5000000000LL));
    table.add("i8", fv('b', 5));
    v = fv('F');
    // The nested table points into nested's storage, like the array above.
    v.value.table = AMQP_Table{1, nested.data()};
    table.add("nested", v);
    table.str("str", "text");
    table.add("ts", fv('T', 1700000000));
    table.add("u16", fv('u', 40000));
    table.add("u32", fv('i', 3000000000u));
    table.add("void", fv('V'));
    t = table.table();
  }
};

// These fields get zero or empty values instead of the counting values ruleArgs gives every other
// field.
bool isReserved(const std::string& name) {
  static const char* names[] = {"capabilities", "insist",    "internal", "knownHosts",
                                "outOfBand",    "channelId", "ticket",   "clusterId"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Argument block of a method filled by the rule of pamqp_frames.py.
std::vector<uint8_t> ruleArgs(const platform::amqp::internal::MethodInfo& m, Sample& s) {
  // The block is laid out like the method's argument struct. Each field is written at its offset
  // and read through a reinterpret_cast to its type.
  std::vector<uint8_t> block(m.argsSize + 1, 0);
  // Position of the field among all the method's fields, reserved ones included, so values follow
  // position: the field at i = 2 gets 3 as an octet, 1002 as a short or 100002 as a long.
  int i = 0;
  for (const platform::amqp::internal::FieldInfo& f : m.fields) {
    uint8_t* p = block.data() + f.offset;
    bool reserved = isReserved(f.name);
    switch (f.kind) {
      case platform::amqp::internal::FieldKind::Octet:
        *p = reserved ? 0 : static_cast<uint8_t>(i + 1);
        break;
      case platform::amqp::internal::FieldKind::Short:
        *reinterpret_cast<uint16_t*>(p) = reserved ? 0 : static_cast<uint16_t>(1000 + i);
        break;
      case platform::amqp::internal::FieldKind::Long:
        *reinterpret_cast<uint32_t*>(p) = reserved ? 0 : static_cast<uint32_t>(100000 + i);
        break;
      case platform::amqp::internal::FieldKind::LongLong:
        *reinterpret_cast<uint64_t*>(p) = reserved ? 0 : 10000000000ULL + i;
        break;
      case platform::amqp::internal::FieldKind::ShortStr:
      case platform::amqp::internal::FieldKind::LongStr: {
        // For example, the string field at i = 4 gets "s4" as a short string or "L4" as a long
        // string.
        std::string v =
            (f.kind == platform::amqp::internal::FieldKind::ShortStr ? "s" : "L") + std::to_string(i);
        // Reserved strings are empty, except outOfBand and channelId, which get "0".
        if (reserved) v = std::string(f.name) == "outOfBand" || std::string(f.name) == "channelId" ? "0" : "";
        *reinterpret_cast<amqp_bytes*>(p) = s.text(v);
        break;
      }
      case platform::amqp::internal::FieldKind::Bit:
        *p = !reserved && i % 2 == 0;
        break;
      case platform::amqp::internal::FieldKind::Table:
        *reinterpret_cast<AMQP_Table*>(p) = reserved ? AMQP_Table{} : s.t;
        break;
    }
    ++i;
  }
  // String and table fields in the block point into s, so s must outlive every use of the block.
  return block;
}

AMQP_BasicProperties ruleProperties(const std::string& which, Sample& s) {
  AMQP_BasicProperties p{};
  // Thirteen properties; with "all" as a fourteenth key they make up the 14 header records checked
  // below.
  struct {
    const char* name;
    uint16_t flag;
  } all[] = {{"content_type", AMQP_BASIC_CONTENT_TYPE_FLAG},
             {"content_encoding", AMQP_BASIC_CONTENT_ENCODING_FLAG},
             {"headers", AMQP_BASIC_HEADERS_FLAG},
             {"delivery_mode", AMQP_BASIC_DELIVERY_MODE_FLAG},
             {"priority", AMQP_BASIC_PRIORITY_FLAG},
             {"correlation_id", AMQP_BASIC_CORRELATION_ID_FLAG},
             {"reply_to", AMQP_BASIC_REPLY_TO_FLAG},
             {"expiration", AMQP_BASIC_EXPIRATION_FLAG},
             {"message_id", AMQP_BASIC_MESSAGE_ID_FLAG},
             {"timestamp", AMQP_BASIC_TIMESTAMP_FLAG},
             {"message_type", AMQP_BASIC_TYPE_FLAG},
             {"user_id", AMQP_BASIC_USER_ID_FLAG},
             {"app_id", AMQP_BASIC_APP_ID_FLAG}};
  for (const auto& a : all) {
    // Only the flags depend on which; every value below is set either way.
    if (which == "all" || which == a.name) p.flags |= a.flag;
  }
  p.contentType = s.text("text/plain");
  p.contentEncoding = s.text("gzip");
  p.headers = s.t;
  p.deliveryMode = 2;
  p.priority = 5;
  p.correlationId = s.text("corr");
  p.replyTo = s.text("reply");
  p.expiration = s.text("1000");
  p.messageId = s.text("mid");
  p.timestamp = 1700000000;
  p.type = s.text("type");
  p.userId = s.text("guest");
  p.appId = s.text("app");
  return p;
}

// Decodes one whole frame and encodes what came out again.
std::vector<uint8_t> decodeAndReencode(const std::vector<uint8_t>& bytes) {
  size_t consumed = 0;
  AMQP_Frame* f = nullptr;
  platform::amqp::internal::DecodeError err;
  // Frame-max here is 0x20000, which is 131072 bytes.
  EXPECT_EQ(platform::amqp::internal::decodeFrame(bytes.data(), bytes.size(), 0x20000, consumed, f, err),
            platform::amqp::internal::DecodeStatus::Frame)
      << err.text;
  // On failure no frame is handed out, and the empty result makes the caller's hex comparison
  // fail.
  if (!f) return {};
  // The input must be exactly one frame with nothing left over.
  EXPECT_EQ(consumed, bytes.size());
  platform::amqp::internal::Writer w;
  switch (f->type) {
    case AMQP_FRAME_METHOD:
      platform::amqp::internal::encodeMethodFrame(w, f->channel, f->payload.method.id,
                                                  f->payload.method.args);
      break;
    case AMQP_FRAME_HEADER:
      platform::amqp::internal::encodeHeaderFrame(w, f->channel, f->payload.header.bodySize,
                                                  &f->payload.header.properties);
      break;
    case AMQP_FRAME_BODY:
      // A body frame is re-encoded by hand: its header, the raw payload, then the end octet.
      platform::amqp::internal::encodeBodyFrameHeader(w, f->channel,
                                                      static_cast<uint32_t>(f->payload.body.len));
      w.raw(f->payload.body.bytes, f->payload.body.len);
      w.u8(platform::amqp::internal::kFrameEnd);
      break;
    // Any other type is re-encoded as a heartbeat.
    default:
      platform::amqp::internal::encodeHeartbeatFrame(w);
  }
  // Freed only after w holds the encoded copy, since encoding reads from the frame's payload.
  AMQP_FreeFrame(f);
  return w.data();
}

class PamqpTest : public ::testing::Test {
 protected:
  // The script runs once per suite. Its output file lives in a temporary directory that stays open
  // until TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    runPython({"encode", (*dir_ / "pamqp.txt").string()});
  }
  static void TearDownTestSuite() { delete dir_; }

  // One whitespace-separated record: a kind letter, a key (a method id, a property name or "all"),
  // and the hex of pamqp's frame.
  struct Line {
    std::string kind, key, hex;
  };
  // Reads the file again on each call and keeps only the records of one kind; reading stops at the
  // first record that does not parse.
  static std::vector<Line> lines(const std::string& kind) {
    std::ifstream in(*dir_ / "pamqp.txt");
    std::vector<Line> out;
    for (Line l; in >> l.kind >> l.key >> l.hex;) {
      if (l.kind == kind) out.push_back(l);
    }
    return out;
  }
  static testsupport::TempDir* dir_;
};

testsupport::TempDir* PamqpTest::dir_ = nullptr;

TEST_F(PamqpTest, EveryMethodEncodesAndDecodesAsPamqpDoes) {
  std::vector<Line> methods = lines("M");
  ASSERT_FALSE(methods.empty());
  std::map<uint32_t, bool> covered;
  for (const Line& l : methods) {
    // Keys of "M" records are numeric method ids, class in the upper 16 bits.
    uint32_t id = static_cast<uint32_t>(std::stoul(l.key));
    const platform::amqp::internal::MethodInfo* m = platform::amqp::internal::findMethod(id);
    // The message names the method pamqp knows but our method table lacks.
    ASSERT_NE(m, nullptr) << "pamqp knows " << platform::amqp::internal::methodName(id);
    covered[id] = true;
    // A fresh Sample per method keeps each method's texts apart.
    Sample s;
    std::vector<uint8_t> args = ruleArgs(*m, s);
    platform::amqp::internal::Writer w;
    // Methods of class 10 (connection) go on channel 0 and all others on channel 3. Methods
    // without arguments get a null argument block.
    ASSERT_TRUE(platform::amqp::internal::encodeMethodFrame(w, (id >> 16) == 10 ? 0 : 3, id,
                                                            m->argsSize ? args.data() : nullptr));
    EXPECT_EQ(hex(w.data()), l.hex) << m->name << ": ours, then pamqp's";
    // The second direction: pamqp's bytes must survive our decoder and encoder unchanged.
    EXPECT_EQ(hex(decodeAndReencode(unhex(l.hex))), l.hex)
        << m->name << ": pamqp's bytes through our decoder";
  }
  // Every method in our table must also appear among pamqp's records.
  for (const auto& m : platform::amqp::internal::allMethods())
    EXPECT_TRUE(covered.count(m.id)) << m.name << " not checked";
}

TEST_F(PamqpTest, ContentHeadersWithEachPropertyAndAllOfThem) {
  std::vector<Line> headers = lines("H");
  ASSERT_EQ(headers.size(), 14u);
  for (const Line& l : headers) {
    Sample s;
    AMQP_BasicProperties p = ruleProperties(l.key, s);
    platform::amqp::internal::Writer w;
    // The body size must be what the script used for that key: 12345 for "all" and 7 otherwise.
    ASSERT_TRUE(platform::amqp::internal::encodeHeaderFrame(w, 3, l.key == "all" ? 12345 : 7, &p));
    EXPECT_EQ(hex(w.data()), l.hex) << l.key;
    EXPECT_EQ(hex(decodeAndReencode(unhex(l.hex))), l.hex) << l.key;
  }
}

TEST_F(PamqpTest, BodyAndHeartbeatFrames) {
  for (const Line& l : lines("B")) {
    platform::amqp::internal::Writer w;
    platform::amqp::internal::encodeBodyFrameHeader(w, 3, 6);
    // The payload contains a NUL and 0xff, so its length is given as 6 explicitly.
    w.raw("\0body\xff", 6);
    w.u8(platform::amqp::internal::kFrameEnd);
    EXPECT_EQ(hex(w.data()), l.hex);
    EXPECT_EQ(hex(decodeAndReencode(unhex(l.hex))), l.hex);
  }
  // Heartbeats are only compared on encoding.
  for (const Line& l : lines("T")) {
    platform::amqp::internal::Writer w;
    platform::amqp::internal::encodeHeartbeatFrame(w);
    EXPECT_EQ(hex(w.data()), l.hex);
  }
}

// Values pamqp decodes but never produces itself: double, unsigned octet, cluster-id.
TEST_F(PamqpTest, PamqpDecodesWhatItCannotEncode) {
  // A double ('d') and an unsigned octet ('B'), together with the cluster-id property set below.
  AMQP_TableEntry e[2]{};
  e[0].key = amqp_bytes_cstring("dbl");
  e[0].value = fv('d', 2.25);
  e[1].key = amqp_bytes_cstring("oct");
  e[1].value = fv('B', 200);
  AMQP_BasicProperties p{};
  p.flags = AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_CLUSTER_ID_FLAG;
  p.headers = AMQP_Table{2, e};
  p.clusterId = amqp_bytes_cstring("cluster-7");
  platform::amqp::internal::Writer w;
  ASSERT_TRUE(platform::amqp::internal::encodeHeaderFrame(w, 5, 3, &p));
  testsupport::writeFile(*dir_ / "ours.txt", "odd " + hex(w.data()) + "\n");
  runPython({"decode", (*dir_ / "ours.txt").string(), (*dir_ / "decoded.txt").string()});
  std::string decoded = testsupport::readFile(*dir_ / "decoded.txt");
  // Checked as substrings of the text the script's decode mode prints.
  EXPECT_THAT(decoded, ::testing::HasSubstr("'dbl': 2.25"));
  EXPECT_THAT(decoded, ::testing::HasSubstr("'oct': 200"));
  EXPECT_THAT(decoded, ::testing::HasSubstr("cluster-7"));
}

// ---- malformed input ----

std::vector<uint8_t> frameBytes(uint8_t type, uint16_t channel, const std::vector<uint8_t>& payload,
                                uint8_t end = platform::amqp::internal::kFrameEnd) {
  // Writes the 7-byte frame header (type, channel, payload size), the payload, and the end octet;
  // a wrong end octet can be passed in to forge broken frames.
  platform::amqp::internal::Writer w;
  w.u8(type);
  w.u16(channel);
  w.u32(static_cast<uint32_t>(payload.size()));
  w.raw(payload.data(), payload.size());
  w.u8(end);
  return w.data();
}

// One malformed input: a name for failure messages, its bytes, and the reply code the decoder must
// report.
struct BadFrame {
  const char* name;
  std::vector<uint8_t> bytes;
  int replyCode;
};

TEST(CodecTest, MalformedFramesAreRefusedWithTheirReplyCode) {
  std::vector<uint8_t> deepTable;  // basic.publish-like nesting beyond any sane depth
  {
    platform::amqp::internal::Writer w;
    // queue.declare arguments: ticket 0, an empty queue name, an octet of zero bits, then the
    // table.
    w.u32(AMQP_QUEUE_DECLARE_METHOD);
    w.u16(0);
    w.u8(0);
    w.u8(0);
    // The innermost level is an empty table, just its zero 4-byte length.
    std::vector<uint8_t> inner = {0, 0, 0, 0};
    // Each round wraps the current table as the only entry "k" of type 'F' in a new table, 100
    // levels in all.
    for (int i = 0; i < 100; ++i) {
      std::vector<uint8_t> outer;
      platform::amqp::internal::Writer o(outer);
      // The length adds 3 bytes for the key-length octet, the key and the type letter: the first
      // round gives 4 + 3 = 7, making an 11-byte table.
      uint32_t len = static_cast<uint32_t>(inner.size() + 3);
      o.u32(len);
      o.u8(1);
      o.u8('k');
      o.u8('F');
      o.raw(inner.data(), inner.size());
      inner = o.data();
    }
    w.raw(inner.data(), inner.size());
    deepTable = w.data();
  }
  // Method payloads are class u16 then method u16. Header payloads are class u16, weight u16, body
  // size u64, then flags u16; flags 0x0001 sets the continuation bit. In "arguments cut short",
  // queue.declare announces a 9-byte name but carries one byte.
  std::vector<BadFrame> cases = {
      {"end octet missing", frameBytes(AMQP_FRAME_HEARTBEAT, 0, {}, 0x00), AMQP_REPLY_FRAME_ERROR},
      {"unknown frame type", frameBytes(9, 0, {}), AMQP_REPLY_FRAME_ERROR},
      {"unknown method", frameBytes(AMQP_FRAME_METHOD, 1, {0, 60, 0, 99}), AMQP_REPLY_NOT_IMPLEMENTED},
      {"method id cut short", frameBytes(AMQP_FRAME_METHOD, 1, {0, 60}), AMQP_REPLY_FRAME_ERROR},
      {"arguments cut short", frameBytes(AMQP_FRAME_METHOD, 1, {0, 50, 0, 10, 0, 0, 9, 'q'}),
       AMQP_REPLY_SYNTAX_ERROR},
      {"table nested too deep", frameBytes(AMQP_FRAME_METHOD, 1, deepTable), AMQP_REPLY_SYNTAX_ERROR},
      {"bad field letter",
       frameBytes(AMQP_FRAME_METHOD, 1, {0, 50, 0, 10, 0, 0, 0, 0, 0, 0, 0, 3, 1, 'k', '?'}),
       AMQP_REPLY_SYNTAX_ERROR},
      {"header of class queue", frameBytes(AMQP_FRAME_HEADER, 1, {0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}),
       AMQP_REPLY_NOT_IMPLEMENTED},
      {"property continuation", frameBytes(AMQP_FRAME_HEADER, 1, {0, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}),
       AMQP_REPLY_SYNTAX_ERROR},
      {"heartbeat on a channel", frameBytes(AMQP_FRAME_HEARTBEAT, 2, {}), AMQP_REPLY_FRAME_ERROR},
  };
  for (const BadFrame& c : cases) {
    size_t consumed = 0;
    AMQP_Frame* f = nullptr;
    platform::amqp::internal::DecodeError err;
    EXPECT_EQ(
        platform::amqp::internal::decodeFrame(c.bytes.data(), c.bytes.size(), 0x20000, consumed, f, err),
        platform::amqp::internal::DecodeStatus::Error)
        << c.name;
    EXPECT_EQ(err.replyCode, c.replyCode) << c.name << ": " << err.text;
    // An error must never hand out a frame.
    EXPECT_EQ(f, nullptr) << c.name;
  }
}

TEST(CodecTest, FrameSizeIsBoundedBeforeTheFrameArrives) {
  // Only the 7-byte header is there; a size beyond frame-max is refused at once instead of waited for.
  std::vector<uint8_t> head = {AMQP_FRAME_BODY, 0, 1, 0xFF, 0xFF, 0xFF, 0xF0};
  size_t consumed = 0;
  AMQP_Frame* f = nullptr;
  platform::amqp::internal::DecodeError err;
  EXPECT_EQ(platform::amqp::internal::decodeFrame(head.data(), head.size(), 0x20000, consumed, f, err),
            platform::amqp::internal::DecodeStatus::Error);
  EXPECT_EQ(err.replyCode, AMQP_REPLY_FRAME_ERROR);
  EXPECT_THAT(err.text, ::testing::HasSubstr("frame-max"));
  // Exactly frame-max in total is allowed, and waited for.
  uint32_t payload = 0x20000 - 8;
  head = {AMQP_FRAME_BODY,
          0,
          1,
          static_cast<uint8_t>(payload >> 24),
          static_cast<uint8_t>(payload >> 16),
          static_cast<uint8_t>(payload >> 8),
          static_cast<uint8_t>(payload)};
  EXPECT_EQ(platform::amqp::internal::decodeFrame(head.data(), head.size(), 0x20000, consumed, f, err),
            platform::amqp::internal::DecodeStatus::NeedMore);
  // Raises the payload size by one (low byte 0xf8 to 0xf9), one byte over frame-max.
  head[6]++;
  EXPECT_EQ(platform::amqp::internal::decodeFrame(head.data(), head.size(), 0x20000, consumed, f, err),
            platform::amqp::internal::DecodeStatus::Error);
}

TEST(CodecTest, EncoderRefusesTextsTooLongForTheirPrefix) {
  // A short string carries a one-octet length, so 256 bytes cannot be encoded, while 255 can.
  std::string longName(256, 'q');
  AMQP_QueueDeclareArgs a{};
  a.queue = amqp_bytes{longName.size(), longName.data()};
  platform::amqp::internal::Writer w;
  EXPECT_FALSE(platform::amqp::internal::encodeMethodFrame(w, 1, AMQP_QUEUE_DECLARE_METHOD, &a));
  EXPECT_EQ(w.size(), 0u) << "nothing half-written";
  // Only the length shrinks; the 256-byte buffer stays as it is.
  a.queue.len = 255;
  // w is reused because the refused call left it empty.
  EXPECT_TRUE(platform::amqp::internal::encodeMethodFrame(w, 1, AMQP_QUEUE_DECLARE_METHOD, &a));
  AMQP_FieldValue bad = fv('?');
  AMQP_TableEntry e{amqp_bytes_cstring("k"), bad};
  a.arguments = AMQP_Table{1, &e};
  // A fresh writer, since w already holds the frame written above.
  platform::amqp::internal::Writer w2;
  EXPECT_FALSE(platform::amqp::internal::encodeMethodFrame(w2, 1, AMQP_QUEUE_DECLARE_METHOD, &a));
}

TEST(CodecTest, PublicHeaderWorksFromC) {
  // amqpCHeaderCheck is compiled as C against the public header.
  EXPECT_EQ(amqpCHeaderCheck(), 2);
}

TEST(CodecTest, ByteStringHelpers) {
  amqp_bytes v = amqp_bytes_cstring("abc");
  EXPECT_EQ(v.len, 3u);
  amqp_bytes d = amqp_bytes_dup(v);
  ASSERT_NE(d.bytes, v.bytes);
  EXPECT_EQ(str(d), "abc");
  // Only the first two bytes are copied and terminated, giving "ab"; the result is released with
  // AMQP_Free.
  char* c = amqp_bytes_to_cstring(amqp_bytes{2, d.bytes});
  EXPECT_STREQ(c, "ab");
  AMQP_Free(c);
  amqp_bytes_free(d);
  amqp_bytes s = amqp_bytes_strdup("xyz");
  EXPECT_EQ(str(s), "xyz");
  amqp_bytes_free(s);
  // Duplicating an empty value gives length 0.
  EXPECT_EQ(amqp_bytes_dup(amqp_bytes{0, nullptr}).len, 0u);
  EXPECT_STREQ(AMQP_GetReplyCodeName(312), "NO_ROUTE");
  EXPECT_STREQ(AMQP_GetReplyCodeName(404), "NOT_FOUND");
  // Codes without a name give "UNKNOWN".
  EXPECT_STREQ(AMQP_GetReplyCodeName(999), "UNKNOWN");
}

TEST(ObjectTest, ReferencesMagicAndDestroyOnce) {
  // Static, so the captureless destroy lambda can reach it; it is reset on each run.
  static int destroyed = 0;
  destroyed = 0;
  // The 24-byte body is checked at its last byte, 23, to be zero-filled when destroyed.
  void* o = AMQP_ObjectNew(24, 0x12345678, [](void* body) {
    EXPECT_EQ(static_cast<uint8_t*>(body)[23], 0) << "zero-filled";
    ++destroyed;
  });
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(AMQP_ObjectCheck(o, 0x12345678));
  EXPECT_FALSE(AMQP_ObjectCheck(o, 0x87654321));
  EXPECT_FALSE(AMQP_ObjectCheck(nullptr, 0x12345678));
  int local = 0;
  EXPECT_FALSE(AMQP_ObjectCheck(&local, 0x12345678)) << "a foreign pointer is no object";
  // HandleRef returns the same pointer and adds a reference, so two unrefs are needed: the first
  // leaves one reference, the second destroys the object.
  EXPECT_EQ(AMQP_HandleRef(o), o);
  AMQP_HandleUnref(o);
  EXPECT_EQ(destroyed, 0);
  AMQP_HandleUnref(o);
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(AMQP_ObjectCheck(o, 0x12345678)) << "a released object no longer checks";
  // Unref of null is accepted and does nothing.
  AMQP_HandleUnref(nullptr);
  EXPECT_EQ(AMQP_GetGQXId(), AMQP_GetGQXId());
}

// Many objects made and released in a scattered order: the live set grows and closes its gaps, and every
// object still checks exactly while it lives, with its own magic only; meanwhile other threads make, check
// and release objects of their own, and the long-lived ones keep checking.
TEST(ObjectTest, ChecksFollowEveryObjectThroughGrowthReleasesAndThreads) {
  constexpr int kObjects = 6000;
  // Magic values cycle through seven values, so objects i and i + 1 always have different magic
  // values.
  auto magicOf = [](int i) { return 0x51000000u + static_cast<uint32_t>(i % 7); };
  std::vector<void*> objects;
  for (int i = 0; i < kObjects; ++i) {
    objects.push_back(AMQP_ObjectNew(8 + i % 40, magicOf(i), nullptr));
    ASSERT_NE(objects.back(), nullptr);
  }
  std::vector<bool> live(kObjects, true);
  // i runs over multiples of 3, and k = i * 7919 % 6000 maps them to distinct multiples of 3 (i =
  // 3 gives 5757). That releases exactly 2000 objects and leaves 4000 live.
  for (int i = 0; i < kObjects; i += 3) {
    int k = (i * 7919) % kObjects;  // a scattered order
    if (!live[k]) continue;
    AMQP_HandleUnref(objects[k]);
    live[k] = false;
  }
  std::atomic<bool> wrong{false};
  std::vector<std::thread> churn;
  // Four threads, each running 300 rounds of 16 objects with its own magic. The magic of thread t
  // + 1 is the wrong magic thread t checks against, so a mix-up between threads shows.
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&wrong, t] {
      for (int round = 0; round < 300; ++round) {
        void* mine[16];
        for (void*& o : mine) o = AMQP_ObjectNew(16, 0x61000000u + t, nullptr);
        for (void* o : mine) {
          if (!AMQP_ObjectCheck(o, 0x61000000u + t) || AMQP_ObjectCheck(o, 0x61000000u + t + 1)) wrong = true;
        }
        for (void* o : mine) AMQP_HandleUnref(o);
      }
    });
  }
  int liveSeen = 0;
  // Three passes over the 4000 live objects while the threads run.
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < kObjects; ++i) {
      if (!live[i]) continue;
      ++liveSeen;
      ASSERT_TRUE(AMQP_ObjectCheck(objects[i], magicOf(i))) << "object " << i;
      ASSERT_FALSE(AMQP_ObjectCheck(objects[i], magicOf(i + 1))) << "object " << i;
    }
  }
  for (auto& t : churn) t.join();
  EXPECT_FALSE(wrong) << "an object of another thread checked wrongly";
  EXPECT_GT(liveSeen, 0);
  for (int i = 0; i < kObjects; ++i) {
    if (live[i]) AMQP_HandleUnref(objects[i]);
  }
  int stillChecking = 0;
  // After every object is released, none of them may check.
  for (int i = 0; i < kObjects; ++i) stillChecking += AMQP_ObjectCheck(objects[i], magicOf(i));
  EXPECT_EQ(stillChecking, 0) << "released objects no longer check";
}

// Checks from other threads run while the live set grows from a few thousand objects to hundreds of
// thousands, so that every shard moves to larger slot arrays many times under them: each check sees its
// object with its own magic only, whichever array it meets (a check that met a just-grown array before its
// size and slots were visible to it read them unordered).
TEST(ObjectTest, ChecksStayRightWhileTheLiveSetGrows) {
  constexpr uint32_t kProbe = 0x71000000u, kBulk = 0x72000000u;
  std::vector<void*> probes;
  // The probes exist before the checker threads start, so every check must succeed.
  for (int i = 0; i < 4096; ++i) {
    probes.push_back(AMQP_ObjectNew(16, kProbe, nullptr));
    ASSERT_NE(probes.back(), nullptr);
  }
  std::atomic<bool> stop{false}, wrong{false};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 3; ++t) {
    // Three checkers loop over all the probes until stop is set, each requiring the probe magic
    // and refusing the bulk magic.
    checkers.emplace_back([&] {
      while (!stop) {
        for (void* p : probes) {
          if (!AMQP_ObjectCheck(p, kProbe) || AMQP_ObjectCheck(p, kBulk)) wrong = true;
        }
      }
    });
  }
  std::vector<void*> bulk;
  // 500000 further objects force the live set to grow many times while the checks run; a null
  // result ends the loop so the size check below reports it.
  for (int i = 0; i < 500000; ++i) {
    bulk.push_back(AMQP_ObjectNew(16, kBulk, nullptr));
    if (!bulk.back()) break;
  }
  // Set only after growth is done, so the checkers span all of it.
  stop = true;
  for (auto& t : checkers) t.join();
  EXPECT_FALSE(wrong) << "a live object checked wrongly while the set grew";
  EXPECT_EQ(bulk.size(), 500000u);
  int missing = 0;
  // Each bulk object must still check before it is released.
  for (void* o : bulk) {
    missing += !AMQP_ObjectCheck(o, kBulk);
    AMQP_HandleUnref(o);
  }
  EXPECT_EQ(missing, 0) << "objects made while the set grew";
  for (void* p : probes) AMQP_HandleUnref(p);
}

}  // namespace
