#pragma once

// How the script's thread waits for an operation's worker: it services its message queue between polls
// and wakes at the worker's end, so an operation that ends at once costs no poll.

#include <chrono>
#include <cstdint>

#include "installer/bootstrapper/commands/bootstrap_cmd.h"

namespace installer::bootstrapper::commands::internal {

// Services this thread's message queue (quit requests passed on to the worker, the instance lock let go and
// taken back at a module's request, the window's events on the GUI thread) until the operation's worker
// ends. After a stop request the worker is asked to quit and given a moment: false when it has not ended
// by then.
bool ServiceMessagesUntilEnded(const CBootstrapCmd::Operation_t& record);
// The worker's last step: `running` goes false under the record's end lock and the waiting thread wakes.
void MarkEnded(CBootstrapCmd::Operation_t& record);
// Waits that ran out their whole poll instead of ending at the worker's wake-up, counted for the process.
uint64_t TimedOutWaits();
// The time between polls (10 ms); tests make it long, so that only the worker's end can end a wait soon.
void SetPollIntervalForTesting(std::chrono::milliseconds interval);

}  // namespace installer::bootstrapper::commands::internal
