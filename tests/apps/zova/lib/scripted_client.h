#pragma once

// A library-driven zova client on one end of a socket pair and the scripted broker on the other.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tests/apps/zova/lib/scripted_broker.h"
#include "tests/apps/zova/lib/zova_test_util.h"

namespace zovatest {

// A library-driven client on one end of a socket pair and the scripted broker on the other.
struct Scripted {
  SocketPair sockets;
  std::unique_ptr<ScriptedBroker> broker;
  Ref client = newConnection();

  ZOVA_Status connect(ScriptedBroker::Script script = nullptr, int timeoutMs = kPatientMs) {
    broker = std::make_unique<ScriptedBroker>(sockets.takeB(), std::move(script));
    return ZOVA_ConnectionConnectSocket(client, sockets.takeA(), ZOVA_CONNECT_CLOSE_SOCKET, timeoutMs);
  }
  // Drives the client (receiving, which processes I/O) until the broker saw what pred asks for.
  bool driveUntil(const std::function<bool()>& pred, int ms = kPatientMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (broker->waitFor(pred, 0)) return true;
      Ref m;
      ZOVA_ConnectionReceiveMessage(client, m.out(), 10);
    }
    return false;
  }
  std::string publishedId(size_t index) {
    EXPECT_TRUE(broker->waitFor([&] { return broker->published().size() > index; }));
    auto p = broker->published();
    return p.size() > index ? p[index].messageId : "";
  }
};

}  // namespace zovatest
