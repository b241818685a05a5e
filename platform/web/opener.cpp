// The desktop opener: web links and local files opened by the user's chosen program.
#include "platform/web/opener.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/text/text.h"

extern char** environ;

namespace platform::web {

bool isWebLink(const std::string& url) {
  // Schemes compare without case ("HTTP://" is as much a web link as "http://").
  if (!text::startsWithIgnoreCase(url, "http://") && !text::startsWithIgnoreCase(url, "https://"))
    return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

namespace {

// Openers still running after their settling time (a browser started directly) are reaped by one thread
// for all of them, which ends when none is left: many such openers cost one thread, not one each.
class Reaper {
 public:
  void add(pid_t pid) {
    std::lock_guard lock(mu_);
    pids_.push_back(pid);
    if (running_) return;
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread now: the next opener that lingers tries again; until then this one stays a zombie.
    }
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "opener-reaper");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(mu_);
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        return done == pid || (done < 0 && errno != EINTR);  // ended, or reaped elsewhere
      });
      if (pids_.empty()) {
        running_ = false;
        return;
      }
    }
  }

  std::mutex mu_;
  std::vector<pid_t> pids_;
  bool running_ = false;
};

// Never destroyed: its thread may still run while the process ends.
Reaper& reaper() {
  static Reaper* const r = new Reaper;
  return *r;
}

OpenStatus fail(std::string* why, OpenStatus s, const std::string& reason) {
  if (why) *why = reason;
  return s;
}

// Starts the opener with its one argument and watches it for `settle`.
OpenStatus startOpener(const std::string& opener, const std::string& url, std::string* why,
                       std::chrono::milliseconds settle) {
  auto fail = [&](OpenStatus s, const std::string& reason) { return platform::web::fail(why, s, reason); };
  if (opener.empty()) return fail(OpenStatus::Missing, "no opener program is set");

  std::vector<char*> argv{const_cast<char*>(opener.c_str()), const_cast<char*>(url.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener gets no descriptor of ours besides stdout and stderr, and nothing to read.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, so that a browser it starts outlives neither our signals nor our terminal. SIGPIPE at
  // its default action and no signal blocked, whatever this process has: a socket library may have set
  // SIGPIPE to be ignored, and a thread may hold it blocked.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, opener.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return fail(OpenStatus::Missing, "the opener " + opener + " cannot be started: " + std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + settle;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return OpenStatus::Started;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        return fail(OpenStatus::Missing, "the opener " + opener + " cannot be started");
      }
      return fail(OpenStatus::Failed,
                  "the opener " + opener + " failed with status " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
    }
    if (done < 0 && errno != EINTR) return OpenStatus::Started;  // reaped elsewhere: it did start
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Still running (a browser started directly): reap it whenever it ends.
  reaper().add(pid);
  return OpenStatus::Started;
}

}  // namespace

OpenStatus openWebLink(const std::string& opener, const std::string& url, std::string* why,
                       std::chrono::milliseconds settle) {
  if (!isWebLink(url)) return fail(why, OpenStatus::NotWebLink, "only http and https links are opened");
  return startOpener(opener, url, why, settle);
}

OpenStatus openLocalFile(const std::string& opener, const std::string& path, std::string* why,
                         std::chrono::milliseconds settle) {
  struct stat st {};
  if (path.empty() || path[0] != '/')
    return fail(why, OpenStatus::NotWebLink, "the file is not given by absolute path");
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return fail(why, OpenStatus::NotWebLink, path + " does not exist");
    if (err == ENAMETOOLONG) {
      return fail(why, OpenStatus::NotWebLink,
                  "the path of " + path.substr(path.rfind('/') + 1) + " is too long (" +
                      std::to_string(path.size()) + " bytes, more than the system takes)");
    }
    return fail(why, OpenStatus::NotWebLink, path + " cannot be reached: " + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISDIR(st.st_mode)                          ? "a folder"
                       : S_ISFIFO(st.st_mode)                       ? "a named pipe (FIFO)"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "something other than a file";
    return fail(why, OpenStatus::NotWebLink, path + " is " + what + ", not a file");
  }
  return startOpener(opener, path, why, settle);
}

}  // namespace platform::web
