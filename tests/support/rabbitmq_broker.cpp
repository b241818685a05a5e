#include "tests/support/rabbitmq_broker.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_port.h"
#include "tests/support/private_env.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

const char* const kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char* const kCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";

// guest/guest, hashed as RabbitMQ's SHA-256 scheme: base64(salt + sha256(salt + password)).
const char* const kDefinitions = R"({
  "users": [{"name": "guest", "password_hash": "Gis8TZlF7y4yOwjl1oCenKChI6VXRAu88lwEipyBEeNWFA2E",
             "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": ["administrator"]}],
  "vhosts": [{"name": "/"}],
  "permissions": [{"user": "guest", "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"}],
  "exchanges": [
    {"name": "zvq.direct", "vhost": "/", "type": "direct", "durable": true, "auto_delete": false,
     "internal": false, "arguments": {}},
    {"name": "zvq.topic", "vhost": "/", "type": "topic", "durable": true, "auto_delete": false,
     "internal": false, "arguments": {}}
  ]
}
)";

RabbitBroker* g_broker = nullptr;

}  // namespace

RabbitBroker::~RabbitBroker() {
  stop();
}

std::string RabbitBroker::address() const {
  return "tcp:host=127.0.0.1,port=" + std::to_string(amqpPort_);
}

std::vector<std::string> RabbitBroker::environment() const {
  const fs::path& d = dir_;
  std::vector<std::string> env = {
      "HOME=" + (d / "home").string(),
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "LANG=C.UTF-8",
      "LC_ALL=C.UTF-8",
      "RABBITMQ_NODENAME=" + node_,
      "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
      "RABBITMQ_NODE_PORT=" + std::to_string(amqpPort_),
      "RABBITMQ_DIST_PORT=" + std::to_string(distPort_),
      "ERL_EPMD_PORT=" + std::to_string(epmdPort_),
      // Every rabbitmqctl would otherwise listen for the node in one fixed range of eleven ports, shared by
      // all brokers of the test programs running side by side: with more of them waiting at once, the next
      // could not start and its broker's start failed. Port 0 lets the system pick a free one.
      "RABBITMQ_CTL_DIST_PORT_MIN=0",
      "RABBITMQ_CTL_DIST_PORT_MAX=0",
      "ERL_EPMD_ADDRESS=127.0.0.1",
      "RABBITMQ_MNESIA_BASE=" + (d / "mnesia").string(),
      "RABBITMQ_LOG_BASE=" + (d / "log").string(),
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + (d / "enabled_plugins").string(),
      "RABBITMQ_CONFIG_FILE=" + (d / "rabbitmq.conf").string(),
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + (d / "advanced.config").string(),
      "RABBITMQ_CONF_ENV_FILE=" + (d / "rabbitmq-env.conf").string(),
      "RABBITMQ_PID_FILE=" + (d / "rabbitmq.pid").string(),
      "RABBITMQ_PLUGINS_EXPAND_DIR=" + (d / "plugins-expand").string(),
      "ERL_CRASH_DUMP_SECONDS=0",
      // The start script then execs the VM (with -noinput) instead of waiting on it in a shell, so the
      // process started here is the broker itself.
      "RUNNING_UNDER_SYSTEMD=true",
  };
  return env;
}

int RabbitBroker::run(const std::string& program, const std::vector<std::string>& args,
                      std::string* output) const {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> env = environment();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RabbitBroker::ctl(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> all = {"-n", node_};
  all.insert(all.end(), args.begin(), args.end());
  return run(kCtl, all, output);
}

std::string RabbitBroker::logTail() const {
  std::string text;
  try {
    text = readFile(dir_ / "server.out");
  } catch (const std::exception&) {
  }
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

void RabbitBroker::start(uint16_t amqpPort) {
  if (running()) return;
  // A node (or its epmd) that dies while booting most likely lost one of its ports to someone else: try
  // fresh ones. One that is still booting is waited for instead: starting it again would only begin the
  // boot anew, and on a loaded machine each boot takes minutes.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    std::string why;
    bool died = false;
    if (tryStart(&why, &died, attempt == 1 ? amqpPort : 0)) return;
    if (!died || attempt == kAttempts) throw std::runtime_error("RabbitMQ did not start: " + why);
  }
}

pid_t RabbitBroker::spawn(const std::string& program, const std::vector<std::string>& args,
                          const fs::path& output) const {
  int outFd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> env = environment();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A test program that dies without stopping its broker takes the broker (and epmd) with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(outFd, 1);
    ::dup2(outFd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (outFd >= 0) ::close(outFd);
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

bool RabbitBroker::tryStart(std::string* why, bool* died, uint16_t amqpPort) {
  const fs::path& root = setUpPrivateEnvironment();
  std::string tmpl = (root / "rabbit.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  for (const char* sub : {"home", "mnesia", "log", "plugins-expand"}) fs::create_directories(dir_ / sub);
  std::random_device rd;
  node_ = "zvqtest" + std::to_string(::getpid()) + "x" + std::to_string(rd() % 100000) + "@localhost";
  amqpPort_ = amqpPort ? amqpPort : freeLoopbackPort();
  do distPort_ = freeLoopbackPort();
  while (distPort_ == amqpPort_);
  do epmdPort_ = freeLoopbackPort();
  while (epmdPort_ == amqpPort_ || epmdPort_ == distPort_);

  // The node and every rabbitmqctl share HOME and so the Erlang cookie. Written here first: otherwise the
  // node and the first rabbitmqctl, booting side by side, may each create a different one.
  std::string cookie;
  for (int i = 0; i < 20; ++i) cookie.push_back(static_cast<char>('A' + rd() % 26));
  writeFile(dir_ / "home" / ".erlang.cookie", cookie);
  fs::permissions(dir_ / "home" / ".erlang.cookie", fs::perms::owner_read);
  writeFile(dir_ / "enabled_plugins", "[].\n");
  writeFile(dir_ / "rabbitmq-env.conf", "");
  writeFile(dir_ / "definitions.json", kDefinitions);
  writeFile(dir_ / "rabbitmq.conf", "listeners.tcp.1 = 127.0.0.1:" + std::to_string(amqpPort_) +
                                        "\n"
                                        "definitions.import_backend = local_filesystem\n"
                                        "definitions.local.path = " +
                                        (dir_ / "definitions.json").string() +
                                        "\n"
                                        "log.console = false\n"
                                        "log.file.level = warning\n"
                                        "vm_memory_high_watermark.relative = 0.9\n"
                                        "disk_free_limit.absolute = 1\n");

  auto fail = [&](const std::string& text) {
    *why = text + "\n" + logTail();
    kill();
    return false;
  };
  // epmd is started here, in the foreground, so that it is a child of ours and goes with the test
  // program; the node finds it and starts no daemon of its own that would outlive us.
  epmdPid_ = spawn("/usr/bin/epmd", {"-port", std::to_string(epmdPort_)}, dir_ / "epmd.out");
  // The limits below only end a hang: with many brokers booting side by side on a loaded machine, a boot
  // has been seen to take several minutes.
  auto epmdEnd = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!acceptsOnLoopback(epmdPort_)) {
    int status = 0;
    if (::waitpid(epmdPid_, &status, WNOHANG) == epmdPid_) {
      epmdPid_ = -1;
      *died = true;
      return fail("epmd did not start on port " + std::to_string(epmdPort_));
    }
    if (std::chrono::steady_clock::now() > epmdEnd) return fail("epmd did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = spawn(kServer, {}, dir_ / "server.out");

  // await_startup fails at once until the node has registered with epmd, so it is retried.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(480);
  std::string out;
  for (;;) {
    if (ctl({"--timeout", "60", "await_startup"}, &out) == 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *died = true;
      return fail("the node ended while booting: " + out);
    }
    if (std::chrono::steady_clock::now() > end) return fail("await_startup failed: " + out);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

void RabbitBroker::stop() {
  if (pid_ > 0) {
    // SIGTERM makes the node shut down as rabbitmqctl stop would (clients get connection.close with
    // CONNECTION_FORCED), without booting another Erlang VM to ask it.
    ::kill(pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  kill();
}

void RabbitBroker::kill() {
  // Whatever is left of each process group (erl_child_setup and the like) goes too.
  for (pid_t* pid : {&pid_, &epmdPid_}) {
    if (*pid <= 0) continue;
    ::kill(-*pid, SIGKILL);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    *pid = -1;
  }
  epmdPort_ = 0;
}

void RabbitBrokerEnvironment::SetUp() {
  if (!g_broker) g_broker = new RabbitBroker;
  g_broker->start();
}

void RabbitBrokerEnvironment::TearDown() {
  if (g_broker) g_broker->stop();
}

RabbitBroker* RabbitBrokerEnvironment::broker() {
  return g_broker;
}

}  // namespace testsupport
