// A zova connection in server mode as the broker of a pika client over loopback TCP.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "tests/apps/zova/lib/zova_pika.h"
#include "tests/apps/zova/lib/zova_test_util.h"
#include "tests/support/private_env.h"

using namespace zovatest;

namespace {

// Runs a zova connection as the broker for a pika client over loopback TCP. The test listens on a
// loopback port the kernel picks, starts pika with that port and an output file, and accepts its
// one connection. It then hands the socket to a server-mode connection that takes ownership of it.
// Pika's call is received and answered with a property and a body, and receiving goes on until
// pika hangs up, after which pika's recorded output is checked.
TEST(PikaServerTest, PikaCallsAndReceivesTheReplyFromTheZovaServer) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  testsupport::TempDir dir;
  pid_t pika = startPika({"server", std::to_string(ntohs(a.sin_port)), (dir / "out").string()});
  pollfd p{listener, POLLIN, 0};
  // Polling first means accept4 cannot block forever if pika never connects.
  ASSERT_EQ(::poll(&p, 1, kPatientMs), 1);
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  ASSERT_GE(fd, 0);

  Ref server = newConnection();
  ASSERT_EQ(
      ZOVA_ConnectionConnectSocket(server, fd, ZOVA_CONNECT_SERVER | ZOVA_CONNECT_CLOSE_SOCKET, kPatientMs),
      ZOVA_STATUS_OK);
  Ref call;
  ASSERT_EQ(ZOVA_ConnectionReceiveMessage(server, call.out(), kPatientMs), ZOVA_STATUS_OK);
  EXPECT_EQ(ZOVA_MessageGetType(call), ZOVA_MESSAGE_CALL);
  EXPECT_STREQ(ZOVA_MessageGetDestination(call), "zova.service");
  EXPECT_STREQ(ZOVA_MessageGetMethodName(call), "Hello");
  EXPECT_STREQ(ZOVA_MessageGetReplyTo(call), "zova.client");  // the queue the server declared for pika
  EXPECT_EQ(body(call), "from pika");
  Ref reply;
  ASSERT_EQ(ZOVA_MessageNewReply(call, reply.out()), ZOVA_STATUS_OK);
  ZOVA_MessageSetStringProperty(reply, "answer", "yes");
  ZOVA_MessageSetData(reply, "from the server", 15);
  ASSERT_EQ(ZOVA_ConnectionSendMessage(server, reply), ZOVA_STATUS_OK);
  // Driving the server until pika hangs up.
  Ref none;
  // No further message comes, so the long receive ends in a timeout, with the connection left
  // disconnected.
  EXPECT_EQ(ZOVA_ConnectionReceiveMessage(server, none.out(), 20000), ZOVA_STATUS_TIMEOUT);
  EXPECT_EQ(stateOf(server), ZOVA_STATE_DISCONNECTED);
  // Pika must exit with status 0 before its output file is read.
  ASSERT_EQ(waitPika(pika, 30), 0);
  auto got = readPikaOutput(dir / "out");
  EXPECT_EQ(got["body"], "from the server");
  EXPECT_EQ(got["correlation_id"], "pika-1");
  EXPECT_EQ(got["consumer_tag"], "pika.tag");
  EXPECT_EQ(got["delivery_tag"], "1");
  EXPECT_EQ(got["routing_key"], "zova.client");
  EXPECT_EQ(got["header.answer"], "str:yes");
}

}  // namespace
