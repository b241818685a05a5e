// Frame codec throughput, then one-way publishing of 64-byte messages through a private RabbitMQ broker:
// our publisher against a librabbitmq C program, both measured by the same consumer (ours) as messages
// per second from the first delivery to the last.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/amqp/amqp.h"
#include "platform/amqp/internal/codec.h"
#include "tests/support/private_env.h"
#include "tests/support/rabbitmq_broker.h"

namespace {

// The returned headers table points into the caller's `entries`, so the properties stay valid only
// while that array lives; both frame benchmarks keep `e` on the stack for their whole loop.
AMQP_BasicProperties sampleProperties(AMQP_TableEntry* entries) {
  entries[0].key = amqp_bytes_cstring("ZOVA_Interface");
  entries[0].value.kind = 'S';
  entries[0].value.value.bytes = amqp_bytes_cstring("com.example.Service");
  entries[1].key = amqp_bytes_cstring("ZOVA_Method");
  entries[1].value.kind = 'S';
  entries[1].value.value.bytes = amqp_bytes_cstring("Ping");
  AMQP_BasicProperties p{};
  // Only these four flags are set, so the content header carries the content type, the headers,
  // the message id and the reply-to; every other field stays zero from `p{}`.
  p.flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG |
            AMQP_BASIC_REPLY_TO_FLAG;
  p.contentType = amqp_bytes_cstring("application/octet-stream");
  p.headers = AMQP_Table{2, entries};
  p.messageId = amqp_bytes_cstring("42.0123456789abcdef.fedcba9876543210");
  p.replyTo = amqp_bytes_cstring("public.zova.1234abcd.5678ef01");
  return p;
}

// One publish as it goes on the wire: method, content header with properties, 64-byte body.
void encodeMessage(platform::amqp::internal::Writer& w, const AMQP_BasicProperties& p, const char* body) {
  AMQP_BasicPublishArgs a{};
  a.exchange = amqp_bytes_cstring("zvq.direct");
  a.routingKey = amqp_bytes_cstring("public.zova.1234abcd.5678ef01");
  platform::amqp::internal::encodeMethodFrame(w, 1, AMQP_BASIC_PUBLISH_METHOD, &a);
  // The 64 is the body size announced in the content header, and it matches the single 64-byte
  // body frame written next.
  platform::amqp::internal::encodeHeaderFrame(w, 1, 64, &p);
  // encodeBodyFrameHeader writes only the frame header, so the caller appends the payload and then
  // the frame-end octet itself.
  platform::amqp::internal::encodeBodyFrameHeader(w, 1, 64);
  w.raw(body, 64);
  w.u8(platform::amqp::internal::kFrameEnd);
}

void BM_FrameEncode(benchmark::State& state) {
  AMQP_TableEntry e[2]{};
  AMQP_BasicProperties p = sampleProperties(e);
  char body[64] = {};
  platform::amqp::internal::Writer w;
  size_t bytes = 0;
  for (auto _ : state) {
    // Clearing the buffer keeps it from growing across iterations while reusing its capacity, so
    // `w.size()` afterwards is exactly the bytes of these 100 messages.
    w.data().clear();
    // Each message is three frames (method, header, body), so one iteration encodes 300 frames.
    for (int i = 0; i < 100; ++i) encodeMessage(w, p, body);
    bytes += w.size();
    // Handing the buffer pointer to DoNotOptimize keeps the encoding from being optimised away.
    benchmark::DoNotOptimize(w.data().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FrameEncode);

void BM_FrameDecode(benchmark::State& state) {
  AMQP_TableEntry e[2]{};
  AMQP_BasicProperties p = sampleProperties(e);
  char body[64] = {};
  platform::amqp::internal::Writer w;
  // The buffer is encoded once, outside the timed loop, and every iteration decodes the same 300
  // frames.
  for (int i = 0; i < 100; ++i) encodeMessage(w, p, body);
  const std::vector<uint8_t>& buf = w.data();
  size_t bytes = 0;
  for (auto _ : state) {
    size_t pos = 0;
    // decodeFrame reports how many bytes one frame used and `pos` moves on by that much; any
    // status other than Frame ends the run with an error, because the buffer holds only complete
    // frames.
    while (pos < buf.size()) {
      size_t consumed = 0;
      AMQP_Frame* f = nullptr;
      platform::amqp::internal::DecodeError err;
      // 0x20000 is the same value connectTo passes to AMQP_ConnectionCreate.
      if (platform::amqp::internal::decodeFrame(buf.data() + pos, buf.size() - pos, 0x20000, consumed, f,
                                                err) != platform::amqp::internal::DecodeStatus::Frame) {
        state.SkipWithError("decode failed");
        return;
      }
      // Each frame is freed inside the loop, so the cost of allocating and freeing decoded frames
      // counts in the rate.
      AMQP_FreeFrame(f);
      pos += consumed;
    }
    bytes += buf.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FrameDecode);

// ---- publishing through RabbitMQ ----

constexpr long kMessages = 100000;

// Processing both before and after the wait handles whatever was already pending as well as
// whatever arrived during the wait, up to `ms` milliseconds.
void pump(AMQP_Connection* c, int ms) {
  AMQP_ConnectionProcessIO(c);
  AMQP_ConnectionWaitForIO(c, ms);
  AMQP_ConnectionProcessIO(c);
}

// Polls up to 1000 times with 10 ms waits, about 10 s at most, and returns null when no frame
// arrived by then.
AMQP_Frame* waitFrame(AMQP_Connection* c, AMQP_Channel* ch) {
  AMQP_Frame* f = nullptr;
  for (int i = 0; i < 1000 && AMQP_ChannelReceive(ch, &f) != AMQP_STATUS_OK; ++i) pump(c, 10);
  return f;
}

AMQP_Connection* connectTo(const std::string& address) {
  AMQP_Connection* c = nullptr;
  AMQP_ConnectionCreate(&c, nullptr, 1, 0x20000, 0);
  AMQP_ConnectionConnect(c, address.c_str(), 0);
  int state = 0;
  // Stops on OPEN or CLOSED, or after about 10 s of pumping; any state other than OPEN makes
  // connectTo return null.
  for (int i = 0; i < 1000 && state != AMQP_STATE_OPEN && state != AMQP_STATE_CLOSED; ++i) {
    pump(c, 10);
    AMQP_ConnectionGetState(c, &state);
  }
  return state == AMQP_STATE_OPEN ? c : nullptr;
}

// A consumer on its own queue bound under key; counts deliveries.
struct Consumer {
  AMQP_Connection* conn = nullptr;
  AMQP_Channel* ch = nullptr;
  bool ok = false;

  // On any failure the constructor returns early with `ok` still false, and callers check it
  // before calling receive. The empty queue name asks the broker to name the queue, and the empty
  // name in bind and consume refers to the channel's last declared queue.
  Consumer(const std::string& address, const std::string& key) {
    conn = connectTo(address);
    if (!conn || AMQP_ConnectionOpenChannel(conn, &ch) != AMQP_STATUS_OK) return;
    AMQP_QueueDeclare(ch, amqp_bytes_cstring(""), 0, 0, 1, 1, 0, nullptr);
    AMQP_QueueBind(ch, amqp_bytes_cstring(""), amqp_bytes_cstring("zvq.direct"),
                   amqp_bytes_cstring(key.c_str()), 0, nullptr);
    AMQP_BasicConsume(ch, amqp_bytes_cstring(""), amqp_bytes_cstring(""), 0, 1, 1, 0, nullptr);
    for (int i = 0; i < 4; ++i) {  // open-ok, declare-ok, bind-ok, consume-ok
      AMQP_Frame* f = waitFrame(conn, ch);
      // A reply that does not arrive within waitFrame's limit leaves `ok` false.
      if (!f) return;
      AMQP_FreeFrame(f);
    }
    ok = true;
  }
  ~Consumer() {
    // The channel is released before the connection it belongs to.
    if (ch) AMQP_HandleUnref(ch);
    if (conn) AMQP_HandleUnref(conn);
  }

  // Messages per second from the first delivery to the last; 0 when they did not all arrive.
  double receive(long count) {
    // Only body frames are counted, and each message has exactly one because its body is 64 bytes.
    // The clock starts at the first body, so (count - 1) / s is the rate of intervals between the
    // first and the last delivery: for example, 100000 messages over 2 s give 49999.5 msg/s.
    long got = 0;
    std::chrono::steady_clock::time_point first;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got < count && std::chrono::steady_clock::now() < deadline) {
      AMQP_ConnectionProcessIO(conn);
      for (AMQP_Frame* f = nullptr; AMQP_ChannelReceive(ch, &f) == AMQP_STATUS_OK;) {
        if (f->type == AMQP_FRAME_BODY) {
          if (got++ == 0) first = std::chrono::steady_clock::now();
        }
        AMQP_FreeFrame(f);
      }
      // The wait happens only while messages are still expected and lasts at most 100 ms, so the
      // 60 s deadline is rechecked regularly.
      if (got < count) AMQP_ConnectionWaitForIO(conn, 100);
    }
    if (got < count) return 0;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    return (count - 1) / s;
  }
};

// Runs on its own thread. It waits for the channel's open reply before publishing, and on a
// connect or channel failure it returns without writing `*seconds`, which leaves the caller's
// value at 0.
void publishOurs(const std::string& address, const std::string& key, long count, double* seconds) {
  AMQP_Connection* c = connectTo(address);
  AMQP_Channel* ch = nullptr;
  if (!c || AMQP_ConnectionOpenChannel(c, &ch) != AMQP_STATUS_OK) return;
  AMQP_Frame* f = waitFrame(c, ch);
  AMQP_FreeFrame(f);
  char body[64];
  std::memset(body, 'x', sizeof body);
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    AMQP_BasicPublish(ch, amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring(key.c_str()), 0, 0, nullptr,
                      amqp_bytes{sizeof body, body}, nullptr, nullptr);
    // IO is driven every 64 publishes (i = 63, 127, ...), so writing goes on during the loop and
    // not only at the flush.
    if (i % 64 == 63) AMQP_ConnectionProcessIO(c);
  }
  // The timed span ends after the flush returns, so it covers building the frames and handing them
  // to the socket.
  AMQP_ConnectionFlush(c, 60000);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Closing waits for both close-oks: a broker drops what it has not routed yet when the socket just goes.
  AMQP_ChannelClose(ch);
  // This is the channel's close reply; the loop below waits up to about 3 s for the connection's
  // own close to finish.
  AMQP_FreeFrame(waitFrame(c, ch));
  AMQP_ConnectionClose(c);
  int state = 0;
  for (int i = 0; i < 300 && state != AMQP_STATE_CLOSED; ++i) {
    pump(c, 10);
    AMQP_ConnectionGetState(c, &state);
  }
  AMQP_HandleUnref(ch);
  AMQP_HandleUnref(c);
}

// Starts the librabbitmq peer; returns the read end of its output (the seconds it took), or -1.
int publishLibrabbitmq(uint16_t port, const std::string& key, long count) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout becomes the pipe's write end, so the peer's printf of its seconds reaches
    // the parent.
    dup2(out[1], 1);
    close(out[0]);
    std::string p = std::to_string(port), n = std::to_string(count);
    // LIBRABBITMQ_PEER names the peer program, and its arguments follow the peer's PORT KEY COUNT
    // order.
    execl(LIBRABBITMQ_PEER, LIBRABBITMQ_PEER, p.c_str(), key.c_str(), n.c_str(), static_cast<char*>(nullptr));
    // _exit is reached only if exec fails; status 127 ends the child without running the parent's
    // exit handlers or flushing its stdio.
    _exit(127);
  }
  // The parent closes its copy of the write end, so a read returns end-of-file once the child
  // exits; this also runs when fork failed.
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return -1;
  }
  return out[0];
}

// If the broker fails to start, the comparison is skipped with a message.
void publishComparison() {
  testsupport::RabbitBroker broker;
  try {
    broker.start();
  } catch (const std::exception& e) {
    std::printf("publish comparison skipped: %s\n", e.what());
    return;
  }
  double oursRate = 0, theirsRate = 0, oursSend = 0, theirsSend = 0;
  // Two rounds, keeping the best end-to-end rate of each publisher. Each consumer is bound before
  // its publisher starts, so no message goes to the exchange before a queue receives it under that
  // key. Each scope releases its consumer's connection before the next one opens.
  for (int round = 0; round < 2; ++round) {
    {
      Consumer consumer(broker.address(), "bench.ours");
      if (!consumer.ok) break;
      // `oursSend` and `theirsSend` are overwritten every round, so the "publisher alone" figures
      // come from the last round, not the best one.
      std::thread publisher(publishOurs, broker.address(), std::string("bench.ours"), kMessages, &oursSend);
      oursRate = std::max(oursRate, consumer.receive(kMessages));
      publisher.join();
    }
    {
      Consumer consumer(broker.address(), "bench.theirs");
      if (!consumer.ok) break;
      int fd = publishLibrabbitmq(broker.port(), "bench.theirs", kMessages);
      if (fd < 0) break;
      theirsRate = std::max(theirsRate, consumer.receive(kMessages));
      char buf[64] = {};
      // At most 63 bytes are read into the zeroed buffer, so the text stays terminated for atof.
      ssize_t n = read(fd, buf, sizeof buf - 1);
      close(fd);
      int status = 0;
      // Reaps the peer process after its output has been read.
      wait(&status);
      if (n > 0) theirsSend = std::atof(buf);
    }
  }
  broker.stop();
  std::printf("one-way publish, %ld messages of 64 bytes through RabbitMQ (best of 2, end to end):\n",
              kMessages);
  std::printf("  ours        %10.0f msg/s  (publisher alone: %.3f s, %.0f msg/s)\n", oursRate, oursSend,
              oursSend > 0 ? kMessages / oursSend : 0.0);
  std::printf("  librabbitmq %10.0f msg/s  (publisher alone: %.3f s, %.0f msg/s)\n", theirsRate, theirsSend,
              theirsSend > 0 ? kMessages / theirsSend : 0.0);
  if (theirsRate > 0) std::printf("  ratio ours/librabbitmq end to end = %.2f\n", oursRate / theirsRate);
  // Dividing their seconds by ours makes a value above 1 mean our publisher was faster.
  if (oursSend > 0 && theirsSend > 0)
    std::printf("  ratio ours/librabbitmq publisher = %.2f\n", theirsSend / oursSend);
}

}  // namespace

int main(int argc, char** argv) {
  // Sets up the private environment before AMQP_Init. Cleanup runs only after the comparison has
  // released every connection and channel.
  testsupport::setUpPrivateEnvironment();
  AMQP_Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  publishComparison();
  AMQP_Cleanup();
  return 0;
}
