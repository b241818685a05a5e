#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A private RabbitMQ node on 127.0.0.1: its own HOME (Erlang cookie), node name, data and log folders,
// free AMQP, distribution and epmd ports, no plugins, and the exchanges "zvq.direct" (direct) and
// "zvq.topic" (topic) declared through definitions loaded at boot. The guest/guest login works.
class RabbitBroker {
 public:
  RabbitBroker() = default;
  ~RabbitBroker();
  RabbitBroker(const RabbitBroker&) = delete;
  RabbitBroker& operator=(const RabbitBroker&) = delete;

  // Starts the node and waits until it accepts connections, with fresh ports if a first try dies while
  // booting; throws std::runtime_error with the log's tail when it does not come up. A non-zero amqpPort is
  // tried first (a broker that comes back where clients already look for it).
  void start(uint16_t amqpPort = 0);
  // Stops the node and its epmd; safe to call twice.
  void stop();
  bool running() const { return pid_ > 0; }

  uint16_t port() const { return amqpPort_; }
  // "tcp:host=127.0.0.1,port=N"
  std::string address() const;
  const std::string& nodeName() const { return node_; }
  const std::filesystem::path& folder() const { return dir_; }

  // Runs rabbitmqctl against this node; returns its exit status, output in *output when given.
  int ctl(const std::vector<std::string>& args, std::string* output = nullptr) const;

 private:
  // One boot on fresh ports (amqpPort when non-zero); false with *why on failure, and *died when the node
  // or epmd ended while booting rather than outlasting the wait.
  bool tryStart(std::string* why, bool* died, uint16_t amqpPort);
  // Starts program in a process group of its own that dies with this process; output goes to the file.
  pid_t spawn(const std::string& program, const std::vector<std::string>& args,
              const std::filesystem::path& output) const;
  // Kills whatever is still running of the node and epmd, at once.
  void kill();
  std::vector<std::string> environment() const;
  int run(const std::string& program, const std::vector<std::string>& args, std::string* output) const;
  std::string logTail() const;

  std::filesystem::path dir_;
  std::string node_;
  uint16_t amqpPort_ = 0;
  uint16_t distPort_ = 0;
  uint16_t epmdPort_ = 0;
  pid_t pid_ = -1;
  pid_t epmdPid_ = -1;
};

// One broker for a whole test program: register with
// ::testing::AddGlobalTestEnvironment(new testsupport::RabbitBrokerEnvironment) before RUN_ALL_TESTS.
class RabbitBrokerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // The running broker of the program, or null before SetUp.
  static RabbitBroker* broker();
};

}  // namespace testsupport
