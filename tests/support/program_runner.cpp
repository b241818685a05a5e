/*
 * Runs a program with fork and execv, collecting its output and error streams through two pipes
 * that are polled together until both close. It then reaps the child with wait4 for its status and
 * peak memory. Options set the working folder, extra variables, a drop to the user nobody, closed
 * output and a file-size limit. A watcher thread is joined after the child ends. The other
 * functions build folders and links owned by nobody, and only work when this process is root.
 */
#include "tests/support/program_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace testsupport {

bool nobodyIds(unsigned* uid, unsigned* gid) {
  struct passwd* pw = ::getpwnam("nobody");
  if (!pw) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

ReadableTempDir::ReadableTempDir() {
  // This folder is under /tmp because the private environment is 0700 and a child running as
  // nobody could not enter it.
  char tmpl[] = "/tmp/kvtest.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = tmpl;
  ::chmod(tmpl, 0755);
}

ReadableTempDir::~ReadableTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool makeSharedFolder(const std::filesystem::path& folder, bool ownedByNobody) {
  unsigned uid = 0, gid = 0;
  // When the process is not root, the function returns false before touching the filesystem.
  if (::geteuid() != 0 || !nobodyIds(&uid, &gid)) return false;
  // An existing folder is reused; chmod below makes it sticky and writable by all (01777).
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (ownedByNobody && ::chown(folder.c_str(), uid, gid) != 0) return false;
  return ::chmod(folder.c_str(), 01777) == 0;
}

bool plantLinkAsNobody(const std::filesystem::path& link, const std::filesystem::path& target) {
  unsigned uid = 0, gid = 0;
  if (::geteuid() != 0 || !nobodyIds(&uid, &gid)) return false;
  // lchown gives the link itself to nobody, not its target.
  return ::symlink(target.c_str(), link.c_str()) == 0 && ::lchown(link.c_str(), uid, gid) == 0;
}

bool plantSharedFolderLink(const SharedFolderLinkCase& c, const std::filesystem::path& shared,
                           const std::filesystem::path& link, const std::filesystem::path& victims) {
  // Whatever an earlier case left behind is removed first.
  std::filesystem::remove_all(shared);
  std::filesystem::remove_all(victims);
  std::filesystem::create_directory(victims);
  std::filesystem::permissions(victims, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  // Short-circuit: no link is planted when the folder cannot be made shared.
  return makeSharedFolder(shared, c.ownedByNobody) && plantLinkAsNobody(link, victims);
}

bool canRunAsNobody() {
  unsigned uid = 0, gid = 0;
  return ::geteuid() == 0 && nobodyIds(&uid, &gid);
}

ProgramRun runProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  ProgramRun run;
  // An empty argv returns a run with exitStatus -1.
  if (argv.empty()) return run;
  unsigned nobodyUid = 0, nobodyGid = 0;
  // The user is looked up before fork, so the child does no lookup of its own.
  if (options.asNobody && !nobodyIds(&nobodyUid, &nobodyGid)) return run;
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; the dup2 copies on descriptors 1
  // and 2 do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  std::vector<char*> args;
  // The pointers stay valid because argv outlives the child's execv.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // Status 126 marks a setup failure and 127 a failed exec.
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    // Groups and gid are changed before setuid, since after dropping to nobody the process may no
    // longer change them.
    if (options.asNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGid) != 0 || ::setuid(nobodyUid) != 0)) {
      ::_exit(126);
    }
    if (options.fileSizeLimit > 0) {
      const rlimit limit{rlim_t(options.fileSizeLimit), rlim_t(options.fileSizeLimit)};
      // An ignored SIGXFSZ inherited from this process would make an oversized write fail with
      // EFBIG instead of ending the program.
      if (::signal(SIGXFSZ, SIG_DFL) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends are closed first, so the reads below see end-of-file once the child exits.
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  std::thread watcher;
  // The thread is started before reading so it can act while the child runs.
  if (options.whileRunning) watcher = std::thread(options.whileRunning, static_cast<int>(pid));
  if (options.closedOutput) {
    ::close(out[0]);
    ::close(err[0]);
    // poll skips negative descriptors, so both entries become inert.
    out[0] = err[0] = -1;
  }
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = options.closedOutput ? 0 : 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so a closed pipe is read once more, giving 0 and closing it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Descriptors left open after a poll error are closed here.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  struct rusage usage {};
  // Retried while interrupted; usage gets the child's peak resident size, in KiB on Linux.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // The join comes after the reaping, so the watcher can reach the child for as long as it lives.
  if (watcher.joinable()) watcher.join();
  run.maxRssKiB = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    run.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // For a signal death, exitStatus stays -1.
    run.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace testsupport
