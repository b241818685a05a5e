#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A private CUPS scheduler (Debian's cups-daemon, /usr/sbin/cupsd in the foreground) on 127.0.0.1 with a
// free port and every folder of its own (configuration, spool, cache, state, logs, temporaries), with raw
// queues that keep every job they take, pending, with its document. Programs reach it through CUPS_SERVER
// set to server(), never the machine's own print system. The first queue is the scheduler's default. A queue
// given a paper is a printer with a description file (PPD) listing A4, Letter and a card of 123 x 187 mm
// (a size without a code of its own), that paper its default; it still keeps every job, PDF as it came.
class CupsScheduler {
 public:
  struct Queue {
    std::string name;
    bool accepting = true;
    std::string refusal;     // the queue's message while it refuses jobs
    std::string paper = {};  // "A4", "Letter" or "Card": the printer's default sheet; empty: a raw queue
  };
  // One job as the scheduler holds it, and the document it received (empty when it kept none).
  struct Job {
    int id = 0;
    std::string queue;
    std::string title;
    std::string media;
    int copies = 0;
    int orientation = 0;  // orientation-requested: 3 portrait, 4 landscape; 0 when the job gave none
    std::string document;
    std::map<std::string, std::string> attributes;  // every attribute of the job, as text
  };

  explicit CupsScheduler(std::vector<Queue> queues);
  ~CupsScheduler();
  CupsScheduler(const CupsScheduler&) = delete;
  CupsScheduler& operator=(const CupsScheduler&) = delete;

  // Starts the scheduler and waits until it answers; throws std::runtime_error with the reason (and its
  // log) otherwise.
  void start();
  // Stops it; safe to call twice.
  void stop();

  // "127.0.0.1:<port>".
  std::string server() const;
  // Every job the scheduler has taken, in order. Throws std::runtime_error when it cannot be asked.
  std::vector<Job> jobs() const;
  // The scheduler's log, for failure messages.
  std::string log() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testsupport
