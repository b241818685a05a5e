// zova against librabbitmq through the same private RabbitMQ broker, both in this process, measured side
// by side: each case runs in alternating blocks of calls (zova then librabbitmq, then the other way round),
// and the ratio of each block pair is librabbitmq's time over zova's (above 1: zova is faster). Machine
// noise hits both sides of a pair alike, so the median of the block ratios and their spread say more than
// two rates taken minutes apart. Every reply is checked against its call (correlation and body) and
// counted; a case with a reply missing or wrong prints no ratio.
//
// Cases, for 64-byte and 1 KB bodies: sequential remote calls to a connection's private address; calls to
// a service name answered by an object-path handler through ZOVA_ConnectionDispatchQueue; the same from 8
// client threads with a connection each; and from 8 threads sharing one event-loop connection. The
// librabbitmq side answers with a responder thread doing the same (the body back, correlated by message
// id), from one client or 8 client threads with a connection each. The shared event-loop connection is
// compared twice: with those 8 librabbitmq connections, and with one librabbitmq connection that 8 threads
// share the way such an application must (a reader thread hands each reply to its waiting caller), which
// costs the same extra wake-up per call and the same single channel at the broker as zova's loop. Last,
// zova without a broker: a socket pair against zova's own broker path. Each side's CPU time per call (this
// process, all threads) is shown too.
//
// Options after Google Benchmark's own: --blocks=N and --calls=N (per block; a third of it per thread when
// threaded), --filter=TEXT for the cases whose title holds it, --only=zova or --only=librabbitmq to run one
// side alone under a profiler.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/zova/lib/zova.h"
#include "bench/support/librabbitmq_rpc.h"
#include "tests/support/private_env.h"
#include "tests/support/rabbitmq_broker.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUpBlocks = 3;
constexpr int kThreads = 8;
// Blocks a case and calls a block, per thread when threaded; --blocks=N and --calls=N change them.
int kBlocks = 50;
long kBlockCalls = 300;
long kThreadBlockCalls = 100;
// --only=zova or --only=librabbitmq runs one side alone (for a profiler); no ratios then.
std::string gOnly;
// --filter=TEXT runs only the cases whose title holds TEXT.
std::string gFilter;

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

// ---- zova: connections, responders and callers ----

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

// The body of an answer is the call's own.
void answer(ZOVA_Connection c, ZOVA_Message call) {
  ZOVA_Message reply = nullptr;
  if (ZOVA_MessageNewReply(call, &reply) != ZOVA_STATUS_OK) return;
  const void* bytes = nullptr;
  uint32_t length = 0;
  ZOVA_MessageGetData(call, &bytes, &length);
  if (length) ZOVA_MessageSetData(reply, bytes, length);
  ZOVA_ConnectionSendMessage(c, reply);
  ZOVA_HandleUnref(reply);
}

void echoHandler(ZOVA_Connection c, ZOVA_Message call, void*) {
  answer(c, call);
}

// A thread driving a server connection until stopped: received calls answered in a receive loop, or
// through dispatch to an object-path handler.
class Responder {
 public:
  enum class Mode { ReceiveLoop, Handler };

  // `name`: a service name to register, or null for the private address only.
  bool start(ZOVA_Connection c, Mode mode, const char* name) {
    c_ = c;
    if (!c_) return false;
    if (name && ZOVA_BrokerRegisterServiceName(c_, name, nullptr, nullptr, 10000) != ZOVA_STATUS_OK)
      return false;
    if (mode == Mode::Handler && ZOVA_ConnectionRegisterObjectPathHandler(c_, "/bench", echoHandler, nullptr,
                                                                          nullptr) != ZOVA_STATUS_OK) {
      return false;
    }
    thread_ = std::thread([this, mode] {
      while (!stop_) {
        if (mode == Mode::Handler) {
          // Work left queued (a call read while the last answer was sent) is dispatched without waiting.
          uint32_t queue = 0;
          ZOVA_ConnectionGetQueueState(c_, &queue);
          ZOVA_ConnectionWaitForIO(c_, (queue & ZOVA_QUEUE_WORK) ? 0 : 20);
          ZOVA_ConnectionProcessIO(c_);
          ZOVA_ConnectionDispatchQueue(c_);
          continue;
        }
        ZOVA_Message call = nullptr;
        if (ZOVA_ConnectionReceiveMessage(c_, &call, 50) != ZOVA_STATUS_OK) continue;
        answer(c_, call);
        ZOVA_HandleUnref(call);
      }
    });
    return true;
  }
  // Stops the thread; the connection stays open until `close`.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void close() {
    stop();
    closeConnection(c_);
    c_ = nullptr;
  }
  ~Responder() { close(); }
  ZOVA_Connection connection() const { return c_; }

 private:
  ZOVA_Connection c_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Body bytes that differ from call to call, so an answer to another call cannot pass the check.
void fillBody(std::vector<char>& body, unsigned long sequence) {
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (sequence + i) % 26);
}

// Sequential calls on one connection (its own or shared); returns how many answers matched their call.
long zovaCalls(ZOVA_Connection client, const char* target, long count, size_t size) {
  static std::atomic<unsigned long> sequence{0};
  std::vector<char> body(size);
  long matched = 0;
  for (long i = 0; i < count; ++i) {
    fillBody(body, sequence++);
    ZOVA_Message call = nullptr;
    ZOVA_MessageNewCall(target, "/bench", "com.example.Bench", "Echo", &call);
    ZOVA_MessageSetData(call, body.data(), static_cast<uint32_t>(size));
    ZOVA_Rpc rpc = nullptr;
    bool ok = ZOVA_RpcSend(client, call, 10000, &rpc, nullptr) == ZOVA_STATUS_OK &&
              ZOVA_RpcWaitForCompletion(rpc, 10000) == ZOVA_STATUS_OK;
    ZOVA_Message reply = nullptr;
    if (ok && ZOVA_RpcGetReply(rpc, &reply) == ZOVA_STATUS_OK && reply &&
        ZOVA_MessageGetType(reply) == ZOVA_MESSAGE_REPLY) {
      const void* bytes = nullptr;
      uint32_t length = 0;
      ZOVA_MessageGetData(reply, &bytes, &length);
      ok = length == size && (size == 0 || std::memcmp(bytes, body.data(), size) == 0);
    } else {
      ok = false;
    }
    ZOVA_HandleUnref(reply);
    ZOVA_HandleUnref(rpc);
    ZOVA_HandleUnref(call);
    if (!ok) break;
    ++matched;
  }
  return matched;
}

// A client connection in event-loop mode, driven by a thread of its own polling the watch and an eventfd
// the notify function signals; any number of threads call through it. As event loops do, a wake-up already
// signalled and not yet taken is not signalled again.
class EventLoopClient {
 public:
  bool start(const std::string& address) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    ZOVA_ConnectionCreateEx(
        &c_,
        [](ZOVA_Connection, void* data) {
          auto* self = static_cast<EventLoopClient*>(data);
          if (self->signalled_.exchange(true)) return;
          uint64_t one = 1;
          [[maybe_unused]] ssize_t n = write(self->wake_, &one, sizeof one);
        },
        this);
    ZOVA_ConnectionSetLogin(c_, "guest", "guest");
    if (ZOVA_ConnectionConnectTo(c_, address.c_str(), 0, 10000) != ZOVA_STATUS_OK) return false;
    thread_ = std::thread([this] {
      while (!stop_) {
        ZOVA_Watch w{};
        uint32_t ms = 0;
        if (ZOVA_ConnectionGetWatch(c_, &w, &ms) != ZOVA_STATUS_OK) break;
        pollfd p[2] = {{w.socket, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (w.events & ZOVA_WATCH_WRITE) p[0].events |= POLLOUT;
        poll(p, 2, ms > 20 ? 20 : static_cast<int>(ms));
        if (p[1].revents & POLLIN) {
          // Drained before the flag is cleared: a notify between the two finds the flag still set and
          // writes nothing, and this pass processes what it announced. The other way round, a notify
          // between them would be drained with the flag left set, and no notify would wake the loop again.
          uint64_t count;
          [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
          signalled_ = false;
        }
        ZOVA_ConnectionProcessIO(c_);
        ZOVA_ConnectionDispatchQueue(c_);
      }
    });
    return true;
  }
  ~EventLoopClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    closeConnection(c_);
    if (wake_ >= 0) ::close(wake_);
  }
  ZOVA_Connection connection() const { return c_; }

 private:
  ZOVA_Connection c_ = nullptr;
  int wake_ = -1;
  std::atomic<bool> signalled_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A zova client and server over a socket pair, no broker between them; the server answers in a receive
// loop or through an object-path handler for the service name "bench.server".
class SocketPair {
 public:
  bool start(Responder::Mode mode) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    ZOVA_Connection server = nullptr;
    ZOVA_ConnectionCreate(&server);
    ZOVA_ConnectionCreate(&client_);
    // The client's handshake needs the server driven, so the responder starts while the client connects.
    std::atomic<int> clientStatus{-1};
    std::thread connecting([&] {
      clientStatus = ZOVA_ConnectionConnectSocket(client_, sv[0], ZOVA_CONNECT_CLOSE_SOCKET, 10000);
    });
    bool started =
        ZOVA_ConnectionConnectSocket(server, sv[1], ZOVA_CONNECT_SERVER | ZOVA_CONNECT_CLOSE_SOCKET, 10000) ==
            ZOVA_STATUS_OK &&
        responder_.start(server, mode, mode == Responder::Mode::Handler ? "bench.server" : nullptr);
    if (!started) closeConnection(server);
    connecting.join();
    return started && clientStatus == ZOVA_STATUS_OK;
  }
  ~SocketPair() {
    responder_.stop();
    ZOVA_HandleUnref(client_);
  }
  ZOVA_Connection client() const { return client_; }

 private:
  ZOVA_Connection client_ = nullptr;
  Responder responder_;
};

// ---- side by side ----

// One block of one side: runs its calls and returns how many answers matched.
using Block = std::function<long()>;

struct Comparison {
  std::vector<double> ratios;    // theirs' block time over ours
  std::vector<double> oursRate;  // calls per second, per block
  std::vector<double> theirsRate;
  double oursCpu = 0, theirsCpu = 0;  // this process's CPU seconds (all threads, user and system)
  long oursMatched = 0, theirsMatched = 0, expected = 0;
  bool complete() const { return oursMatched == expected && theirsMatched == expected; }
};

double processCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  double pos = q * static_cast<double>(v.size() - 1);
  size_t i = static_cast<size_t>(pos);
  double f = pos - static_cast<double>(i);
  return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

// Runs the two sides in alternating blocks of `calls` calls; the first pairs only warm up. Stops at the
// first block with an answer missing or wrong.
Comparison sideBySide(const Block& ours, const Block& theirs, long calls) {
  Comparison r;
  for (int b = -kWarmUpBlocks; b < kBlocks; ++b) {
    double tOurs = 0, tTheirs = 0;
    long mOurs = 0, mTheirs = 0;
    double cOurs = 0, cTheirs = 0;
    auto run = [](const Block& side, double* t, long* matched, double* cpu) {
      double cpuStart = processCpu();
      auto start = Clock::now();
      *matched = side();
      *t = std::chrono::duration<double>(Clock::now() - start).count();
      *cpu = processCpu() - cpuStart;
    };
    if (gOnly == "zova") {
      run(ours, &tOurs, &mOurs, &cOurs);
      mTheirs = calls;
      tTheirs = tOurs;
    } else if (gOnly == "librabbitmq") {
      run(theirs, &tTheirs, &mTheirs, &cTheirs);
      mOurs = calls;
      tOurs = tTheirs;
    } else if ((b & 1) == 0) {
      run(ours, &tOurs, &mOurs, &cOurs);
      run(theirs, &tTheirs, &mTheirs, &cTheirs);
    } else {
      run(theirs, &tTheirs, &mTheirs, &cTheirs);
      run(ours, &tOurs, &mOurs, &cOurs);
    }
    if (b < 0 && mOurs == calls && mTheirs == calls) continue;
    r.expected += calls;
    r.oursMatched += mOurs;
    r.theirsMatched += mTheirs;
    if (mOurs != calls || mTheirs != calls) break;
    r.oursCpu += cOurs;
    r.theirsCpu += cTheirs;
    r.ratios.push_back(tTheirs / tOurs);
    r.oursRate.push_back(static_cast<double>(calls) / tOurs);
    r.theirsRate.push_back(static_cast<double>(calls) / tTheirs);
  }
  return r;
}

void report(const char* what, const char* size, const Comparison& c, const char* ours, const char* theirs) {
  std::printf("%-40s %-5s", what, size);
  if (!c.complete()) {
    std::printf("  answers matched: %s %ld, %s %ld of %ld: no ratio\n", ours, c.oursMatched, theirs,
                c.theirsMatched, c.expected);
    return;
  }
  double calls = static_cast<double>(c.expected);
  std::printf(
      "  %s %6.0f/s %4.0f us cpu  %s %6.0f/s %4.0f us cpu  ratio %.2f (p25 %.2f, p75 %.2f; min %.2f, max "
      "%.2f)"
      "  %ld+%ld matched\n",
      ours, quantile(c.oursRate, 0.5), c.oursCpu / calls * 1e6, theirs, quantile(c.theirsRate, 0.5),
      c.theirsCpu / calls * 1e6, quantile(c.ratios, 0.5), quantile(c.ratios, 0.25), quantile(c.ratios, 0.75),
      quantile(c.ratios, 0), quantile(c.ratios, 1), c.oursMatched, c.theirsMatched);
  std::fflush(stdout);
}

// Runs and reports one case unless --filter=TEXT names others.
void compare(const char* what, const char* size, const Block& ours, const Block& theirs, long calls,
             const char* oursName, const char* theirsName) {
  if (!gFilter.empty() && std::string(what).find(gFilter) == std::string::npos) return;
  report(what, size, sideBySide(ours, theirs, calls), oursName, theirsName);
}

// `count` calls on each of kThreads threads at once; the sum of the matched answers.
long onThreads(const std::function<long(int)>& calls) {
  std::vector<long> matched(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { matched[i] = calls(i); });
  for (auto& t : threads) t.join();
  long total = 0;
  for (long m : matched) total += m;
  return total;
}

struct LrClient {
  lr_client* c;
  explicit LrClient(int port) : c(lr_client_open(port)) {}
  ~LrClient() { lr_client_close(c); }
};
struct LrShared {
  lr_shared* s;
  LrShared(int port, int callers) : s(lr_shared_open(port, callers)) {}
  ~LrShared() { lr_shared_close(s); }
};
struct LrResponder {
  lr_responder* r;
  LrResponder(int port, const std::string& key) : r(lr_responder_start(port, key.c_str())) {}
  ~LrResponder() { lr_responder_stop(r); }
};

void comparisons() {
  testsupport::RabbitBroker broker;
  try {
    broker.start();
  } catch (const std::exception& e) {
    std::printf("zova comparison skipped: %s\n", e.what());
    return;
  }
  const std::string address = broker.address();
  const int port = broker.port();
  std::printf(
      "\nzova against librabbitmq, same broker, same process: %d alternating blocks a case (after %d "
      "to warm up) of %ld calls, or %ld on each of %d threads; ratio = librabbitmq's block time over "
      "zova's (goal >= 1.0), median and spread over the blocks\n",
      kBlocks, kWarmUpBlocks, kBlockCalls, kThreadBlockCalls, kThreads);
  {
    Responder plain, service;
    ZOVA_Connection client = connectTo(address);
    LrResponder lrResponder(port, "bench.lr.seq");
    LrClient lrClient(port);
    std::vector<std::unique_ptr<Responder>> services;
    std::vector<ZOVA_Connection> clients;
    std::vector<std::unique_ptr<LrResponder>> lrResponders;
    std::vector<std::unique_ptr<LrClient>> lrClients;
    bool ok = client && lrResponder.r && lrClient.c &&
              plain.start(connectTo(address), Responder::Mode::ReceiveLoop, nullptr) &&
              service.start(connectTo(address), Responder::Mode::Handler, "bench.svc.seq");
    for (int i = 0; ok && i < kThreads; ++i) {
      services.push_back(std::make_unique<Responder>());
      clients.push_back(connectTo(address));
      lrResponders.push_back(std::make_unique<LrResponder>(port, "bench.lr." + std::to_string(i)));
      lrClients.push_back(std::make_unique<LrClient>(port));
      ok = services.back()->start(connectTo(address), Responder::Mode::Handler,
                                  ("bench.svc." + std::to_string(i)).c_str()) &&
           clients.back() && lrResponders.back()->r && lrClients.back()->c;
    }
    EventLoopClient loop;
    LrShared lrShared(port, kThreads);
    ok = ok && loop.start(address) && lrShared.s;
    if (!ok) {
      std::printf("zova comparison skipped: a connection or responder could not be set up\n");
    }
    const std::string plainTarget = ok ? ZOVA_ConnectionGetId(plain.connection()) : "";
    for (size_t size : {size_t{64}, size_t{1024}}) {
      if (!ok) break;
      const char* label = size == 64 ? "64 B" : "1 KB";
      Block theirsSequential = [&] { return lr_client_calls(lrClient.c, "bench.lr.seq", kBlockCalls, size); };
      Block theirsThreads = [&] {
        return onThreads([&](int i) {
          return lr_client_calls(lrClients[i]->c, ("bench.lr." + std::to_string(i)).c_str(),
                                 kThreadBlockCalls, size);
        });
      };
      Block oursLoop = [&] {
        return onThreads([&](int i) {
          return zovaCalls(loop.connection(), ("bench.svc." + std::to_string(i)).c_str(), kThreadBlockCalls,
                           size);
        });
      };
      compare(
          "sequential remote calls", label,
          [&] { return zovaCalls(client, plainTarget.c_str(), kBlockCalls, size); }, theirsSequential,
          kBlockCalls, "zova", "librabbitmq");
      compare(
          "service name, object-path handler", label,
          [&] { return zovaCalls(client, "bench.svc.seq", kBlockCalls, size); }, theirsSequential,
          kBlockCalls, "zova", "librabbitmq");
      compare(
          "8 client threads, a connection each", label,

          [&] {
            return onThreads([&](int i) {
              return zovaCalls(clients[i], ("bench.svc." + std::to_string(i)).c_str(), kThreadBlockCalls,
                               size);
            });
          },
          theirsThreads, kThreadBlockCalls * kThreads, "zova", "librabbitmq");
      compare("8 client threads, one event-loop client", label,

              oursLoop, theirsThreads, kThreadBlockCalls * kThreads, "zova", "librabbitmq");
      compare(
          "8 client threads sharing one connection", label, oursLoop,
          [&] {
            return onThreads([&](int i) {
              return lr_shared_calls(lrShared.s, i, ("bench.lr." + std::to_string(i)).c_str(),
                                     kThreadBlockCalls, size);
            });
          },
          kThreadBlockCalls * kThreads, "zova", "librabbitmq");
    }

    // Without a broker: zova over a socket pair against zova through the broker (goal >= 5).
    SocketPair direct, directService;
    bool pairs =
        ok && direct.start(Responder::Mode::ReceiveLoop) && directService.start(Responder::Mode::Handler);
    if (ok && !pairs) std::printf("socket-pair comparison skipped: the pair could not be connected\n");
    if (pairs) {
      std::printf(
          "\nzova over a socket pair (server mode) against zova through the broker, 64 B; ratio = broker "
          "time over socket-pair time (goal >= 5)\n");
      compare(
          "remote calls", "64 B", [&] { return zovaCalls(direct.client(), "bench.server", kBlockCalls, 64); },
          [&] { return zovaCalls(client, plainTarget.c_str(), kBlockCalls, 64); }, kBlockCalls, "pair",
          "broker");
      compare(
          "service name, object-path handler", "64 B",
          [&] { return zovaCalls(directService.client(), "bench.server", kBlockCalls, 64); },
          [&] { return zovaCalls(client, "bench.svc.seq", kBlockCalls, 64); }, kBlockCalls, "pair", "broker");
    }
    for (auto& s : services) s->close();
    for (ZOVA_Connection c : clients) closeConnection(c);
    closeConnection(client);
  }
  broker.stop();
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::setUpPrivateEnvironment();
  if (ZOVA_Init() != ZOVA_STATUS_OK) return 1;
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--only=", 0) == 0) gOnly = a.substr(7);
    if (a.rfind("--filter=", 0) == 0) gFilter = a.substr(9);
    if (a.rfind("--blocks=", 0) == 0) kBlocks = std::max(1, std::atoi(a.c_str() + 9));
    if (a.rfind("--calls=", 0) == 0) {
      kBlockCalls = std::max(8L, std::atol(a.c_str() + 8));
      kThreadBlockCalls = std::max(1L, kBlockCalls / 3);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  comparisons();
  ZOVA_Cleanup();
  return 0;
}
