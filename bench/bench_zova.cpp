// zova against a librabbitmq C program in its own process, through the same private RabbitMQ broker in the
// same run, counts checked: one-way 64-byte messages end to end (sender and receiver of the same library)
// and sequential remote calls with p50/p99 latency. Then remote calls without a broker, a zova client
// against a zova server over a socket pair, against zova's own broker path.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apps/zova/lib/zova.h"
#include "tests/support/private_env.h"
#include "tests/support/rabbitmq_broker.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_ZovaBuildCall(benchmark::State& state) {
  char body[64] = {};
  for (auto _ : state) {
    ZOVA_Message m = nullptr;
    ZOVA_MessageNewCall("public.zova.1234abcd.5678ef01", "/obj", "com.example.Service", "Ping", &m);
    ZOVA_MessageSetStringProperty(m, "name", "value");
    ZOVA_MessageSetData(m, body, sizeof body);
    benchmark::DoNotOptimize(m);
    ZOVA_HandleUnref(m);
  }
}
BENCHMARK(BM_ZovaBuildCall);

// ---- the librabbitmq peer ----

struct Peer {
  pid_t pid = -1;
  FILE* out = nullptr;

  Peer(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char*> argv{const_cast<char*>(LIBRABBITMQ_PEER)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(LIBRABBITMQ_PEER, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  ~Peer() {
    if (out) fclose(out);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  std::string line() {
    char buf[256] = {};
    if (!out || !fgets(buf, sizeof buf, out)) return "";
    return buf;
  }
};

// ---- zova helpers ----

ZOVA_Connection connectTo(const std::string& address) {
  ZOVA_Connection c = nullptr;
  ZOVA_ConnectionCreate(&c);
  ZOVA_ConnectionSetLogin(c, "guest", "guest");
  if (ZOVA_ConnectionConnectTo(c, address.c_str(), 0, 10000) != ZOVA_STATUS_OK) {
    ZOVA_HandleUnref(c);
    return nullptr;
  }
  return c;
}

void closeConnection(ZOVA_Connection c) {
  if (!c) return;
  ZOVA_ConnectionDisconnect(c, 0, 5000);
  ZOVA_HandleUnref(c);
}

// Answers calls until stop, the body back.
void respond(ZOVA_Connection c, std::atomic<bool>* stop) {
  while (!*stop) {
    ZOVA_Message call = nullptr;
    if (ZOVA_ConnectionReceiveMessage(c, &call, 50) != ZOVA_STATUS_OK) continue;
    ZOVA_Message reply = nullptr;
    if (ZOVA_MessageNewReply(call, &reply) == ZOVA_STATUS_OK) {
      const void* bytes = nullptr;
      uint32_t length = 0;
      ZOVA_MessageGetData(call, &bytes, &length);
      if (length) ZOVA_MessageSetData(reply, bytes, length);
      ZOVA_ConnectionSendMessage(c, reply);
      ZOVA_HandleUnref(reply);
    }
    ZOVA_HandleUnref(call);
  }
}

struct RpcResult {
  long answered = 0;
  double seconds = 0, p50 = 0, p99 = 0;
  double rate() const { return seconds > 0 ? answered / seconds : 0; }
};

RpcResult sequentialCalls(ZOVA_Connection client, const char* target, long count) {
  RpcResult r;
  std::vector<double> latency;
  latency.reserve(static_cast<size_t>(count));
  char body[64];
  std::memset(body, 'x', sizeof body);
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    auto sent = Clock::now();
    ZOVA_Message call = nullptr;
    ZOVA_MessageNewCall(target, "/bench", "com.example.Bench", "Echo", &call);
    ZOVA_MessageSetData(call, body, sizeof body);
    ZOVA_Rpc rpc = nullptr;
    bool ok = ZOVA_RpcSend(client, call, 10000, &rpc, nullptr) == ZOVA_STATUS_OK &&
              ZOVA_RpcWaitForCompletion(rpc, 10000) == ZOVA_STATUS_OK;
    ZOVA_Message reply = nullptr;
    if (ok && ZOVA_RpcGetReply(rpc, &reply) == ZOVA_STATUS_OK && reply) {
      const void* bytes = nullptr;
      uint32_t length = 0;
      ZOVA_MessageGetData(reply, &bytes, &length);
      ok = length == sizeof body;
    } else {
      ok = false;
    }
    ZOVA_HandleUnref(reply);
    ZOVA_HandleUnref(rpc);
    ZOVA_HandleUnref(call);
    if (!ok) break;
    latency.push_back(seconds(sent, Clock::now()) * 1e6);
  }
  r.seconds = seconds(start, Clock::now());
  r.answered = static_cast<long>(latency.size());
  std::sort(latency.begin(), latency.end());
  if (!latency.empty()) {
    r.p50 = latency[latency.size() / 2];
    r.p99 = latency[latency.size() * 99 / 100];
  }
  return r;
}

// ---- one-way ----

constexpr long kOneWay = 100000;
constexpr long kCalls = 5000;
constexpr long kSocketCalls = 20000;

// Messages per second at the receiver from the first message to the last; 0 when not all arrived.
double oneWayOurs(const std::string& address) {
  ZOVA_Connection receiver = connectTo(address), sender = connectTo(address);
  if (!receiver || !sender) return 0;
  std::string target = ZOVA_ConnectionGetId(receiver);
  long got = 0;
  Clock::time_point first, last;
  std::thread receiving([&] {
    while (got < kOneWay) {
      ZOVA_Message m = nullptr;
      if (ZOVA_ConnectionReceiveMessage(receiver, &m, 10000) != ZOVA_STATUS_OK) break;
      last = Clock::now();
      if (got++ == 0) first = last;
      ZOVA_HandleUnref(m);
    }
  });
  char body[64];
  std::memset(body, 'x', sizeof body);
  auto sendStart = Clock::now();
  for (long i = 0; i < kOneWay; ++i) {
    ZOVA_Message m = nullptr;
    ZOVA_MessageNewCall(target.c_str(), "/bench", "com.example.Bench", "Note", &m);
    ZOVA_MessageSetData(m, body, sizeof body);
    ZOVA_ConnectionSendMessage(sender, m);
    ZOVA_HandleUnref(m);
  }
  ZOVA_ConnectionFlush(sender, 30000);
  double sending = seconds(sendStart, Clock::now());
  receiving.join();
  std::printf("  (zova sender alone: %.0f msg/s)\n", kOneWay / sending);
  closeConnection(sender);
  closeConnection(receiver);
  if (got != kOneWay) {
    std::printf("  zova one-way: %ld of %ld messages arrived\n", got, kOneWay);
    return 0;
  }
  return (kOneWay - 1) / seconds(first, last);
}

double oneWayTheirs(uint16_t port) {
  Peer consumer({"consume", std::to_string(port), "bench.oneway.theirs", std::to_string(kOneWay)});
  if (consumer.line().rfind("ready", 0) != 0) return 0;
  // The same wire content as zova's calls (message id, reply-to, three headers), so the broker does the
  // same work for both.
  Peer publisher({"publish-calls", std::to_string(port), "bench.oneway.theirs", std::to_string(kOneWay)});
  double sending = std::atof(publisher.line().c_str());
  if (sending > 0) std::printf("  (librabbitmq sender alone: %.0f msg/s)\n", kOneWay / sending);
  long got = 0;
  double s = 0;
  if (std::sscanf(consumer.line().c_str(), "%ld %lf", &got, &s) != 2 || got != kOneWay || s <= 0) {
    std::printf("  librabbitmq one-way: %ld of %ld messages arrived\n", got, kOneWay);
    return 0;
  }
  return (kOneWay - 1) / s;
}

RpcResult rpcOurs(const std::string& address) {
  ZOVA_Connection responder = connectTo(address), client = connectTo(address);
  RpcResult r;
  if (!responder || !client) return r;
  std::atomic<bool> stop{false};
  std::thread answering(respond, responder, &stop);
  r = sequentialCalls(client, ZOVA_ConnectionGetId(responder), kCalls);
  stop = true;
  answering.join();
  closeConnection(client);
  closeConnection(responder);
  return r;
}

RpcResult rpcTheirs(uint16_t port) {
  RpcResult r;
  Peer responder({"respond", std::to_string(port), "bench.rpc.theirs", std::to_string(kCalls)});
  if (responder.line().rfind("ready", 0) != 0) return r;
  Peer client({"rpc", std::to_string(port), "bench.rpc.theirs", std::to_string(kCalls)});
  if (std::sscanf(client.line().c_str(), "%ld %lf %lf %lf", &r.answered, &r.seconds, &r.p50, &r.p99) != 4) {
    r = RpcResult{};
  }
  return r;
}

RpcResult rpcSocketPair() {
  RpcResult r;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return r;
  ZOVA_Connection server = nullptr, client = nullptr;
  ZOVA_ConnectionCreate(&server);
  ZOVA_ConnectionCreate(&client);
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    if (ZOVA_ConnectionConnectSocket(server, sv[1], ZOVA_CONNECT_SERVER | ZOVA_CONNECT_CLOSE_SOCKET, 10000) ==
        ZOVA_STATUS_OK) {
      respond(server, &stop);
    }
  });
  if (ZOVA_ConnectionConnectSocket(client, sv[0], ZOVA_CONNECT_CLOSE_SOCKET, 10000) == ZOVA_STATUS_OK) {
    r = sequentialCalls(client, "bench.server", kSocketCalls);
  }
  stop = true;
  serving.join();
  ZOVA_HandleUnref(client);
  ZOVA_HandleUnref(server);
  return r;
}

void comparisons() {
  testsupport::RabbitBroker broker;
  try {
    broker.start();
  } catch (const std::exception& e) {
    std::printf("zova comparison skipped: %s\n", e.what());
    return;
  }
  double ours = 0, theirs = 0;
  RpcResult rOurs, rTheirs;
  for (int round = 0; round < 2; ++round) {
    ours = std::max(ours, oneWayOurs(broker.address()));
    theirs = std::max(theirs, oneWayTheirs(broker.port()));
    RpcResult a = rpcOurs(broker.address()), b = rpcTheirs(broker.port());
    if (a.rate() > rOurs.rate()) rOurs = a;
    if (b.rate() > rTheirs.rate()) rTheirs = b;
  }
  broker.stop();
  RpcResult direct = rpcSocketPair();

  std::printf(
      "\none-way, %ld messages of 64 bytes shaped as zova calls, through RabbitMQ, end to end (best of 2):\n",
      kOneWay);
  std::printf("  zova        %10.0f msg/s\n  librabbitmq %10.0f msg/s\n", ours, theirs);
  if (theirs > 0) std::printf("  ratio zova/librabbitmq = %.2f (goal >= 1.0)\n", ours / theirs);
  std::printf("sequential remote calls, %ld of 64 bytes through RabbitMQ (best of 2):\n", kCalls);
  std::printf("  zova        %10.0f calls/s  p50 %6.0f us  p99 %6.0f us  (%ld answered)\n", rOurs.rate(),
              rOurs.p50, rOurs.p99, rOurs.answered);
  std::printf("  librabbitmq %10.0f calls/s  p50 %6.0f us  p99 %6.0f us  (%ld answered)\n", rTheirs.rate(),
              rTheirs.p50, rTheirs.p99, rTheirs.answered);
  if (rTheirs.rate() > 0)
    std::printf("  ratio zova/librabbitmq = %.2f (goal >= 1.0)\n", rOurs.rate() / rTheirs.rate());
  std::printf("remote calls without a broker, zova client and zova server over a socket pair, %ld calls:\n",
              kSocketCalls);
  std::printf("  zova        %10.0f calls/s  p50 %6.0f us  p99 %6.0f us  (%ld answered)\n", direct.rate(),
              direct.p50, direct.p99, direct.answered);
  if (rOurs.rate() > 0) {
    std::printf("  ratio socket pair/broker path = %.2f (goal >= 5)\n", direct.rate() / rOurs.rate());
  }
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::setUpPrivateEnvironment();
  if (ZOVA_Init() != ZOVA_STATUS_OK) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  comparisons();
  ZOVA_Cleanup();
  return 0;
}
