#pragma once

// The installer's run from start to exit, and the hooks its tests set.

#include <string>
#include <vector>

#include "installer/bootstrapper/foundation/system/registry_names.h"

// The installer's run from start to exit, on the worker thread beside the GUI thread that the installer
// treats as its main thread (CAppState's main-thread id): command line and resume, process state, log,
// language, single instance, the command and its error handling, and the self-delete. Returns the exit code.
// `startFailure`, when not 0, is the error id of something every run needs that the program could not start
// (its signal thread, its worker thread): the run ends with it right after the log is open, before any
// command, as any error ends a run, without a message box (nothing may wait for the GUI thread then).
int BootstrapperMain(const std::vector<std::string>& arguments, int startFailure = 0);

// Test seams for the paths of a run that no command line reaches: the command a run makes in place of
// CreateCommand's, and the file the self-delete removes in place of the program. Null or empty restores
// the program's own.
class IBootstrapperCommand;
using CommandFactoryForTesting = IBootstrapperCommand* (*)();
void SetCommandFactoryForTesting(CommandFactoryForTesting factory);
void SetSelfDeletePathForTesting(const std::string& path);

// Where a saved resume command line is kept, and the check a saved text must pass to replace the command
// line: one line of printable text that starts the running program.
bool IsAcceptableResumeCommandLine(const std::string& text, const std::string& programPath);
