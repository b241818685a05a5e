#pragma once

// The counter-text loader: registers an application's performance-counter names and help texts in the
// registry store and removes them again. Results are Windows error numbers.
//
// Load command line: a program name, a blank, the definition file ("perfmon .\kvPerfmon.ini"; "\" or "/"
// between levels, relative paths from the current folder). The definition file is an INI file:
//   [info]       drivername=<application>   symbolfile=<header, relative to the definition file's folder>
//   [languages]  <language id>=<any text>    for example 009=English
//   [text]       <SYMBOL>_<language id>_NAME=<name>   <SYMBOL>_<language id>_HELP=<help text>
// and the header gives each symbol its even offset as "#define SYMBOL <number>".
// Unload command line: a program name, a blank, the application's name ("unlodctr Korvane").
//
// Store (HKLM), as the system keeps it:
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion\Perflib          "Last Counter", "Last Help" (DWORD)
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion\Perflib\<lang>   "Counter", "Help" (MULTI_SZ: index, text,
//   ...) SYSTEM\CurrentControlSet\Services\<application>\Performance  "First Counter", "Last Counter",
//                                                                 "First Help", "Last Help" (DWORD),
//                                                                 "Languages Created" (MULTI_SZ)
// A load gives each symbol the name index (Last Counter + 2 + offset) and the help index (Last Help + 2 +
// offset) and raises the two last values. A language id is its hexadecimal number written with at least three
// digits ("9", "009" and "0009" are all "009"); more than 4 digits are refused. Keys that builds before this
// rule wrote under another spelling ("9", "0009") are read as that language too, and never removed. An
// unload removes the application's texts and values and the language keys its load created that no other
// application's texts are in; a created key that other loaded applications' texts keep is recorded with
// them, so it goes with the last; when it was the last one loaded, it lowers the two last values again.
//
//   0   done
//   2   definition or symbol file missing; application not loaded (unload)
//   5   the machine hive may not be written by this user (or a file may not be read)
//   13  malformed definition or symbol file, or a command line without its argument
//   223 the store could not be written: the file-size limit
//   1015 a store file is there but cannot be read as one (another format version, a folder ...): it is
//        left as it is
//   183 the application is loaded already
// Loads and unloads of all processes take turns.

#include <cstdint>
#include <map>
#include <string>

namespace platform::perfcounter {

inline constexpr uint32_t kErrorAlreadyLoaded = 183;

// `quiet` false: one line on stderr saying what was done or why not.
uint32_t loadTextStrings(const std::string& commandLine, bool quiet);
uint32_t unloadTextStrings(const std::string& commandLine, bool quiet);
// When the last load or unload of this thread failed on a file of the store: the file and the reason in
// words (as the stderr line gives them); empty otherwise.
const std::string& lastStoreFailure();

struct Application {
  uint32_t firstCounter = 0;
  uint32_t lastCounter = 0;
  uint32_t firstHelp = 0;
  uint32_t lastHelp = 0;
};

// The ranges of a loaded application (2 when it is not loaded).
uint32_t queryApplication(const std::string& name, Application* out);
// The names and help texts of one language by index (2 when the language has none); the id as a load takes
// it.
uint32_t queryTexts(const std::string& language, std::map<uint32_t, std::string>* names,
                    std::map<uint32_t, std::string>* helps);
// The system-wide last indices (Last Counter 0 and Last Help 1 in a store that has none).
void queryLastIndices(uint32_t* lastCounter, uint32_t* lastHelp);

}  // namespace platform::perfcounter
