// The server role against a third-party client (pika) over a loopback socket. The test answers the
// channel methods itself through AMQP_ChannelSendMethod, as the messaging library does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/amqp/amqp.h"
#include "tests/platform/amqp/amqp_test_util.h"
#include "tests/support/private_env.h"

using namespace amqptest;

namespace {

// A loopback TCP listener on a port the kernel picks: sin_port stays 0 in the value-initialised
// address, so bind chooses a free port and getsockname reads it back.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  // The connection of `client`, or -1 once it ended without one or after `ms`.
  int accept(pid_t client, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      // Polls in 100 ms slices so that the child's end is noticed between them.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      siginfo_t info{};
      // WNOWAIT leaves the child unreaped, so the test's later waitpid still collects its exit
      // status. A nonzero si_pid means the child has ended, and an error also ends the wait.
      if (::waitid(P_PID, id_t(client), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) break;
    }
    return -1;
  }
};

pid_t spawnPython(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  // Runs in the child only. If execv fails, _exit(127) ends the child without running the test
  // binary's exit handlers, and the parent sees status 127.
  if (pid == 0) {
    // argv[0] is the interpreter path. The c_str pointers stay valid because `args` outlives
    // execv.
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/usr/bin/python3", argv.data());
    ::_exit(127);
  }
  // The parent gets the child's pid, or -1 when fork failed, which ASSERT_GT catches.
  return pid;
}

std::string script(const char* name) {
  return testsupport::sourcePath(std::string("tests/platform/amqp/") + name).string();
}

// What the test saw of the client's traffic, answering like a broker with one queue.
struct FakeBroker {
  // Method ids in arrival order, compared as a whole sequence at the end of the test.
  std::vector<uint32_t> methods;
  std::string publishedBody, publishedKey, publishedHeaderMethod;
  uint64_t publishedSize = 0;
  int publishedHeaders = 0;
  // Used when the client's Consume carries an empty tag; otherwise the client's own tag replaces
  // it and is echoed back.
  std::string consumerTag = "zova.consumer";
  // Pre-incremented on each delivery, so the first is 1, matching "delivery_tag": 1 in the
  // client's result.
  uint64_t deliveryTag = 0;
  std::string contentType, messageId, replyTo;
  // The content header of the publish, owned here until the next header replaces it or the broker
  // is destroyed.
  AMQP_Frame* publishHeader = nullptr;

  ~FakeBroker() { AMQP_FreeFrame(publishHeader); }

  // Takes each frame it is given and frees it at the end, except a content header, which is kept
  // for the delivery.
  void onFrame(AMQP_Channel* ch, AMQP_Frame* f) {
    if (f->type == AMQP_FRAME_METHOD) {
      uint32_t id = f->payload.method.id;
      methods.push_back(id);
      switch (id) {
        case AMQP_CHANNEL_OPEN_METHOD: {
          AMQP_ChannelOpenOkArgs ok{};
          EXPECT_EQ(AMQP_ChannelSendMethod(ch, AMQP_CHANNEL_OPEN_OK_METHOD, &ok), AMQP_STATUS_OK);
          break;
        }
        case AMQP_QUEUE_DECLARE_METHOD: {
          AMQP_QueueDeclareOkArgs ok{amqp_bytes_cstring("zova.client"), 0, 0};
          EXPECT_EQ(AMQP_ChannelSendMethod(ch, AMQP_QUEUE_DECLARE_OK_METHOD, &ok), AMQP_STATUS_OK);
          break;
        }
        case AMQP_QUEUE_BIND_METHOD: {
          const auto& a = *static_cast<AMQP_QueueBindArgs*>(f->payload.method.args);
          EXPECT_EQ(str(a.exchange), "zvq.direct");
          EXPECT_EQ(str(a.routingKey), "pika.key");
          // The ASSERT leaves onFrame before entries[0] is read when the count is not 1.
          ASSERT_EQ(a.arguments.numEntries, 1);
          EXPECT_EQ(a.arguments.entries[0].value.kind, 't');
          EXPECT_EQ(AMQP_ChannelSendMethod(ch, AMQP_QUEUE_BIND_OK_METHOD, nullptr), AMQP_STATUS_OK);
          break;
        }
        case AMQP_BASIC_CONSUME_METHOD: {
          const auto& a = *static_cast<AMQP_BasicConsumeArgs*>(f->payload.method.args);
          if (a.consumerTag.len) consumerTag = str(a.consumerTag);
          AMQP_BasicConsumeOkArgs ok{amqp_bytes_cstring(consumerTag.c_str())};
          EXPECT_EQ(AMQP_ChannelSendMethod(ch, AMQP_BASIC_CONSUME_OK_METHOD, &ok), AMQP_STATUS_OK);
          break;
        }
        // Publish gets no reply; its content follows as one header frame and body frames.
        case AMQP_BASIC_PUBLISH_METHOD: {
          const auto& a = *static_cast<AMQP_BasicPublishArgs*>(f->payload.method.args);
          publishedKey = str(a.routingKey);
          EXPECT_TRUE(a.mandatory);
          break;
        }
        case AMQP_BASIC_CANCEL_METHOD: {
          const auto& a = *static_cast<AMQP_BasicCancelArgs*>(f->payload.method.args);
          // The reply reuses the tag bytes from the request's frame. They are still alive because
          // `f` is freed only after the switch.
          AMQP_BasicCancelOkArgs ok{a.consumerTag};
          EXPECT_EQ(AMQP_ChannelSendMethod(ch, AMQP_BASIC_CANCEL_OK_METHOD, &ok), AMQP_STATUS_OK);
          break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD:
          EXPECT_EQ(AMQP_ChannelCloseOk(ch), AMQP_STATUS_OK);
          break;
        default:
          break;
      }
    } else if (f->type == AMQP_FRAME_HEADER) {
      // The declared body size is what tells when the body frames are complete.
      publishedSize = f->payload.header.bodySize;
      AMQP_FreeFrame(publishHeader);
      publishHeader = f;
      return;  // kept: its properties go back out with the delivery
    } else if (f->type == AMQP_FRAME_BODY) {
      // The body may come in several frames, and they are appended until their total equals
      // bodySize; here that is 15000 bytes.
      publishedBody += str(f->payload.body);
      if (publishedBody.size() == publishedSize) {
        // Route the message back to the one consumer.
        std::string* copy = new std::string(publishedBody);
        // The delivery carries the properties of the kept header, so the client gets back the
        // message id and reply-to it published. The heap copy goes with the call, and the lambda
        // passed alongside is what deletes it.
        EXPECT_EQ(AMQP_BasicDeliver(
                      ch, amqp_bytes_cstring(consumerTag.c_str()), ++deliveryTag, 0,
                      amqp_bytes_cstring("zvq.direct"), amqp_bytes_cstring(publishedKey.c_str()),
                      &publishHeader->payload.header.properties, amqp_bytes{copy->size(), copy->data()},
                      [](void* s) { delete static_cast<std::string*>(s); }, copy),
                  AMQP_STATUS_OK);
      }
    }
    AMQP_FreeFrame(f);
  }
};

TEST(ServerTest, PikaClientDeclaresBindsConsumesPublishesAndReceives) {
  Listener listener;
  testsupport::TempDir dir;
  std::string out = (dir / "result.json").string();
  pid_t pid = spawnPython({script("pika_client.py"), std::to_string(listener.port), out});
  ASSERT_GT(pid, 0);
  // The client either connects or ends; Python with its AMQP client can take well over 10 s to start while
  // the suite runs side by side on a loaded machine.
  int fd = listener.accept(pid, 90000);
  ASSERT_GE(fd, 0);
  AMQP_Server* server = nullptr;
  ASSERT_EQ(AMQP_ServerCreate(&server, 1, 0x20000, 0, AMQP_MODE_CLOSE_SOCKET, fd, 0), AMQP_STATUS_OK);

  FakeBroker broker;
  std::vector<AMQP_Channel*> channels;
  int status = -1;
  bool exited = false;
  // Bounds the whole dialogue after the connection, apart from the 90 s allowed for the client to
  // start.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int state = 0;
  while (std::chrono::steady_clock::now() < end) {
    // The first pass reads what the client sent. The second pass, after the handlers, sends the
    // replies they queued in the same round.
    ASSERT_EQ(AMQP_ServerProcessIO(server), AMQP_STATUS_OK);
    // Takes every channel the client opened since the last pass, until no new channel is returned.
    for (AMQP_Channel* ch = nullptr; AMQP_ServerGetNewChannel(server, &ch) == AMQP_STATUS_OK && ch;) {
      channels.push_back(ch);
    }
    for (AMQP_Channel* ch : channels) {
      // Drains every channel so that no frame waits for a later round.
      for (AMQP_Frame* f = nullptr; AMQP_ChannelReceive(ch, &f) == AMQP_STATUS_OK;) broker.onFrame(ch, f);
    }
    ASSERT_EQ(AMQP_ServerProcessIO(server), AMQP_STATUS_OK);
    ASSERT_EQ(AMQP_ServerGetState(server, &state), AMQP_STATUS_OK);
    // The flag makes sure a reaped child is never waited for again.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;
    // Stops only once the client has ended and the server reports the connection closed.
    if (exited && state == AMQP_STATE_CLOSED) break;
    AMQP_Status st = AMQP_ServerWaitForIO(server, 50);
    ASSERT_TRUE(st == AMQP_STATUS_OK || st == AMQP_STATUS_NONE);
  }
  // A client still running at the deadline is killed and reaped, so no process outlives the test.
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(state, AMQP_STATE_CLOSED);
  const char* err = nullptr;
  ASSERT_EQ(AMQP_ServerGetLastError(server, &err), AMQP_STATUS_OK);
  EXPECT_THAT(err, ::testing::HasSubstr("200")) << "pika's normal close";

  EXPECT_THAT(broker.methods, ::testing::ElementsAre(AMQP_CHANNEL_OPEN_METHOD, AMQP_QUEUE_DECLARE_METHOD,
                                                     AMQP_QUEUE_BIND_METHOD, AMQP_BASIC_CONSUME_METHOD,
                                                     AMQP_BASIC_PUBLISH_METHOD, AMQP_BASIC_CANCEL_METHOD,
                                                     AMQP_CHANNEL_CLOSE_METHOD));
  std::string expectedBody;
  // A 15-byte piece with a NUL and 0xFF, built with the length constructor so the NUL does not end
  // it; 1000 pieces make 15000 bytes.
  for (int i = 0; i < 1000; ++i) expectedBody += std::string("hello \x00\xff server", 15);
  EXPECT_EQ(broker.publishedBody, expectedBody);

  // The client wrote what it received as JSON to `out`.
  std::string result = testsupport::readFile(out);
  EXPECT_THAT(result, ::testing::HasSubstr("\"queue\": \"zova.client\""));
  EXPECT_THAT(result, ::testing::HasSubstr("\"routing_key\": \"pika.key\""));
  EXPECT_THAT(result, ::testing::HasSubstr("\"delivery_tag\": 1"));
  EXPECT_THAT(result, ::testing::HasSubstr("\"message_id\": \"m-1\""));
  EXPECT_THAT(result, ::testing::HasSubstr("\"reply_to\": \"public.zova.a.b\""));
  EXPECT_THAT(result, ::testing::HasSubstr("\"ZOVA_Method\": \"Ping\""));
  EXPECT_THAT(result, ::testing::HasSubstr("\"nested\": {\"x\": \"y\"}"));
  EXPECT_THAT(result, ::testing::HasSubstr("\"list\": [1, \"two\"]"));
  EXPECT_THAT(result, ::testing::HasSubstr("\"big\": 70000"));

  for (AMQP_Channel* ch : channels) AMQP_HandleUnref(ch);
  AMQP_HandleUnref(server);
}

}  // namespace
