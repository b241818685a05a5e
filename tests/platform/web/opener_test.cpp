// The open verb: what each entry point refuses before anything starts, and the one argument the opener gets.

#include "platform/web/opener.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/fake_opener.h"
#include "tests/support/private_env.h"
#include "tests/support/wait_until.h"

namespace {

using platform::web::OpenStatus;
using testsupport::FakeOpener;

TEST(OpenLocalFile, OnlyAnExistingFileByAbsolutePath) {
  FakeOpener opener(FakeOpener::Mode::RecordOnly);
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "register.vbs", "x");
  std::filesystem::create_directories(dir / "folder");
  const std::string refused[] = {
      "", "register.vbs", "./register.vbs", "-x", (dir / "missing.vbs").string(), (dir / "folder").string()};
  for (const std::string& path : refused) {
    std::string why;
    EXPECT_EQ(platform::web::openLocalFile(opener.path().string(), path, &why), OpenStatus::NotWebLink)
        << path;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(opener.runs(), 0);

  const std::string script = (dir / "register.vbs").string();
  EXPECT_EQ(platform::web::openLocalFile(opener.path().string(), script), OpenStatus::Started);
  testsupport::OpenedLink run;
  ASSERT_TRUE(opener.waitForRun(&run));
  EXPECT_EQ(run.args, std::vector<std::string>{script});
  EXPECT_EQ(platform::web::openLocalFile((dir / "no-opener").string(), script), OpenStatus::Missing);
}

TEST(OpenWebLink, RefusesWhatIsNotAWebLinkBeforeStartingAnything) {
  FakeOpener opener(FakeOpener::Mode::RecordOnly);
  for (const char* url :
       {"", "file:///etc/passwd", "-x", "--help", "javascript:alert(1)", "http://a b", "ftp://host/"}) {
    EXPECT_EQ(platform::web::openWebLink(opener.path().string(), url), OpenStatus::NotWebLink) << url;
  }
  EXPECT_EQ(opener.runs(), 0);
}

TEST(IsWebLink, SchemesCompareWithoutCase) {
  const std::pair<const char*, bool> cases[] = {
      {"http://host/a", true},        {"https://host/a", true},
      {"HTTP://host/a", true},        {"HTTPS://HOST/A?x=1", true},
      {"HtTp://host/", true},         {"hTTpS://host/", true},
      {"file:///etc/passwd", false},  {"FILE:///etc/passwd", false},
      {"javascript:alert(1)", false}, {"JavaScript:alert(1)", false},
      {"http:/host", false},          {"httpx://host/", false},
      {"HTTP://host/a b", false},     {"HTTPS://host/\r\nX: y", false},
  };
  for (const auto& [url, web] : cases) EXPECT_EQ(platform::web::isWebLink(url), web) << url;
}

// Children of this process not yet reaped (zombies included), from every thread's children list.
std::size_t unreapedChildren() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (long pid; in >> pid;) ++n;
  }
  return n;
}

std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Openers that outlive their settling time are left to run and reaped when they end, by one thread for all
// of them.
TEST(OpenWebLink, LingeringOpenersAreReapedByOneThread) {
  testsupport::TempDir dir;
  const auto opener = dir / "slow-opener";
  const auto gate = dir / "gate";
  // The openers run on until the test has counted them, however slowly the machine starts them.
  testsupport::writeFile(opener, "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\n");
  ::chmod(opener.c_str(), 0700);
  // Openers of earlier tests that ran long on a busy machine are gone first.
  auto settled = [](std::size_t threadsAtMost) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((unreapedChildren() > 0 || threads() > threadsAtMost) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return unreapedChildren() == 0 && threads() <= threadsAtMost;
  };
  ASSERT_TRUE(settled(threads()));
  const std::size_t before = threads();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(platform::web::openWebLink(opener.string(), "http://127.0.0.1/x", nullptr,
                                         std::chrono::milliseconds(20)),
              OpenStatus::Started);
  }
  EXPECT_EQ(unreapedChildren(), 8u);
  EXPECT_LE(threads(), before + 1);
  testsupport::writeFile(gate, "");
  EXPECT_TRUE(settled(before)) << unreapedChildren() << " children unreaped, " << threads() << " threads";
}

// The caller's SIGPIPE may be ignored (socket libraries set that on their first write) or blocked on the
// calling thread: the opener, and the browser it starts, still get SIGPIPE's default action, unblocked.
// The fake opener runs under bash, which keeps the signal mask it is given (dash clears it).
TEST(OpenLocalFile, TheOpenerGetsSigpipesDefaultWhateverTheCallerHas) {
  enum class Caller { Ignores, Blocks };
  for (const Caller caller : {Caller::Ignores, Caller::Blocks}) {
    SCOPED_TRACE(caller == Caller::Ignores ? "ignored" : "blocked");
    testsupport::TempDir dir;
    const std::filesystem::path status = dir / "status";
    testsupport::writeFile(dir / "opener", "#!/bin/bash\ngrep -E '^Sig(Ign|Blk):' /proc/$$/status > '" +
                                               status.string() + ".part' && mv '" + status.string() +
                                               ".part' '" + status.string() + "'\n");
    ::chmod((dir / "opener").c_str(), 0700);
    testsupport::writeFile(dir / "page.html", "x");
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t mask;
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &previous), 0);
    if (caller == Caller::Ignores) ::signal(SIGPIPE, SIG_IGN);
    ::pthread_sigmask(caller == Caller::Blocks ? SIG_BLOCK : SIG_SETMASK,
                      caller == Caller::Blocks ? &pipe : nullptr, &mask);
    const OpenStatus opened =
        platform::web::openLocalFile((dir / "opener").string(), (dir / "page.html").string());
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_EQ(opened, OpenStatus::Started);
    testsupport::waitUntil([&] { return std::filesystem::exists(status); });
    std::ifstream in(status);
    ASSERT_TRUE(in) << "the opener wrote nothing";
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      const std::string hex = line.substr(line.find(':') + 1);
      EXPECT_EQ(std::stoull(hex, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << line;
    }
    EXPECT_EQ(lines, 2);
  }
}

}  // namespace
