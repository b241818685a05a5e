// zova against a librabbitmq C program in its own process, through the same private RabbitMQ broker in the
// same run, counts checked: one-way 64-byte messages end to end (sender and receiver of the same library)
// and sequential remote calls with p50/p99 latency. Then remote calls without a broker, a zova client
// against a zova server over a socket pair, against zova's own broker path. Last, a realistic server: calls
// to a service name answered by an object-path handler through ZOVA_ConnectionDispatchQueue, sequential and
// from 8 client threads, against librabbitmq responder and client processes, and in server mode.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// Sequential calls from a zova client to a zova server over a socket pair, no broker between them. `serve`
// runs on the server's thread once it is connected, until `stop` is set.
template <typename Serve>
RpcResult callsOverSocketPair(Serve serve) {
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
      serve(server, &stop);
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

RpcResult rpcSocketPair() {
  return callsOverSocketPair(respond);
}

// ---- a realistic server: a service name answered by an object-path handler ----

constexpr int kThreads = 8;
constexpr long kThreadCalls = 2000;

void echoHandler(ZOVA_Connection c, ZOVA_Message call, void*) {
  ZOVA_Message reply = nullptr;
  if (ZOVA_MessageNewReply(call, &reply) != ZOVA_STATUS_OK) return;
  const void* bytes = nullptr;
  uint32_t length = 0;
  ZOVA_MessageGetData(call, &bytes, &length);
  if (length) ZOVA_MessageSetData(reply, bytes, length);
  ZOVA_ConnectionSendMessage(c, reply);
  ZOVA_HandleUnref(reply);
}

// A server connection holding a service name, its calls answered by a handler through dispatch.
struct HandlerServer {
  ZOVA_Connection c = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;

  bool start(ZOVA_Connection connection, const char* name) {
    c = connection;
    if (!c || ZOVA_BrokerRegisterServiceName(c, name, nullptr, nullptr, 10000) != ZOVA_STATUS_OK ||
        ZOVA_ConnectionRegisterObjectPathHandler(c, "/bench", echoHandler, nullptr, nullptr) !=
            ZOVA_STATUS_OK) {
      return false;
    }
    thread = std::thread([this] {
      while (!stop) {
        ZOVA_ConnectionWaitForIO(c, 20);
        ZOVA_ConnectionProcessIO(c);
        ZOVA_ConnectionDispatchQueue(c);
      }
    });
    return true;
  }
  ~HandlerServer() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

RpcResult serviceSequential(const std::string& address) {
  RpcResult r;
  ZOVA_Connection client = connectTo(address);
  {
    HandlerServer server;
    if (client && server.start(connectTo(address), "bench.svc.seq"))
      r = sequentialCalls(client, "bench.svc.seq", kCalls);
    server.stop = true;
    if (server.thread.joinable()) server.thread.join();
    closeConnection(server.c);
  }
  closeConnection(client);
  return r;
}

// Calls per second over kThreads client threads, each calling its own service name; clients either one
// connection each or one shared event-loop connection.
double serviceThreads(const std::string& address, bool sharedEventLoop) {
  std::vector<std::unique_ptr<HandlerServer>> servers;
  for (int i = 0; i < kThreads; ++i) {
    servers.push_back(std::make_unique<HandlerServer>());
    if (!servers.back()->start(connectTo(address), ("bench.svc." + std::to_string(i)).c_str())) return 0;
  }
  std::vector<ZOVA_Connection> clients;
  int wake = -1;
  std::atomic<bool> loopStop{false};
  std::thread loop;
  if (sharedEventLoop) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    wake = fds[0];
    static int wakeWrite;
    wakeWrite = fds[1];
    ZOVA_Connection c = nullptr;
    ZOVA_ConnectionCreateEx(
        &c, [](ZOVA_Connection, void*) { [[maybe_unused]] ssize_t n = write(wakeWrite, "x", 1); }, nullptr);
    ZOVA_ConnectionSetLogin(c, "guest", "guest");
    ZOVA_ConnectionConnectTo(c, address.c_str(), 0, 10000);
    clients.assign(kThreads, c);
    loop = std::thread([&, c] {
      char buf[256];
      while (!loopStop) {
        ZOVA_Watch w{};
        uint32_t ms = 0;
        ZOVA_ConnectionGetWatch(c, &w, &ms);
        pollfd p[2] = {{w.socket, POLLIN, 0}, {wake, POLLIN, 0}};
        if (w.events & ZOVA_WATCH_WRITE) p[0].events |= POLLOUT;
        poll(p, 2, ms > 20 ? 20 : static_cast<int>(ms));
        if (p[1].revents & POLLIN) [[maybe_unused]]
          ssize_t n = read(wake, buf, sizeof buf);
        ZOVA_ConnectionProcessIO(c);
        ZOVA_ConnectionDispatchQueue(c);
      }
    });
  } else {
    for (int i = 0; i < kThreads; ++i) clients.push_back(connectTo(address));
  }
  std::atomic<long> answered{0};
  auto start = Clock::now();
  std::vector<std::thread> callers;
  for (int i = 0; i < kThreads; ++i) {
    callers.emplace_back([&, i] {
      std::string name = "bench.svc." + std::to_string(i);
      answered += sequentialCalls(clients[i], name.c_str(), kThreadCalls).answered;
    });
  }
  for (auto& t : callers) t.join();
  double s = seconds(start, Clock::now());
  if (sharedEventLoop) {
    loopStop = true;
    loop.join();
    closeConnection(clients[0]);
    close(wake);
  } else {
    for (auto c : clients) closeConnection(c);
  }
  for (auto& sv : servers) {
    sv->stop = true;
    if (sv->thread.joinable()) sv->thread.join();
    closeConnection(sv->c);
  }
  if (answered != kThreads * kThreadCalls) {
    std::printf("  zova threads: %ld of %ld answered\n", answered.load(), kThreads * kThreadCalls);
    return 0;
  }
  return answered / s;
}

// The librabbitmq peer: kThreads responder and client processes side by side.
double threadsTheirs(uint16_t port) {
  std::vector<std::unique_ptr<Peer>> responders, clients;
  for (int i = 0; i < kThreads; ++i) {
    responders.push_back(std::make_unique<Peer>(std::vector<std::string>{
        "respond", std::to_string(port), "bench.rpc.t" + std::to_string(i), std::to_string(kThreadCalls)}));
    if (responders.back()->line().rfind("ready", 0) != 0) return 0;
  }
  auto start = Clock::now();
  for (int i = 0; i < kThreads; ++i) {
    clients.push_back(std::make_unique<Peer>(std::vector<std::string>{
        "rpc", std::to_string(port), "bench.rpc.t" + std::to_string(i), std::to_string(kThreadCalls)}));
  }
  long total = 0;
  for (auto& c : clients) {
    long got = 0;
    double s = 0, p50 = 0, p99 = 0;
    if (std::sscanf(c->line().c_str(), "%ld %lf %lf %lf", &got, &s, &p50, &p99) == 4) total += got;
  }
  double s = seconds(start, Clock::now());
  if (total != kThreads * kThreadCalls) return 0;
  return total / s;
}

RpcResult serviceSocketPair() {
  return callsOverSocketPair([](ZOVA_Connection server, const std::atomic<bool>* stop) {
    if (ZOVA_BrokerRegisterServiceName(server, "bench.server", nullptr, nullptr, 1000) != ZOVA_STATUS_OK ||
        ZOVA_ConnectionRegisterObjectPathHandler(server, "/bench", echoHandler, nullptr, nullptr) !=
            ZOVA_STATUS_OK) {
      return;
    }
    while (!*stop) {
      ZOVA_ConnectionWaitForIO(server, 20);
      ZOVA_ConnectionProcessIO(server);
      ZOVA_ConnectionDispatchQueue(server);
    }
  });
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
  RpcResult svcOurs;
  double threadsOurs = 0, threadsLoop = 0, threadsPeer = 0;
  for (int round = 0; round < 2; ++round) {
    RpcResult a = serviceSequential(broker.address());
    if (a.rate() > svcOurs.rate()) svcOurs = a;
    threadsOurs = std::max(threadsOurs, serviceThreads(broker.address(), false));
    threadsLoop = std::max(threadsLoop, serviceThreads(broker.address(), true));
    threadsPeer = std::max(threadsPeer, threadsTheirs(broker.port()));
  }
  broker.stop();
  RpcResult direct = rpcSocketPair();
  RpcResult svcDirect = serviceSocketPair();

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
  std::printf("a service name answered by an object-path handler through dispatch, %ld calls (best of 2):\n",
              kCalls);
  std::printf("  zova        %10.0f calls/s  p50 %6.0f us  p99 %6.0f us  (%ld answered)\n", svcOurs.rate(),
              svcOurs.p50, svcOurs.p99, svcOurs.answered);
  if (rTheirs.rate() > 0)
    std::printf("  ratio zova/librabbitmq = %.2f (goal >= 1.0)\n", svcOurs.rate() / rTheirs.rate());
  std::printf("the same from %d client threads, %ld calls each, %d connections each side (best of 2):\n",
              kThreads, kThreadCalls, kThreads);
  std::printf("  zova                      %10.0f calls/s\n", threadsOurs);
  std::printf("  zova, one event-loop client %8.0f calls/s\n", threadsLoop);
  std::printf("  librabbitmq processes     %10.0f calls/s\n", threadsPeer);
  if (threadsPeer > 0) {
    std::printf("  ratio zova/librabbitmq = %.2f, event loop %.2f (goal >= 1.0)\n", threadsOurs / threadsPeer,
                threadsLoop / threadsPeer);
  }
  std::printf("the service name in server mode over a socket pair, %ld calls:\n", kSocketCalls);
  std::printf("  zova        %10.0f calls/s  p50 %6.0f us  p99 %6.0f us  (%ld answered)\n", svcDirect.rate(),
              svcDirect.p50, svcDirect.p99, svcDirect.answered);
  if (svcOurs.rate() > 0) {
    std::printf("  ratio socket pair/broker path = %.2f (goal >= 5)\n", svcDirect.rate() / svcOurs.rate());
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
