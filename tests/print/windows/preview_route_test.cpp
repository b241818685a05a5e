// The modeless preview route on a real (virtual) display: talvik -dp with PRINTPREVIEW 1 shows the preview
// and keeps running until the window closes; a later print job closes it through the single-instance
// handshake.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/system/scope_guard.h"
#include "tests/support/command_output.h"
#include "tests/support/private_env.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;

using testsupport::commandStatus;
using testsupport::shellQuoted;

std::string fixture() {
  return testsupport::readFile(testsupport::fixturePath("print/order_job.txt"));
}

TEST(PreviewRoute, PreviewStaysUntilALaterJobClosesIt) {
  if (const std::string missing = testsupport::missingDisplayTools(false); !missing.empty())
    GTEST_SKIP() << missing;
  testsupport::TempDir dir;
  const std::string bin = shellQuoted(testsupport::talvikProgram());
  std::string job = fixture();
  job.replace(job.find("PRINTPREVIEW=0"), 14, "PRINTPREVIEW=1");
  job += "<LEXICON>\r\n504=Preview Road Test\r\n</LEXICON>\r\nEND\r\n";
  testsupport::writeFile(dir / "plain.txt", job);
  ASSERT_EQ(commandStatus(bin + " --encipher " + shellQuoted(dir / "plain.txt") + " " +
                          shellQuoted(dir / "job.txt")),
            0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);
    std::string cmd = "PRINTING_TEST_BACKEND=" + shellQuoted(dir.path()) + " exec env -u QT_QPA_PLATFORM " +
                      testsupport::ownDisplay() + " " + bin + " -dp " + shellQuoted(dir / "job.txt") + " 2>" +
                      shellQuoted(dir / "preview.err");
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool ended = false;
  // Whatever assertion stops the test, the preview and its display do not outlive it.
  platform::system::ScopeGuard reaper([&] {
    if (ended) return;
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
  });

  // Wait, however slow the machine, until the run has read its print file and answers later runs; the
  // preview then keeps it going.
  const fs::path socket = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "talvik.sock";
  for (int i = 0; i < 1200 && !ended && (fs::exists(dir / "job.txt") || !fs::exists(socket)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  ASSERT_FALSE(ended) << testsupport::readFile(dir / "preview.err");
  ASSERT_FALSE(fs::exists(dir / "job.txt")) << testsupport::readFile(dir / "preview.err");
  ASSERT_TRUE(fs::exists(socket)) << testsupport::readFile(dir / "preview.err");
  // A run that ended by itself would be gone within moments; a working one is never, however long this is.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << testsupport::readFile(dir / "preview.err");

  // A page-setup job naming the same preview title asks the running instance to close it.
  const std::string closer =
      "<METADATA>\r\nPRINTTYPE=PAGESETUP\r\n</METADATA>\r\n<LEXICON>\r\n504=Preview Road "
      "Test\r\n</LEXICON>\r\nEND\r\n";
  for (int attempt = 0; attempt < 20 && !ended; ++attempt) {
    testsupport::writeFile(dir / "closer.txt", closer);
    commandStatus(bin + " --encipher " + shellQuoted(dir / "closer.txt") + " " +
                  shellQuoted(dir / "close.job"));
    commandStatus("env -u DISPLAY -u WAYLAND_DISPLAY PRINTING_TEST_BACKEND=" + shellQuoted(dir.path()) + " " +
                  bin + " -dp " + shellQuoted(dir / "close.job") + " 2>/dev/null");
    for (int i = 0; i < 10 && !ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ended = waitpid(pid, &status, WNOHANG) == pid;
    }
  }
  ASSERT_TRUE(ended) << testsupport::readFile(dir / "preview.err");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::readFile(dir / "preview.err");
}

}  // namespace
