#pragma once

// What the bootstrap command's own files share.

#include <chrono>
#include <string>

#include "installer/bootstrapper/foundation/messages/error_ids.h"
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "platform/system/error_codes.h"

// What the bootstrap command's files share: the log's dividers, the registry field that leads from the
// script state to its command, and how long a stopped run waits for its operation.
namespace installer::bootstrapper::commands::internal {

inline const std::string kEquals(80, '=');
inline const std::string kDashes(80, '-');

inline constexpr char kCommandField[] = "CBootstrapCmd";

// After a stop request, how long an operation (or script code) may take to end by itself, and how long an
// operation's worker may then keep the script state before what ran is rolled back without the state.
inline constexpr auto kStopGrace = std::chrono::seconds(2);
inline constexpr auto kStopRelock = std::chrono::seconds(1);
// How long the script's thread may go on after a stop request while it waits for an operation before what
// ran is rolled back from another thread: a construct that escapes the script's hook cannot keep the run
// alive.
inline constexpr auto kScriptStopLimit = kStopGrace + kStopRelock + std::chrono::seconds(1);
// How long that rollback waits for the script's thread to leave the operation factory (a module's slow
// CreateOperation or DeleteOperation) before it gives up and rolls nothing back.
inline constexpr auto kFactoryWaitLimit = std::chrono::milliseconds(kStopGrace + kStopRelock);

// The error a stop by `signal` ends the run with.
inline CFatalException StopError(int signal) {
  return CFatalException(kErrUserCancel, "stopped by signal " + std::to_string(signal),
                         platform::system::lastError());
}

}  // namespace installer::bootstrapper::commands::internal
