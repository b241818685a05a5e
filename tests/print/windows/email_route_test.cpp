// The e-mail route on a real (virtual) display: `talvik -dp` of an order job with PRINTPREVIEW 2 opens the
// filled e-mail dialog; Enter (xdotool) sends it over STARTTLS with AUTH to a private aiosmtpd server whose
// certificate the user's talvik.conf names. With the server gone the failure box shows and the dialog stays.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/command_output.h"
#include "tests/support/private_env.h"
#include "tests/support/smtp_server.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "Road Pa55 word";

using testsupport::commandStatus;
using testsupport::contains;
using testsupport::shellQuoted;

class EmailRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = testsupport::missingDisplayTools(); !missing.empty())
      GTEST_SKIP() << missing;
    server_.start();
    fs::create_directories(dir_ / "tmp");
    ::chmod((dir_ / "tmp").c_str(), 0700);
    // The user's settings name the server's certificate as a further trust anchor.
    const fs::path conf = fs::path(std::getenv("XDG_CONFIG_HOME")) / "talvik" / "talvik.conf";
    fs::create_directories(conf.parent_path());
    testsupport::writeFile(conf, "mail_ca_file=" + server_.certificateFile().string() + "\n");
    ::chmod(conf.c_str(), 0600);
    testsupport::writeFile(dir_ / "order.ord", "ORDER-FILE 4711\r\n");

    std::string job = testsupport::readFile(testsupport::fixturePath("print/order_job.txt"));
    const std::string meta = "PRINTPREVIEW=2\r\nEMAILHISTORY=" + (dir_ / "history.ini").string() +
                             "\r\nORDERFILE=" + (dir_ / "order.ord").string() +
                             "\r\nPRINTPREF=" + (dir_ / "prefs.dat").string();
    job.replace(job.find("PRINTPREVIEW=0"), 14, meta);
    const std::string captions =
        "ToEmail=buyer@shop.test\r\nEmailAddress=desk@dealer.test\r\n"
        "EmailServer=127.0.0.1\r\nEmailServerPort=" +
        std::to_string(server_.port()) + "\r\nEmailUserName=desk\r\nEmailPassword=" + kPassword + "\r\n";
    job.insert(job.find('\n', job.find("<REPORTCAPTIONS>")) + 1, captions);
    testsupport::writeFile(dir_ / "plain.txt", job);
  }

  // Runs talvik under Xvfb with the driver's xdotool steps; returns talvik's exit status.
  int run(const std::string& steps) {
    const std::string bin = shellQuoted(testsupport::talvikProgram());
    EXPECT_EQ(commandStatus(bin + " --encipher " + shellQuoted(dir_ / "plain.txt") + " " +
                            shellQuoted(dir_ / "job.txt")),
              0);
    const std::string driver =
        "set -u\n"
        "cd " +
        shellQuoted(dir_.path()) + "\n" + bin + " -dp " + shellQuoted(dir_ / "job.txt") +
        " 2>talvik.err &\n"
        "pid=$!\n"
        "wid=$(timeout 60 xdotool search --sync --onlyvisible --name 'Mail' | head -1)\n"
        "[ -n \"$wid\" ] || { kill $pid; echo 90 > status; exit 0; }\n"
        "sleep 1\n"
        "eval $(xdotool getwindowgeometry --shell $wid)\n" +
        steps +
        "for i in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.2; done\n"
        "kill $pid 2>/dev/null\n"
        "wait $pid; echo $? > status\n";
    testsupport::writeFile(dir_ / "driver.sh", driver);
    const std::string env = "env -u QT_QPA_PLATFORM TMPDIR=" + shellQuoted(dir_ / "tmp") +
                            " PRINTING_TEST_BACKEND=" + shellQuoted(dir_.path());
    EXPECT_EQ(commandStatus("timeout 150 " + env + " " + testsupport::ownDisplay() + " sh " +
                            shellQuoted(dir_ / "driver.sh")),
              0);
    return std::stoi(testsupport::readFile(dir_ / "status"));
  }

  // No file the run left behind holds the password.
  void expectNoPassword() {
    for (const auto& e : fs::recursive_directory_iterator(testsupport::setUpPrivateEnvironment())) {
      if (!e.is_regular_file() || e.path().filename() == "plain.txt" || e.path().filename() == "driver.sh")
        continue;
      EXPECT_FALSE(contains(testsupport::readFile(e.path()), kPassword)) << e.path();
    }
  }

  testsupport::LoopbackSmtpServer server_{
      {testsupport::LoopbackSmtpServer::Transport::StartTls, "desk", kPassword, true}};
  testsupport::TempDir dir_;
};

TEST_F(EmailRoute, EnterSendsTheOrderAsPdf) {
  const int rc = run("xdotool key --window $wid Return\n");
  const std::string err = testsupport::readFile(dir_ / "talvik.err");
  EXPECT_EQ(rc, 0) << err;
  ASSERT_TRUE(server_.waitForMessages(1)) << err;
  const auto m = server_.messages()[0];
  EXPECT_EQ(m.rcptTos, (std::vector<std::string>{"buyer@shop.test", "desk@dealer.test"}));
  const auto parsed = testsupport::parseMail(m.data);
  ASSERT_EQ(parsed.attachments.size(), 1u);
  testsupport::writeFile(dir_ / "received.pdf", parsed.attachments[0].bytes);
  const std::string text =
      testsupport::commandOutput("pdftotext -layout " + shellQuoted(dir_ / "received.pdf") + " -");
  EXPECT_TRUE(contains(text, "Oil filter")) << text;
  EXPECT_TRUE(contains(text, "15208-65F0E")) << text;
  const std::string history = testsupport::readFile(dir_ / "history.ini");
  EXPECT_TRUE(contains(history, "1=buyer@shop.test")) << history;
  EXPECT_TRUE(contains(history, "1=desk@dealer.test")) << history;
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "no attachment is left";
  EXPECT_FALSE(fs::exists(dir_ / "job.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "order.ord")) << "a PDF send leaves the order file alone";
  EXPECT_FALSE(contains(err, kPassword));
  expectNoPassword();
}

// A history that cannot be written (its folder is gone) shows its box once the message went out; the send
// still ends the dialog as sent.
TEST_F(EmailRoute, AHistoryThatCannotBeWrittenShowsItsBoxAfterTheSend) {
  std::string job = testsupport::readFile(dir_ / "plain.txt");
  const std::string history = (dir_ / "history.ini").string();
  job.replace(job.find(history), history.size(), (dir_ / "gone" / "history.ini").string());
  testsupport::writeFile(dir_ / "plain.txt", job);
  const int rc =
      run("xdotool key --window $wid Return\n"
          "box=$(timeout 30 xdotool search --sync --onlyvisible --name 'Veltrane Print Preview' | head -1)\n"
          "[ -n \"$box\" ] && echo box > box.seen\n"
          "sleep 0.5; xdotool key Return\n");
  const std::string err = testsupport::readFile(dir_ / "talvik.err");
  EXPECT_EQ(rc, 0) << err;
  EXPECT_TRUE(fs::exists(dir_ / "box.seen")) << err;
  ASSERT_TRUE(server_.waitForMessages(1)) << err;
  EXPECT_EQ(server_.messages().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "no attachment is left";
}

TEST_F(EmailRoute, WithTheServerGoneTheBoxShowsAndTheDialogAndTheOrderFileStay) {
  server_.stop();
  // ORD from the type list (its last entry), Enter in the To box, OK on the failure box, then check that
  // the dialog is still there before cancelling it.
  const int rc =
      run("xdotool mousemove $((X+290)) $((Y+353)) click 1; sleep 0.5; xdotool key End Return\n"
          "sleep 0.5; xdotool mousemove $((X+100)) $((Y+38)) click 1; sleep 0.3; xdotool key Return\n"
          "box=$(timeout 30 xdotool search --sync --onlyvisible --name 'Veltrane Print Preview' | head -1)\n"
          "[ -n \"$box\" ] && echo box > box.seen\n"
          "xdotool key Return; sleep 1\n"
          "xdotool search --onlyvisible --name 'Mail' >/dev/null && echo open > dialog.open\n"
          "ls talvik-mail-* tmp/ > left.txt 2>/dev/null\n"
          "xdotool key Escape\n");
  const std::string err = testsupport::readFile(dir_ / "talvik.err");
  EXPECT_EQ(rc, 0) << err;
  EXPECT_TRUE(fs::exists(dir_ / "box.seen")) << err;
  EXPECT_TRUE(fs::exists(dir_ / "dialog.open")) << err;
  EXPECT_EQ(testsupport::readFile(dir_ / "order.ord"), "ORDER-FILE 4711\r\n");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "no attachment is left";
  EXPECT_FALSE(contains(err, kPassword));
  expectNoPassword();
}

}  // namespace
