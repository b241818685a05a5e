#pragma once

// The installer's single log file and its levels.

#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "installer/bootstrapper/foundation/system/system_mutex.h"

#define CLOG_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Log levels and what each is written with.
enum LogLevel : int {
  kLogNotice = 0,      // "NOTICE "
  kLogError = 1,       // "ERROR**"
  kLogWarning = 2,     // "WARNING"
  kLogInfo = 3,        // "INFO   " (the default level)
  kLogDebugError = 4,  // "**ERROR**"
  kLogDebug = 5,       // "DEBUG  "
};

// The installer's single log: a UTF-16LE file with a byte-order mark at every open and one line per message,
// "%Y%m%d%H%M%S:" + level tag + " " + message (secret values masked inside the texts the format takes in,
// never inside the format's own words, secret_values.h; CR and LF removed, a backslash doubled, other
// controls escaped as EscapeShownText says) + CR LF, flushed as it is written.
// Operation modules call the virtual operations, so their order is an interface. Formats are printf-style
// UTF-8; never pass outside text as the format.
class CLog {
 public:
  CLog();
  virtual ~CLog();
  // Opens `path` for appending (created 0600, no link followed, never waiting on a pipe). Raises id 16 when
  // it cannot be opened or is no regular file of this user's with one name (the payload then says which).
  // A second open while a file is open is ignored.
  virtual void Open(const std::string& path);
  // Opens "voverud.<local start time>.log" in the temporary folder with the begin banner; when something
  // that is no log of this user's stands under that name, a new file "voverud.<time>.XXXXXX.log" beside it
  // instead (said on stderr). Raises id 38 when the temporary folder is not a directory.
  virtual void OpenDefault();
  // Writes the end banner and closes the file; later writes are dropped.
  virtual void Close();
  virtual void Write(int level, const char* format, ...) CLOG_PRINTF(3, 4);
  virtual void Error(const char* format, ...) CLOG_PRINTF(2, 3);
  virtual void Warning(const char* format, ...) CLOG_PRINTF(2, 3);
  virtual void Info(const char* format, ...) CLOG_PRINTF(2, 3);
  virtual void Debug(const char* format, ...) CLOG_PRINTF(2, 3);
  virtual void DebugError(const char* format, ...) CLOG_PRINTF(2, 3);
  virtual void SetLevel(int level);
  // The installer itself never asks; modules do, and every later operation's slot depends on this one.
  virtual int GetLevel() const;
  virtual std::string GetPath() const;
  // The one operation that writes: the line is written when `level` is not above the log's level.
  virtual void WriteV(int level, const char* format, va_list args) CLOG_PRINTF(3, 0);
  virtual std::string LevelName(int level) const;

  // Writes a line the program made whole from its own words and texts it has shown already (a message of
  // the string table with its payloads masked): nothing in it is masked again.
  void WriteShown(int level, const std::string& text);

  bool IsOpen() const;

  // `stop` is called once, on the writing thread with the log locked, when a line cannot be written because
  // the file would pass the process's file-size limit (EFBIG): a run may not write past that limit, so the
  // run that owns the log stops on it (it must not write to the log itself). Other failed writes (a full
  // disk) are told on stderr and the run goes on.
  void SetStopOnFileSizeLimit(std::function<void(const std::string& path, int err)> stop);

  // The process's log, created on first call. GetInstance guards the creation with a spin lock.
  static CLog* CreateInstance();
  static CLog* GetInstance();

  // The text of one line as it is written (before UTF-16 encoding), for a given time stamp prefix.
  static std::string FormatLine(const std::string& timeStamp, const std::string& tag,
                                const std::string& message);

 private:
  void writeLineLocked(int level, const std::string& message);
  // Opens `path` as the log may be opened (see Open): the descriptor, or -1 with the last error set and,
  // when something that is no log of this user's stands there, `reason` saying what.
  static int openChecked(const std::string& path, std::string& reason);
  // Makes the open `fd` the log, under `path`.
  void adopt(int fd, const std::string& path);

  // Guards the object for the threads of this process; stays the same object for the log's whole life,
  // while the named mutex below, which other processes share, is replaced once a file is open.
  mutable std::recursive_mutex guard_;
  std::unique_ptr<CNamedMutex> mutex_;
  int fd_ = -1;
  int level_ = kLogInfo;
  std::string path_;
  // The user was told that a line could not be written.
  bool incompleteTold_ = false;
  std::function<void(const std::string& path, int err)> stopOnLimit_;
  bool limitReached_ = false;
};
