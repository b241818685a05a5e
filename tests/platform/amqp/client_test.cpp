// The client role against a private RabbitMQ broker.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/amqp/amqp.h"
#include "tests/platform/amqp/amqp_test_util.h"
#include "tests/support/rabbitmq_broker.h"

using namespace amqptest;
using testsupport::RabbitBrokerEnvironment;

namespace {

// Guards g_log, which collectLog fills from the library's log calls; the test removes the handler
// before reading the lines.
std::mutex g_logLock;
std::vector<std::string> g_log;

// Log handler given to AMQP_SetLogHandler; it keeps each line as "module: text" and ignores the
// number and the user pointer.
void collectLog(const char* module, int, const char* text, void*) {
  std::lock_guard<std::mutex> g(g_logLock);
  g_log.push_back(std::string(module) + ": " + text);
}

// Each test fills conn_ and channel_. TearDown drops one reference to each that is still set, so a
// test that releases one itself must null it, as the reopen test does.
class ClientTest : public ::testing::Test {
 protected:
  // Every test here needs the broker started by the global environment in the suite's main.
  void SetUp() override { ASSERT_NE(RabbitBrokerEnvironment::broker(), nullptr); }

  void TearDown() override {
    if (channel_) AMQP_HandleUnref(channel_);
    if (conn_) AMQP_HandleUnref(conn_);
  }

  // Connects and waits until the connection is open.
  void connect(AMQP_Auth* login = nullptr, int mode = 0) {
    // The same creation arguments are used throughout. 0x20000 is the frame limit the body test
    // checks pieces against, and the final 0 is where the heartbeat test passes its 2 seconds.
    ASSERT_EQ(AMQP_ConnectionCreate(&conn_, login, 1, 0x20000, 0), AMQP_STATUS_OK);
    ASSERT_EQ(AMQP_ConnectionConnect(conn_, RabbitBrokerEnvironment::broker()->address().c_str(), mode),
              AMQP_STATUS_OK);
    // Waiting only for the state to leave CONNECTING and then asserting OPEN makes a refused
    // handshake fail at once with the last error shown, instead of running out the time.
    ASSERT_TRUE(pumpUntil(conn_, [&] { return stateOf(conn_) != AMQP_STATE_CONNECTING; }));
    ASSERT_EQ(stateOf(conn_), AMQP_STATE_OPEN) << lastError(conn_);
  }

  // The FramePtr frees the frame with AMQP_FreeFrame at scope end; an empty pointer means nothing
  // came within kPatientMs.
  FramePtr next() { return FramePtr(nextFrame(conn_, channel_)); }

  // Returns the frame even when its type or id is wrong, after recording the failure. Only a
  // time-out gives an empty pointer, which callers test before reading arguments.
  FramePtr expectMethod(uint32_t id) {
    FramePtr f = next();
    EXPECT_TRUE(f) << "no frame; last error: " << lastError(conn_);
    if (!f) return f;
    EXPECT_EQ(f->type, AMQP_FRAME_METHOD);
    EXPECT_EQ(f->payload.method.id, id) << std::hex << f->payload.method.id;
    return f;
  }

  void openChannel() {
    ASSERT_EQ(AMQP_ConnectionOpenChannel(conn_, &channel_), AMQP_STATUS_OK);
    // Waits for channel.open-ok, so later methods go to an open channel.
    ASSERT_TRUE(expectMethod(AMQP_CHANNEL_OPEN_OK_METHOD));
  }

  // Connects, opens the channel and sends a bind naming an exchange that does not exist: the broker's
  // answer is to close the channel.
  void bindOnAMissingExchange() {
    connect();
    openChannel();
    // zvq.missing does not exist, so the broker answers by closing the channel with 404; the
    // caller reads that close itself.
    ASSERT_EQ(AMQP_QueueBind(channel_, amqp_bytes_cstring("whatever"), amqp_bytes_cstring("zvq.missing"),
                             amqp_bytes_cstring("k"), 0, nullptr),
              AMQP_STATUS_OK);
  }

  // A server-named exclusive queue bound to "zvq.direct" under key, consumed without acks.
  std::string declareBindConsume(const std::string& key) {
    // An empty name asks the broker to name the queue; the declare-ok carries the amq.gen- name
    // that is returned.
    EXPECT_EQ(AMQP_QueueDeclare(channel_, amqp_bytes_cstring(""), 0, 0, 1, 0, 0, nullptr), AMQP_STATUS_OK);
    FramePtr ok = expectMethod(AMQP_QUEUE_DECLARE_OK_METHOD);
    // Without a declare-ok the later steps would wait for answers that cannot come, so it gives up
    // with an empty name.
    if (!ok) return "";
    std::string queue = str(argsOf<AMQP_QueueDeclareOkArgs>(ok).queue);
    EXPECT_THAT(queue, ::testing::StartsWith("amq.gen-"));
    TableBuilder args;
    args.add("x-exclusive", fv('t', 1));
    AMQP_Table table = args.table();
    // The empty queue name refers to the queue this channel declared last, the server-named one
    // above.
    EXPECT_EQ(AMQP_QueueBind(channel_, amqp_bytes_cstring(""), amqp_bytes_cstring("zvq.direct"),
                             amqp_bytes_cstring(key.c_str()), 0, &table),
              AMQP_STATUS_OK);
    EXPECT_TRUE(expectMethod(AMQP_QUEUE_BIND_OK_METHOD));
    // An empty consumer tag lets the broker choose one, which the consume-ok must carry.
    EXPECT_EQ(
        AMQP_BasicConsume(channel_, amqp_bytes_cstring(""), amqp_bytes_cstring(""), 0, 1, 1, 0, nullptr),
        AMQP_STATUS_OK);
    FramePtr cok = expectMethod(AMQP_BASIC_CONSUME_OK_METHOD);
    EXPECT_TRUE(cok && argsOf<AMQP_BasicConsumeOkArgs>(cok).consumerTag.len > 0);
    return queue;
  }

  AMQP_Connection* conn_ = nullptr;
  AMQP_Channel* channel_ = nullptr;
};

// Counts calls of the release callback handed to AMQP_BasicPublish, showing whether and when the
// body buffer is given back.
struct Released {
  int count = 0;
  static void release(void* arg) { ++static_cast<Released*>(arg)->count; }
};

// Linear search that returns the first entry with the key, or null when there is none.
const AMQP_TableEntry* find(const AMQP_Table& t, const std::string& key) {
  for (int i = 0; i < t.numEntries; ++i) {
    if (str(t.entries[i].key) == key) return &t.entries[i];
  }
  return nullptr;
}

// Every basic property flag, a header table with one value of each numeric kind plus a nested
// table, and a body larger than one frame go out in one publish. Each field is then checked on
// delivery.
TEST_F(ClientTest, PublishWithPropertiesAndTablesIsDeliveredIntact) {
  connect();
  openChannel();
  declareBindConsume("client.test.key");

  TableBuilder nested;
  nested.str("inner", "value");
  AMQP_Table nestedTable = nested.table();
  TableBuilder headers;
  headers.str("ZOVA_Interface", "com.example.Iface");
  headers.add("bool", fv('t', 1));
  headers.add("i8", fv('b', -5));
  headers.add("i16", fv('s', -300));
  headers.add("i32", fv('I', -70000));
  headers.add("i64", fv('l', -5000000000LL));
  headers.add("float", fv('f', 1.5f));
  headers.add("double", fv('d', 2.25));
  headers.add("time", fv('T', 1700000000));
  // The numeric fv has no case for the table kind, so the nested table is set on the value by
  // hand.
  AMQP_FieldValue v = fv('F');
  v.value.table = nestedTable;
  headers.add("table", v);
  // The table points into the builders' storage, so nested and headers must outlive the publish.
  AMQP_Table headerTable = headers.table();

  AMQP_BasicProperties p{};
  p.flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG |
            AMQP_BASIC_PRIORITY_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_REPLY_TO_FLAG |
            AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_TIMESTAMP_FLAG | AMQP_BASIC_TYPE_FLAG |
            AMQP_BASIC_APP_ID_FLAG | AMQP_BASIC_CONTENT_ENCODING_FLAG | AMQP_BASIC_EXPIRATION_FLAG;
  p.contentType = amqp_bytes_cstring("application/octet-stream");
  p.contentEncoding = amqp_bytes_cstring("identity");
  p.headers = headerTable;
  p.deliveryMode = 1;
  p.priority = 3;
  p.correlationId = amqp_bytes_cstring("corr-1");
  p.replyTo = amqp_bytes_cstring("public.zova.1.2");
  p.expiration = amqp_bytes_cstring("60000");
  p.messageId = amqp_bytes_cstring("0.1.2");
  p.timestamp = 1700000001;
  p.type = amqp_bytes_cstring("call");
  p.appId = amqp_bytes_cstring("tests");

  // Larger than one frame, so the body goes out in pieces and in place.
  std::string body(300000, '\0');
  // Multiplying by 7 makes neighbouring bytes differ, so a piece that is lost, doubled or out of
  // order shows in the final compare.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  Released released;
  ASSERT_EQ(
      AMQP_BasicPublish(channel_, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("client.test.key"), 0,
                        0, &p, amqp_bytes{body.size(), body.data()}, Released::release, &released),
      AMQP_STATUS_OK);
  // The publish keeps using the caller's buffer. The release callback has not run when the call
  // returns; it runs exactly once, after the flush has written the body.
  EXPECT_EQ(released.count, 0);
  ASSERT_EQ(AMQP_ConnectionFlush(conn_, kPatientMs), AMQP_STATUS_OK);
  EXPECT_EQ(released.count, 1);

  FramePtr deliver = expectMethod(AMQP_BASIC_DELIVER_METHOD);
  ASSERT_TRUE(deliver);
  EXPECT_EQ(str(argsOf<AMQP_BasicDeliverArgs>(deliver).routingKey), "client.test.key");
  EXPECT_EQ(str(argsOf<AMQP_BasicDeliverArgs>(deliver).exchange), "zvq.direct");
  FramePtr header = next();
  ASSERT_TRUE(header);
  ASSERT_EQ(header->type, AMQP_FRAME_HEADER);
  // The header frame announces the full 300,000 bytes, which then arrive in body frames.
  EXPECT_EQ(header->payload.header.bodySize, body.size());
  const AMQP_BasicProperties& got = header->payload.header.properties;
  EXPECT_EQ(got.flags, p.flags);
  EXPECT_EQ(str(got.contentType), "application/octet-stream");
  EXPECT_EQ(str(got.contentEncoding), "identity");
  EXPECT_EQ(got.deliveryMode, 1);
  EXPECT_EQ(got.priority, 3);
  EXPECT_EQ(str(got.correlationId), "corr-1");
  EXPECT_EQ(str(got.replyTo), "public.zova.1.2");
  EXPECT_EQ(str(got.expiration), "60000");
  EXPECT_EQ(str(got.messageId), "0.1.2");
  EXPECT_EQ(got.timestamp, 1700000001u);
  EXPECT_EQ(str(got.type), "call");
  EXPECT_EQ(str(got.appId), "tests");
  const AMQP_Table& h = got.headers;
  ASSERT_NE(find(h, "ZOVA_Interface"), nullptr);
  EXPECT_EQ(str(find(h, "ZOVA_Interface")->value.value.bytes), "com.example.Iface");
  struct Expect {
    const char* key;
    uint8_t kind;
  } kinds[] = {{"bool", 't'},  {"i8", 'b'},     {"i16", 's'},  {"i32", 'I'},  {"i64", 'l'},
               {"float", 'f'}, {"double", 'd'}, {"time", 'T'}, {"table", 'F'}};
  for (const auto& k : kinds) {
    const AMQP_TableEntry* e = find(h, k.key);
    ASSERT_NE(e, nullptr) << k.key;
    EXPECT_EQ(e->value.kind, k.kind) << k.key;
  }
  // Each value is read through the member its kind uses, the same one fv wrote.
  EXPECT_EQ(find(h, "i8")->value.value.i8, -5);
  EXPECT_EQ(find(h, "i16")->value.value.i16, -300);
  EXPECT_EQ(find(h, "i32")->value.value.i32, -70000);
  EXPECT_EQ(find(h, "i64")->value.value.i64, -5000000000LL);
  EXPECT_EQ(find(h, "float")->value.value.f32, 1.5f);
  EXPECT_EQ(find(h, "double")->value.value.f64, 2.25);
  EXPECT_EQ(find(h, "time")->value.value.u64, 1700000000u);
  const AMQP_Table& inner = find(h, "table")->value.value.table;
  ASSERT_NE(find(inner, "inner"), nullptr);
  EXPECT_EQ(str(find(inner, "inner")->value.value.bytes), "value");

  std::string received;
  while (received.size() < body.size()) {
    FramePtr piece = next();
    ASSERT_TRUE(piece);
    ASSERT_EQ(piece->type, AMQP_FRAME_BODY);
    // A body frame holds at most 0x20000 - 8 = 131,064 bytes, the 8 being the frame's header and
    // end byte. So 300,000 bytes need at least three pieces.
    EXPECT_LE(piece->payload.body.len, 0x20000u - 8);
    received += str(piece->payload.body);
  }
  EXPECT_EQ(received, body);
}

TEST_F(ClientTest, MandatoryPublishWithoutRouteIsReturnedWith312) {
  connect();
  openChannel();
  const char* text = "nobody listens";
  // The 1 makes the publish mandatory. With no binding for no.such.key, the broker sends it back
  // as basic.return with 312, followed by its header and body.
  ASSERT_EQ(AMQP_BasicPublish(channel_, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("no.such.key"),
                              1, 0, nullptr, amqp_bytes_cstring(text), nullptr, nullptr),
            AMQP_STATUS_OK);
  FramePtr ret = expectMethod(AMQP_BASIC_RETURN_METHOD);
  ASSERT_TRUE(ret);
  const auto& a = argsOf<AMQP_BasicReturnArgs>(ret);
  EXPECT_EQ(a.replyCode, AMQP_REPLY_NO_ROUTE);
  EXPECT_STREQ(AMQP_GetReplyCodeName(a.replyCode), "NO_ROUTE");
  EXPECT_EQ(str(a.routingKey), "no.such.key");
  FramePtr header = next();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, AMQP_FRAME_HEADER);
  FramePtr body = next();
  ASSERT_TRUE(body);
  EXPECT_EQ(str(body->payload.body), text);
}

TEST_F(ClientTest, ChannelClosedByBrokerIsReportedAndCanBeReopened) {
  ASSERT_NO_FATAL_FAILURE(bindOnAMissingExchange());
  FramePtr close = expectMethod(AMQP_CHANNEL_CLOSE_METHOD);
  ASSERT_TRUE(close);
  const auto& a = argsOf<AMQP_ChannelCloseArgs>(close);
  EXPECT_EQ(a.replyCode, AMQP_REPLY_NOT_FOUND);
  // The close names the failed method by class and method id, which shifted and joined give the
  // queue.bind method constant.
  EXPECT_EQ(a.classId << 16 | a.methodId, static_cast<int>(AMQP_QUEUE_BIND_METHOD));
  EXPECT_THAT(lastError(conn_), ::testing::HasSubstr("404 NOT_FOUND"));
  // The connection lives on; the closed channel refuses work until it is acknowledged.
  EXPECT_EQ(stateOf(conn_), AMQP_STATE_OPEN);
  // Until the broker's close is answered with close-ok, the channel refuses new methods with
  // AMQP_STATUS_INVALID_STATE.
  EXPECT_EQ(AMQP_QueueDeclare(channel_, amqp_bytes_cstring(""), 0, 0, 1, 0, 0, nullptr),
            AMQP_STATUS_INVALID_STATE);
  ASSERT_EQ(AMQP_ChannelCloseOk(channel_), AMQP_STATUS_OK);
  AMQP_Frame* none = nullptr;
  // After close-ok no frame is left queued on the old channel.
  EXPECT_EQ(AMQP_ChannelReceive(channel_, &none), AMQP_STATUS_NONE);
  AMQP_HandleUnref(channel_);
  // Nulled so TearDown does not drop the released channel a second time.
  channel_ = nullptr;

  openChannel();
  EXPECT_EQ(AMQP_ChannelGetId(channel_), 1) << "the channel number is free again after close-ok";
  declareBindConsume("after.reopen");
  ASSERT_EQ(AMQP_BasicPublish(channel_, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("after.reopen"),
                              0, 0, nullptr, amqp_bytes_cstring("again"), nullptr, nullptr),
            AMQP_STATUS_OK);
  EXPECT_TRUE(expectMethod(AMQP_BASIC_DELIVER_METHOD));
}

// The messaging library's connect: channel.open, queue.declare, queue.bind and basic.consume go out at
// once, each naming the queue the channel declared last, and their answers come back in that order.
TEST_F(ClientTest, HandshakeMethodsSentBeforeTheirAnswersAreAnsweredInOrder) {
  connect();
  ASSERT_EQ(AMQP_ConnectionOpenChannel(conn_, &channel_), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_QueueDeclare(channel_, amqp_bytes_cstring(""), 0, 0, 1, 0, 0, nullptr), AMQP_STATUS_OK);
  TableBuilder args;
  args.add("x-exclusive", fv('t', 1));
  AMQP_Table table = args.table();
  ASSERT_EQ(AMQP_QueueBind(channel_, amqp_bytes_cstring(""), amqp_bytes_cstring("zvq.direct"),
                           amqp_bytes_cstring("public.zova.1a.2b"), 0, &table),
            AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_BasicConsume(channel_, amqp_bytes_cstring(""), amqp_bytes_cstring(""), 0, 1, 1, 0, nullptr),
            AMQP_STATUS_OK);
  // The answers are read only now, after all four methods went out, and must come in the order
  // they were sent.
  EXPECT_TRUE(expectMethod(AMQP_CHANNEL_OPEN_OK_METHOD));
  FramePtr declared = expectMethod(AMQP_QUEUE_DECLARE_OK_METHOD);
  ASSERT_TRUE(declared);
  EXPECT_THAT(str(argsOf<AMQP_QueueDeclareOkArgs>(declared).queue), ::testing::StartsWith("amq.gen-"));
  EXPECT_TRUE(expectMethod(AMQP_QUEUE_BIND_OK_METHOD));
  FramePtr consuming = expectMethod(AMQP_BASIC_CONSUME_OK_METHOD);
  ASSERT_TRUE(consuming);
  EXPECT_GT(argsOf<AMQP_BasicConsumeOkArgs>(consuming).consumerTag.len, 0u);
  ASSERT_EQ(
      AMQP_BasicPublish(channel_, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("public.zova.1a.2b"),
                        1, 0, nullptr, amqp_bytes_cstring("x"), nullptr, nullptr),
      AMQP_STATUS_OK);
  EXPECT_TRUE(expectMethod(AMQP_BASIC_DELIVER_METHOD)) << "routed under the private address";
}

// A message as the messaging library maps it: its fixed headers, one header per typed property (every
// letter it uses, at the ends of their ranges, a name repeated), the basic properties it sets, and no
// body. The broker hands all of it back unchanged and in order; the empty body is not released.
TEST_F(ClientTest, MessagingHeadersOfEveryTypeAndAnEmptyBodyComeBackUnchanged) {
  connect();
  openChannel();
  declareBindConsume("svc.headers");

  TableBuilder headers;
  headers.str("ZOVA_Interface", "com.example.Calc");
  headers.str("ZOVA_Method", "Add");
  headers.str("ZOVA_ObjectPath", "/calc");
  headers.str("ZOVA_ErrorName", "NO_ROUTE");
  headers.str("ZOVA_ErrorText", "");
  headers.add("ZOVA_Mandatory", fv('t', 1));
  headers.str("ZOVA_Method", "second");  // a property named like a header, after the fixed ones
  headers.add("p.bool", fv('t', 0));
  headers.add("p.i8", fv('b', INT8_MIN));
  headers.add("p.u8", fv('B', UINT8_MAX));
  headers.add("p.i16", fv('s', INT16_MIN));
  headers.add("p.u16", fv('u', UINT16_MAX));
  headers.add("p.i32", fv('I', INT32_MIN));
  headers.add("p.u32", fv('i', UINT32_MAX));
  headers.add("p.i64", fv('l', INT64_MIN));
  headers.add("p.float", fv('f', -0.125f));
  headers.add("p.double", fv('d', 1e300));
  headers.str("p.text", "h\xC3\xA9llo");
  AMQP_Table headerTable = headers.table();

  AMQP_BasicProperties p{};
  p.flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_REPLY_TO_FLAG |
            AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_HEADERS_FLAG;
  p.contentType = amqp_bytes_cstring("application/x-kxdr");
  p.correlationId = amqp_bytes_cstring("0.1f.2e");
  p.replyTo = amqp_bytes_cstring("public.zova.5.6");
  p.messageId = amqp_bytes_cstring("1.3a.4b");
  p.headers = headerTable;
  Released released;
  // A zero-length body with a release callback, sent mandatory so an unrouted message would come
  // back instead of vanishing.
  ASSERT_EQ(AMQP_BasicPublish(channel_, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("svc.headers"),
                              1, 0, &p, amqp_bytes{0, nullptr}, Released::release, &released),
            AMQP_STATUS_OK);
  // A second message right behind it shows that no body frame follows the first one's header.
  ASSERT_EQ(AMQP_BasicPublish(channel_, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring("svc.headers"),
                              0, 0, nullptr, amqp_bytes_cstring("next"), nullptr, nullptr),
            AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_ConnectionFlush(conn_, kPatientMs), AMQP_STATUS_OK);
  EXPECT_EQ(released.count, 0) << "an empty body is not handed over";

  ASSERT_TRUE(expectMethod(AMQP_BASIC_DELIVER_METHOD));
  FramePtr header = next();
  ASSERT_TRUE(header);
  ASSERT_EQ(header->type, AMQP_FRAME_HEADER);
  EXPECT_EQ(header->payload.header.bodySize, 0u);
  const AMQP_BasicProperties& got = header->payload.header.properties;
  EXPECT_EQ(got.flags, p.flags);
  EXPECT_EQ(str(got.contentType), "application/x-kxdr");
  EXPECT_EQ(str(got.correlationId), "0.1f.2e");
  EXPECT_EQ(str(got.replyTo), "public.zova.5.6");
  EXPECT_EQ(str(got.messageId), "1.3a.4b");
  const AMQP_Table& h = got.headers;
  // Equal counts show the repeated ZOVA_Method key was neither merged nor dropped. The loop then
  // checks each entry by position, so order is kept too.
  ASSERT_EQ(h.numEntries, headerTable.numEntries);
  for (int i = 0; i < h.numEntries; ++i) {
    const AMQP_TableEntry& want = headerTable.entries[i];
    const AMQP_TableEntry& e = h.entries[i];
    SCOPED_TRACE(str(want.key));
    EXPECT_EQ(str(e.key), str(want.key));
    ASSERT_EQ(e.value.kind, want.value.kind);
    // Each kind is compared through the unsigned member of its width, so signed range ends, the
    // float and the double are matched bit for bit. The default covers the 64-bit kinds l and d.
    switch (e.value.kind) {
      case 'S':
        EXPECT_EQ(str(e.value.value.bytes), str(want.value.value.bytes));
        break;
      case 't':
        EXPECT_EQ(e.value.value.boolean, want.value.value.boolean);
        break;
      case 'b':
      case 'B':
        EXPECT_EQ(e.value.value.u8, want.value.value.u8);
        break;
      case 's':
      case 'u':
        EXPECT_EQ(e.value.value.u16, want.value.value.u16);
        break;
      case 'I':
      case 'i':
      case 'f':
        EXPECT_EQ(e.value.value.u32, want.value.value.u32);
        break;
      default:
        EXPECT_EQ(e.value.value.u64, want.value.value.u64);
        break;
    }
  }
  // The second message's deliver follows the first header directly, which shows no body frame went
  // out for the empty body.
  ASSERT_TRUE(expectMethod(AMQP_BASIC_DELIVER_METHOD));
  FramePtr secondHeader = next();
  ASSERT_TRUE(secondHeader);
  EXPECT_EQ(secondHeader->type, AMQP_FRAME_HEADER);
  FramePtr secondBody = next();
  ASSERT_TRUE(secondBody);
  EXPECT_EQ(str(secondBody->payload.body), "next");
}

// A topic subscription (no arguments) and a service name (bound with "x-exclusive", which the unbind
// must repeat to name the same binding) each route while bound; once unbound (unbind-ok), the next
// mandatory message has no route and comes back.
TEST_F(ClientTest, UnbindEndsTheRoute) {
  connect();
  openChannel();
  std::string queue = declareBindConsume("private.unbind");
  ASSERT_FALSE(queue.empty());
  amqp_bytes q = amqp_bytes_cstring(queue.c_str());
  TableBuilder exclusiveArgs;
  exclusiveArgs.add("x-exclusive", fv('t', 1));
  AMQP_Table exclusive = exclusiveArgs.table();
  struct Binding {
    const char* exchange;
    const char* key;
    const AMQP_Table* arguments;
  } bindings[] = {{"zvq.topic", "news.sport", nullptr}, {"zvq.direct", "svc.unbind", &exclusive}};
  for (const Binding& b : bindings) {
    SCOPED_TRACE(b.exchange);
    amqp_bytes exchange = amqp_bytes_cstring(b.exchange);
    amqp_bytes key = amqp_bytes_cstring(b.key);
    // The topic binding passes no arguments and the service binding passes the x-exclusive table;
    // the unbind below repeats the same arguments.
    ASSERT_EQ(AMQP_QueueBind(channel_, q, exchange, key, 0, b.arguments), AMQP_STATUS_OK);
    ASSERT_TRUE(expectMethod(AMQP_QUEUE_BIND_OK_METHOD));
    ASSERT_EQ(AMQP_BasicPublish(channel_, exchange, key, 1, 0, nullptr, amqp_bytes_cstring("while bound"),
                                nullptr, nullptr),
              AMQP_STATUS_OK);
    FramePtr deliver = expectMethod(AMQP_BASIC_DELIVER_METHOD);
    ASSERT_TRUE(deliver);
    EXPECT_EQ(str(argsOf<AMQP_BasicDeliverArgs>(deliver).routingKey), b.key);
    // The two frames after deliver are the message's header and body, read only to clear them from
    // the channel.
    next();
    next();

    ASSERT_EQ(AMQP_QueueUnbind(channel_, q, exchange, key, b.arguments), AMQP_STATUS_OK);
    ASSERT_TRUE(expectMethod(AMQP_QUEUE_UNBIND_OK_METHOD));
    ASSERT_EQ(AMQP_BasicPublish(channel_, exchange, key, 1, 0, nullptr, amqp_bytes_cstring("after unbind"),
                                nullptr, nullptr),
              AMQP_STATUS_OK);
    FramePtr ret = expectMethod(AMQP_BASIC_RETURN_METHOD);
    ASSERT_TRUE(ret);
    EXPECT_EQ(argsOf<AMQP_BasicReturnArgs>(ret).replyCode, AMQP_REPLY_NO_ROUTE);
    // Header and body of the returned message.
    next();
    next();
  }
}

// Our channel.close crosses the broker's (the bind before it fails): the broker's close is answered and
// the close-ok to ours still arrives, so a caller waiting for it can go on to close the connection.
TEST_F(ClientTest, ChannelClosesCrossingOnTheWireBothArrive) {
  ASSERT_NO_FATAL_FAILURE(bindOnAMissingExchange());
  // Our close goes out after the failing bind. The broker's close for the bind therefore arrives
  // first and must be answered before our own close-ok comes.
  ASSERT_EQ(AMQP_ChannelClose(channel_), AMQP_STATUS_OK);
  FramePtr close = expectMethod(AMQP_CHANNEL_CLOSE_METHOD);
  ASSERT_TRUE(close);
  EXPECT_EQ(argsOf<AMQP_ChannelCloseArgs>(close).replyCode, AMQP_REPLY_NOT_FOUND);
  ASSERT_EQ(AMQP_ChannelCloseOk(channel_), AMQP_STATUS_OK);
  EXPECT_TRUE(expectMethod(AMQP_CHANNEL_CLOSE_OK_METHOD));
  ASSERT_EQ(AMQP_ConnectionClose(conn_), AMQP_STATUS_OK);
  EXPECT_TRUE(pumpUntil(conn_, [&] { return stateOf(conn_) == AMQP_STATE_CLOSED; }));
  // Even after the channel's 404, a connection closed from our side ends with no last error.
  EXPECT_EQ(lastError(conn_), "") << "a clean close";
}

TEST_F(ClientTest, ClosingByOurSideEndsCleanly) {
  connect();
  openChannel();
  ASSERT_EQ(AMQP_ChannelClose(channel_), AMQP_STATUS_OK);
  EXPECT_TRUE(expectMethod(AMQP_CHANNEL_CLOSE_OK_METHOD));
  ASSERT_EQ(AMQP_ConnectionClose(conn_), AMQP_STATUS_OK);
  EXPECT_TRUE(pumpUntil(conn_, [&] { return stateOf(conn_) == AMQP_STATE_CLOSED; }));
  EXPECT_EQ(lastError(conn_), "");
  // Once closed, the connection offers no socket to watch, and processing it still succeeds.
  int fd = 0, events = 0, ms = 0;
  EXPECT_EQ(AMQP_ConnectionGetWatch(conn_, &fd, &events, &ms), AMQP_STATUS_OK);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(AMQP_ConnectionProcessIO(conn_), AMQP_STATUS_OK);
}

TEST_F(ClientTest, WatchOfAnIdleOpenConnectionAsksForReadingOnly) {
  connect();
  int fd = -1, events = 0, ms = 0;
  // With no heartbeat and nothing queued to send, the watch asks for reading only with no time-out
  // (ms -1), and a zero-time wait finds nothing.
  ASSERT_EQ(AMQP_ConnectionGetWatch(conn_, &fd, &events, &ms), AMQP_STATUS_OK);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(events, AMQP_WATCH_READ);
  EXPECT_EQ(ms, -1);
  EXPECT_EQ(AMQP_ConnectionWaitForIO(conn_, 0), AMQP_STATUS_NONE);
}

TEST_F(ClientTest, RefusedLoginNeverShowsThePassword) {
  // The private broker accepts guest only with the password guest, so this login is refused.
  const char* password = "Very-Secret-Pa55word";
  AMQP_Auth* login = nullptr;
  ASSERT_EQ(AMQP_AuthPlainCreateClient(&login, "guest", password), AMQP_STATUS_OK);
  // Cleared because earlier tests in the process may have logged. The handler is set before the
  // connection exists so the whole trace is caught.
  g_log.clear();
  AMQP_SetLogHandler(collectLog, nullptr);
  ASSERT_EQ(AMQP_ConnectionCreate(&conn_, login, 1, 0x20000, 0), AMQP_STATUS_OK);
  AMQP_HandleUnref(login);  // the connection keeps what it needs
  // Trace mode logs each frame, including the start-ok that carries the login.
  ASSERT_EQ(AMQP_ConnectionConnect(conn_, RabbitBrokerEnvironment::broker()->address().c_str(),
                                   AMQP_MODE_TRACE_CLIENT),
            AMQP_STATUS_OK);
  EXPECT_TRUE(pumpUntil(conn_, [&] { return stateOf(conn_) == AMQP_STATE_CLOSED; }));
  // Removed before g_log is read, so no lines are added during the loop.
  AMQP_SetLogHandler(nullptr, nullptr);
  std::string err = lastError(conn_);
  EXPECT_THAT(err, ::testing::HasSubstr("ACCESS_REFUSED"));
  EXPECT_EQ(err.find(password), std::string::npos);
  ASSERT_FALSE(g_log.empty());
  bool sawStartOk = false;
  for (const auto& line : g_log) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    if (line.find("connection.start-ok") != std::string::npos) sawStartOk = true;
  }
  EXPECT_TRUE(sawStartOk) << "the trace covers the login frame, masked";
}

// guest/guest is a login the private broker accepts, so the connection must reach OPEN.
TEST_F(ClientTest, GoodPlainLoginOpens) {
  AMQP_Auth* login = nullptr;
  ASSERT_EQ(AMQP_AuthPlainCreateClient(&login, "guest", "guest"), AMQP_STATUS_OK);
  connect(login);
  AMQP_HandleUnref(login);
}

TEST_F(ClientTest, ExternalLoginIsRefusedByABrokerThatDoesNotOfferIt) {
  AMQP_Auth* login = nullptr;
  ASSERT_EQ(AMQP_AuthExternalCreate(&login), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_ConnectionCreate(&conn_, login, 1, 0x20000, 0), AMQP_STATUS_OK);
  AMQP_HandleUnref(login);
  ASSERT_EQ(AMQP_ConnectionConnect(conn_, RabbitBrokerEnvironment::broker()->address().c_str(), 0),
            AMQP_STATUS_OK);
  // The handshake ends in CLOSED, with an error naming the mechanism the broker did not offer.
  EXPECT_TRUE(pumpUntil(conn_, [&] { return stateOf(conn_) == AMQP_STATE_CLOSED; }));
  EXPECT_THAT(lastError(conn_), ::testing::HasSubstr("login mechanism EXTERNAL"));
}

// With a two-second heartbeat the broker gives up on a silent client after four seconds; ours keeps talking.
// (Two seconds rather than one, so a busy machine stalling the test for a moment cannot look like silence.)
TEST_F(ClientTest, HeartbeatsKeepAnIdleConnectionOpen) {
  // The last argument asks for a two-second heartbeat.
  ASSERT_EQ(AMQP_ConnectionCreate(&conn_, nullptr, 1, 0x20000, 2), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_ConnectionConnect(conn_, RabbitBrokerEnvironment::broker()->address().c_str(), 0),
            AMQP_STATUS_OK);
  ASSERT_TRUE(pumpUntil(conn_, [&] { return stateOf(conn_) == AMQP_STATE_OPEN; }));
  int fd = -1, events = 0, ms = -1;
  ASSERT_EQ(AMQP_ConnectionGetWatch(conn_, &fd, &events, &ms), AMQP_STATUS_OK);
  EXPECT_GE(ms, 0);
  // The watch time-out is at most one second, half the heartbeat, so a caller that waits on it
  // wakes in time to send one.
  EXPECT_LE(ms, 1000);
  // 5.5 seconds is past the 4 seconds after which the broker drops a silent client, so a
  // connection still open at the end has sent heartbeats.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(5500);
  pumpUntil(conn_,
            [&] { return std::chrono::steady_clock::now() > end || stateOf(conn_) != AMQP_STATE_OPEN; });
  EXPECT_EQ(stateOf(conn_), AMQP_STATE_OPEN) << lastError(conn_);
}

TEST_F(ClientTest, HandshakeOnASocketTheCallerConnected) {
  // The caller connects the socket itself and only hands it over; the library then does just the
  // AMQP handshake on it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(RabbitBrokerEnvironment::broker()->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(AMQP_ConnectionCreate(&conn_, nullptr, 1, 0x20000, 0), AMQP_STATUS_OK);
  ASSERT_EQ(AMQP_ConnectionConnectSocket(conn_, fd, nullptr, 0), AMQP_STATUS_OK);
  ASSERT_TRUE(pumpUntil(conn_, [&] { return stateOf(conn_) == AMQP_STATE_OPEN; })) << lastError(conn_);
  ASSERT_EQ(AMQP_ConnectionClose(conn_), AMQP_STATUS_OK);
  ASSERT_TRUE(pumpUntil(conn_, [&] { return stateOf(conn_) == AMQP_STATE_CLOSED; }));
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "without AMQP_MODE_CLOSE_SOCKET the socket stays the caller's";
  ::close(fd);
}

TEST(ClientAddressTest, MalformedAddressesAreRefused) {
  // Each is refused before any I/O. They lack a transport or name an unknown one, give a tcp
  // address without a host, a port of 0, above 65535 or not all digits, an unknown key, or a unix
  // address without a path.
  const char* bad[] = {"",
                       "tcp:",
                       "tcp:port=5672",
                       "tcp:host=h,port=0",
                       "tcp:host=h,port=70000",
                       "tcp:host=h,colour=red",
                       "unix:",
                       "udp:host=h",
                       "default",
                       "tcp:host=h,port=12ab"};
  for (const char* address : bad) {
    AMQP_Connection* c = nullptr;
    ASSERT_EQ(AMQP_ConnectionCreate(&c, nullptr, 1, 0x20000, 0), AMQP_STATUS_OK);
    EXPECT_EQ(AMQP_ConnectionConnect(c, address, 0), AMQP_STATUS_INVALID_ARGUMENT) << address;
    AMQP_HandleUnref(c);
  }
}

TEST(ClientAddressTest, NothingListeningEndsInClosedWithAReason) {
  // Nothing listens on loopback port 1 or at the missing socket path. The failure may come
  // straight from connect or later while pumping; either way the state ends CLOSED with the
  // system's reason.
  for (std::string address : {"tcp:host=127.0.0.1,port=1", "unix:path=/nonexistent/amqp.sock"}) {
    AMQP_Connection* c = nullptr;
    ASSERT_EQ(AMQP_ConnectionCreate(&c, nullptr, 1, 0x20000, 0), AMQP_STATUS_OK);
    AMQP_Status st = AMQP_ConnectionConnect(c, address.c_str(), 0);
    if (st == AMQP_STATUS_OK) {
      EXPECT_TRUE(pumpUntil(c, [&] { return stateOf(c) == AMQP_STATE_CLOSED; })) << address;
    } else {
      EXPECT_EQ(st, AMQP_STATUS_CONNECT_FAILED) << address;
      EXPECT_EQ(stateOf(c), AMQP_STATE_CLOSED);
    }
    EXPECT_THAT(lastError(c),
                ::testing::AnyOf(::testing::HasSubstr("refused"), ::testing::HasSubstr("No such")))
        << address;
    AMQP_HandleUnref(c);
  }
}

TEST(ClientLoginTest, IntegratedWindowsLoginIsNotImplemented) {
  // A non-null dummy shows the call clears the output when it fails, instead of leaving it as it
  // was.
  AMQP_Auth* login = reinterpret_cast<AMQP_Auth*>(0x1);
  EXPECT_EQ(AMQP_AuthSspiCreate(&login, 1), AMQP_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(login, nullptr);
}

}  // namespace
