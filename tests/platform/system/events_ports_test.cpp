// Named events between processes of one user, the TCP port probe, and the run-once log-in entry.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/system/named_event.h"
#include "platform/system/port_probe.h"
#include "platform/system/run_once.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

namespace fs = std::filesystem;
using platform::system::NamedEvent;

// Each test's events go away with it: a semaphore outlives its processes.
struct EventName {
  // The process id in the name keeps test runs that overlap from sharing a semaphore.
  explicit EventName(std::string n) : name(n + " " + std::to_string(::getpid())) {}
  // Unlinking removes the name even if a test fails before its end.
  ~EventName() { ::sem_unlink(NamedEvent::semaphoreName(name).c_str()); }
  std::string name;
};

TEST(NamedEvent, NamesAreEncodedNeverPaths) {
  for (const std::string& name :
       {std::string("../../etc/passwd"), std::string("a/b"), std::string(300, 'x')}) {
    const std::string s = NamedEvent::semaphoreName(name);
    // The search starts at 1 because a POSIX semaphore name begins with a slash.
    EXPECT_EQ(s.find('/', 1), std::string::npos) << s;
    EXPECT_EQ(s.find(".."), std::string::npos) << s;
    EXPECT_LT(s.size(), 250u) << "within the system's limit";
  }
  // Names of 300 and 301 characters stay distinct, so a long name is not simply cut to fit.
  EXPECT_NE(NamedEvent::semaphoreName(std::string(300, 'x')),
            NamedEvent::semaphoreName(std::string(301, 'x')));
  EXPECT_NE(NamedEvent::semaphoreName("A"), NamedEvent::semaphoreName("a"));
}

TEST(NamedEvent, SetOnceWaitAndTimeOut) {
  EventName e("kv unit event");
  NamedEvent event;
  ASSERT_TRUE(event.open(e.name));
  struct stat st;
  // On Linux a named semaphore appears as /dev/shm/sem. followed by its name without the leading
  // slash.
  ASSERT_EQ(::stat(("/dev/shm/sem." + NamedEvent::semaphoreName(e.name).substr(1)).c_str(), &st), 0);
  // No permission bits for group or others.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "only its owner may use it";

  EXPECT_FALSE(event.wait(0)) << "created unsignalled";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.wait(60));
  // The 55 ms bound leaves room for timer granularity under a 60 ms time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));

  // Setting a set event leaves it set once; a wait resets it.
  NamedEvent other;
  ASSERT_TRUE(other.open(e.name));
  EXPECT_TRUE(other.set());
  EXPECT_TRUE(other.set());
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(event.wait(0));

  // A negative time-out waits as long as it takes.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    other.set();
  });
  EXPECT_TRUE(event.wait(-1));
  setter.join();
}

TEST(PortProbe, ListenersAndRanges) {
  // Ports outside 1 to 65535 are reported as not in use, not as an error.
  EXPECT_EQ(platform::system::isTcpPortInUse(0), 0);
  EXPECT_EQ(platform::system::isTcpPortInUse(70000), 0);
  EXPECT_EQ(platform::system::isTcpPortInUse(-5), 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With the port left at zero, the kernel picks a free port, and `getsockname` reads back which
  // one.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  const int port = ntohs(a.sin_port);
  EXPECT_EQ(platform::system::isTcpPortInUse(port), 1);
  ::close(fd);
  // Once the listener is closed, the same port reads as free again.
  EXPECT_EQ(platform::system::isTcpPortInUse(port), 0);
}

TEST(RunOnce, EntryIsValidAndRemovable) {
  const std::string name = "Korvane Test Entry";
  const std::string path = platform::system::runOnceEntryPath(name);
  // The name is lower-cased, its spaces become hyphens, and ".desktop" is added.
  EXPECT_EQ(fs::path(path).filename(), "korvane-test-entry.desktop");
  EXPECT_EQ(fs::path(path).parent_path().filename(), "autostart");
  // A program path with every character the entry's quoting must carry.
  const std::string program = "/opt/My Setup/100% \"set$up`\\x";
  ASSERT_TRUE(platform::system::writeRunOnceEntry(name, {program, "/resume"}));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = testsupport::readFile(path);
  // Quoting follows the desktop entry rules: % is doubled; `"`, `$`, `` ` `` and backslash get a
  // backslash inside the quotes; then every backslash is doubled again for the file. For example,
  // `"` becomes `\"` and then `\\"`.
  EXPECT_NE(text.find("Exec=\"/opt/My Setup/100%% \\\\\"set\\\\$up\\\\`\\\\\\\\x\" /resume\n"),
            std::string::npos)
      << text;
  const auto valid = testsupport::runProgram({"/usr/bin/desktop-file-validate", path});
  EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;
  // An argument holding a line break is refused.
  EXPECT_FALSE(platform::system::writeRunOnceEntry(name, {"/bin/x", "line\nbreak"}));
  EXPECT_TRUE(platform::system::removeRunOnceEntry(name));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(platform::system::removeRunOnceEntry(name)) << "gone already is no failure";
}

}  // namespace
