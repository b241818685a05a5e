/*
 * A test starts the peer with startPika, bounds its run with waitPika, then parses the file it
 * wrote with readPikaOutput; only the pid and the path the caller passes along link the three.
 */
#pragma once

// Runs tests/apps/zova/lib/pika_peer.py and reads what it wrote.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace zovatest {

inline pid_t startPika(const std::vector<std::string>& args) {
  std::string script = ZOVA_TEST_SOURCE_DIR "/pika_peer.py";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The interpreter is argv[0] and the script argv[1], so args reach the script as its own; an
    // execv failure ends the child with 127.
    std::vector<char*> argv{const_cast<char*>("/usr/bin/python3"), script.data()};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/usr/bin/python3", argv.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status, or -1 when it had to be killed after the time-out.
inline int waitPika(pid_t pid, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  // WNOHANG returns 0 while the child runs, so polling every 20 ms lets the deadline be checked.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::map<std::string, std::string> readPikaOutput(const std::filesystem::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; a later duplicate key
    // overwrites, and lines without '=' are skipped.
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace zovatest
