// The printing-preferences and comment dialogs on a real (virtual) display, driven with xdotool: a header
// typed in SETUPORDER prints on the next order's PDF; a comment typed through the quotation preview's
// Attached Note prints on the page the test printer back end writes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/support/command_output.h"
#include "tests/support/private_env.h"

namespace {

namespace fs = std::filesystem;

// Single-quotes a word for the sh command lines built below, so a path with spaces reaches the
// program as one argument.
std::string quote(const std::string& s) {
  return "'" + s + "'";
}

// Runs cmd through the shell with std::system and returns its exit code. It returns -1 when the
// child did not exit normally, for example when a signal killed it, so a caller comparing with 0
// treats both cases as failure.
int sh(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class DialogsRoad : public ::testing::Test {
 protected:
  // Skips each test when either tool is not on PATH. The printer directory is created here because
  // the test printing back end writes its pages into it.
  void SetUp() override {
    if (sh("command -v xvfb-run >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "xvfb-run or xdotool is not installed";
    fs::create_directories(dir_ / "printer");
  }

  // The order fixture with METADATA changed by `edit`.
  std::string job(const std::vector<std::pair<std::string, std::string>>& edits) {
    // TEST_FIXTURES_DIR must be set in the environment.
    std::string text =
        testsupport::readFile(fs::path(std::getenv("TEST_FIXTURES_DIR")) / "print" / "order_job.txt");
    // Each edit is a regex pattern applied to the whole text, in order, so a later edit sees the
    // result of the earlier ones. For example, PRINTPREVIEW=0 becomes two lines, PRINTPREVIEW=1
    // and PRINTPREF=…; a pattern that matches nothing leaves the text unchanged.
    for (const auto& [from, to] : edits) text = std::regex_replace(text, std::regex(from), to);
    return text;
  }

  // Runs talvik on the job under Xvfb, waits for a window named `window`, runs the xdotool steps and
  // returns talvik's exit status.
  int run(const std::string& plain, const std::string& window, const std::string& steps) {
    // TALVIK_BIN must be set in the environment.
    const std::string bin = quote(std::getenv("TALVIK_BIN"));
    testsupport::writeFile(dir_ / "plain.txt", plain);
    // talvik's own --encipher mode turns the written plain text into job.txt, which the -dp run
    // then reads.
    EXPECT_EQ(sh(bin + " --encipher " + quote(dir_ / "plain.txt") + " " + quote(dir_ / "job.txt")), 0);
    // Removing the old status file means a status left by an earlier run cannot be read back as
    // this run's result.
    fs::remove(dir_ / "status");
    // The driver starts talvik in the background and waits up to 60 s for the named window,
    // writing 90 to status if none appears. It loads that window's X and Y so the steps can click
    // relative to it. It then gives talvik up to 50 × 0.2 s = 10 s to exit on its own before
    // killing it and recording its exit status.
    const std::string driver = "cd " + quote(dir_.path()) + "\n" + bin + " -dp " + quote(dir_ / "job.txt") +
                               " 2>>talvik.err &\n"
                               "pid=$!\n"
                               "wid=$(timeout 60 xdotool search --sync --onlyvisible --name '" +
                               window +
                               "' | head -1)\n"
                               "[ -n \"$wid\" ] || { kill $pid; echo 90 > status; exit 0; }\n"
                               "sleep 1\n"
                               "eval $(xdotool getwindowgeometry --shell $wid)\n" +
                               steps +
                               "for i in $(seq 1 50); do kill -0 $pid 2>/dev/null || break; sleep 0.2; done\n"
                               "kill $pid 2>/dev/null\n"
                               "wait $pid; echo $? > status\n";
    testsupport::writeFile(dir_ / "driver.sh", driver);
    // Unsets QT_QPA_PLATFORM so talvik draws on the Xvfb display, and points the test printing
    // back end at the printer directory.
    const std::string env = "env -u QT_QPA_PLATFORM PRINTING_TEST_BACKEND=" + quote(dir_ / "printer");
    // The 150 s timeout bounds the whole driver, and xvfb-run -a picks a free display number.
    EXPECT_EQ(sh("timeout 150 " + env + " xvfb-run -a sh " + quote(dir_ / "driver.sh")), 0);
    return std::stoi(testsupport::readFile(dir_ / "status"));
  }

  std::string pdfText(const fs::path& pdf) {
    return testsupport::commandOutput("pdftotext -layout " + quote(pdf) + " -");
  }

  testsupport::TempDir dir_;
};

TEST_F(DialogsRoad, AHeaderTypedInSetupOrderPrintsOnTheNextOrder) {
  const std::string prefs = (dir_ / "prefs.dat").string();
  // Show Header, the header text, Done.
  const int rc =
      run(job({{"PRINTTYPE=ORDER", "PRINTTYPE=SETUPORDER"}, {"PRINTPREVIEW=0", "PRINTPREF=" + prefs}}),
          "Printing Preferences",
          "xdotool mousemove $((X+20)) $((Y+48)) click 1; sleep 0.5\n"
          "xdotool mousemove $((X+100)) $((Y+150)) click 1; sleep 0.3\n"
          "xdotool type --delay 20 'Harbour Motors Service Desk'; sleep 0.3\n"
          "xdotool mousemove $((X+440)) $((Y+262)) click 1\n");
  EXPECT_EQ(rc, 0) << testsupport::readFile(dir_ / "talvik.err");
  // The second run reads the header only through this file, so the test stops here if the dialog
  // run did not write it.
  ASSERT_TRUE(fs::exists(prefs));

  const fs::path pdf = dir_ / "order.pdf";
  const std::string bin = quote(std::getenv("TALVIK_BIN"));
  testsupport::writeFile(
      dir_ / "plain.txt",
      job({{"PRINTPREVIEW=0", "PRINTPREVIEW=0\nPRINTPREF=" + prefs + "\nPDFFILE=" + pdf.string()}}));
  ASSERT_EQ(sh(bin + " --encipher " + quote(dir_ / "plain.txt") + " " + quote(dir_ / "job.txt")), 0);
  // Runs headless, with DISPLAY unset and the offscreen platform, so no dialog can appear; PDFFILE
  // sends the order to order.pdf.
  ASSERT_EQ(sh("env -u DISPLAY QT_QPA_PLATFORM=offscreen " + bin + " -dp " + quote(dir_ / "job.txt")), 0);
  const std::string text = pdfText(pdf);
  EXPECT_TRUE(contains(text, "Harbour Motors Service Desk")) << text;
}

TEST_F(DialogsRoad, ACommentTypedThroughAttachedNotePrintsOnTheQuotation) {
  // The preview stays on so Attached Note and Print can be clicked. The comment dialog's geometry
  // is loaded with prefix N, which keeps the preview's X and Y intact for the later Print click.
  const std::string prefs = (dir_ / "prefs.dat").string();
  // Attached Note, the comment, OK in the comment dialog, then Print on the test printer.
  const int rc = run(job({{"PRINTPREVIEW=0", "PRINTPREVIEW=1\nPRINTPREF=" + prefs},
                          {"FRANCHISE=1", "FRANCHISE=32"},
                          {"MARKETREGION=2", "MARKETREGION=1"}}),
                     "Print Preview",
                     "xdotool mousemove $((X+670)) $((Y+555)) click 1\n"
                     "nw=$(timeout 30 xdotool search --sync --onlyvisible --name 'Comments' | head -1)\n"
                     "sleep 0.5; xdotool type --delay 20 'Valid for thirty days'\n"
                     "eval $(xdotool getwindowgeometry --shell --prefix N $nw)\n"
                     "xdotool mousemove $((NX+472)) $((NY+298)) click 1; sleep 2\n"
                     "xdotool mousemove $((X+342)) $((Y+580)) click 1; sleep 3\n"
                     "ls printer > printed.txt\n"
                     "xdotool key --window $wid Escape\n");
  EXPECT_EQ(rc, 0) << testsupport::readFile(dir_ / "talvik.err");
  std::vector<fs::path> printed;
  // Counts the PDFs the back end wrote. Exactly one is expected, one for the single Print click.
  for (const auto& e : fs::directory_iterator(dir_ / "printer")) {
    if (e.path().extension() == ".pdf") printed.push_back(e.path());
  }
  ASSERT_EQ(printed.size(), 1u) << testsupport::readFile(dir_ / "talvik.err");
  const std::string text = pdfText(printed[0]);
  EXPECT_TRUE(contains(text, "Valid for thirty days")) << text;
}

}  // namespace
