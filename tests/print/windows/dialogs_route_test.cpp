// The printing-preferences and comment dialogs on a real (virtual) display, driven with xdotool: a header
// typed in SETUPORDER prints on the next order's PDF; a comment typed through the quotation preview's
// Attached Note prints on the page the test printer back end writes; a note typed through the illustration
// preview's Attached Note prints under the picture with its callouts, and one too long for the page is
// dropped with the program's box, once, and the page prints without it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/command_output.h"
#include "tests/support/illustration_job.h"
#include "tests/support/private_env.h"
#include "tests/support/xvfb.h"

namespace {

namespace fs = std::filesystem;

using testsupport::commandStatus;
using testsupport::contains;
using testsupport::shellQuoted;

class DialogsRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = testsupport::missingDisplayTools(); !missing.empty())
      GTEST_SKIP() << missing;
    fs::create_directories(dir_ / "printer");
  }

  // The order fixture with METADATA changed by `edit`.
  std::string job(const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string text = testsupport::readFile(testsupport::fixturePath("print/order_job.txt"));
    for (const auto& [from, to] : edits) text = std::regex_replace(text, std::regex(from), to);
    return text;
  }

  // Runs talvik on the job under Xvfb, waits for a window named `window`, runs the xdotool steps and
  // returns talvik's exit status.
  int run(const std::string& plain, const std::string& window, const std::string& steps) {
    const std::string bin = shellQuoted(testsupport::talvikProgram());
    testsupport::writeFile(dir_ / "plain.txt", plain);
    EXPECT_EQ(commandStatus(bin + " --encipher " + shellQuoted(dir_ / "plain.txt") + " " +
                            shellQuoted(dir_ / "job.txt")),
              0);
    fs::remove(dir_ / "status");
    const std::string driver = "cd " + shellQuoted(dir_.path()) + "\n" + bin + " -dp " +
                               shellQuoted(dir_ / "job.txt") +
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
    const std::string env = "env -u QT_QPA_PLATFORM PRINTING_TEST_BACKEND=" + shellQuoted(dir_ / "printer");
    EXPECT_EQ(commandStatus("timeout 150 " + env + " " + testsupport::ownDisplay() + " sh " +
                            shellQuoted(dir_ / "driver.sh")),
              0);
    return std::stoi(testsupport::readFile(dir_ / "status"));
  }

  std::string pdfText(const fs::path& pdf) {
    return testsupport::commandOutput("pdftotext -layout " + shellQuoted(pdf) + " -");
  }

  testsupport::TempDir dir_;
};

TEST_F(DialogsRoute, AHeaderTypedInSetupOrderPrintsOnTheNextOrder) {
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
  ASSERT_TRUE(fs::exists(prefs));

  const fs::path pdf = dir_ / "order.pdf";
  const std::string bin = shellQuoted(testsupport::talvikProgram());
  testsupport::writeFile(
      dir_ / "plain.txt",
      job({{"PRINTPREVIEW=0", "PRINTPREVIEW=0\nPRINTPREF=" + prefs + "\nPDFFILE=" + pdf.string()}}));
  ASSERT_EQ(commandStatus(bin + " --encipher " + shellQuoted(dir_ / "plain.txt") + " " +
                          shellQuoted(dir_ / "job.txt")),
            0);
  ASSERT_EQ(commandStatus("env -u DISPLAY QT_QPA_PLATFORM=offscreen " + bin + " -dp " +
                          shellQuoted(dir_ / "job.txt")),
            0);
  const std::string text = pdfText(pdf);
  EXPECT_TRUE(contains(text, "Harbour Motors Service Desk")) << text;
}

TEST_F(DialogsRoute, ACommentTypedThroughAttachedNotePrintsOnTheQuotation) {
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
  for (const auto& e : fs::directory_iterator(dir_ / "printer")) {
    if (e.path().extension() == ".pdf") printed.push_back(e.path());
  }
  ASSERT_EQ(printed.size(), 1u) << testsupport::readFile(dir_ / "talvik.err");
  const std::string text = pdfText(printed[0]);
  EXPECT_TRUE(contains(text, "Valid for thirty days")) << text;
}

// Watches for the box the illustration print shows when the note does not fit (titled with the program's
// name alone) as long as talvik runs: writes each box's window id to boxes.seen and answers it with Enter.
const char* const kNoteBoxWatcher =
    "( while kill -0 $pid 2>/dev/null; do\n"
    "  b=$(xdotool search --onlyvisible --name '^Veltrane Print$' 2>/dev/null | head -1)\n"
    "  if [ -n \"$b\" ]; then echo $b >> boxes.seen; xdotool key Return; sleep 1; fi\n"
    "  sleep 0.2\n"
    "done ) &\n";

TEST_F(DialogsRoute, ANoteTypedThroughAttachedNotePrintsOnTheIllustrationUnlessItIsTooLong) {
  struct Case {
    const char* name;
    std::string typing;  // xdotool steps in the note dialog
    bool tooLong;
  };
  const Case cases[] = {
      {"short note", "xdotool type --delay 20 'Fit the left bracket first'\n", false},
      // Far more lines than an A4 or Letter page holds under the header.
      {"note too long for the page",
       "xdotool type --delay 20 'Overlong note first line'\n"
       "xdotool key --delay 5 --repeat 120 Return\n"
       "xdotool type --delay 20 'Overlong note last line'\n",
       true},
  };
  const std::string bin = testsupport::talvikProgram();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"boxes.seen", "talvik.err"}) fs::remove(dir_ / f);
    for (const auto& e : fs::directory_iterator(dir_ / "printer")) fs::remove(e.path());
    // The preview deletes the picture once it has loaded it: each run gets its own.
    std::string error;
    ASSERT_TRUE(testsupport::writeEncipheredPicture(bin, dir_ / "picture.dat", 4000, 3000, &error)) << error;
    const std::string plain = testsupport::illustrationJob(
        dir_ / "picture.dat", {"PRINTPREVIEW=1", "PRINTPREF=" + (dir_ / "prefs.dat").string()});
    // Attached Note, the note, OK; the box (when the note does not fit) is answered by the watcher before
    // Print on the test printer. Print runs the report once more, so a note kept past the box would show
    // the box again.
    const std::string waitForBox =
        c.tooLong ? "for i in $(seq 1 100); do [ -s boxes.seen ] && break; sleep 0.2; done; sleep 1\n" : "";
    const int rc =
        run(plain, "Print Preview",
            std::string(kNoteBoxWatcher) +
                "xdotool mousemove $((X+670)) $((Y+555)) click 1\n"
                "nw=$(timeout 30 xdotool search --sync --onlyvisible --name 'Print/Fax Note' | head -1)\n"
                "sleep 0.5\n" +
                c.typing +
                "eval $(xdotool getwindowgeometry --shell --prefix N $nw)\n"
                "xdotool mousemove $((NX+472)) $((NY+298)) click 1; sleep 2\n" +
                waitForBox +
                "xdotool mousemove $((X+342)) $((Y+580)) click 1; sleep 3\n"
                "xdotool key --window $wid Escape\n");
    const std::string err = testsupport::readFile(dir_ / "talvik.err");
    EXPECT_EQ(rc, 0) << err;
    std::set<std::string> boxes;
    if (fs::exists(dir_ / "boxes.seen")) {
      std::istringstream seen(testsupport::readFile(dir_ / "boxes.seen"));
      for (std::string id; seen >> id;) boxes.insert(id);
    }
    EXPECT_EQ(boxes.size(), c.tooLong ? 1u : 0u) << err;

    std::vector<fs::path> printed;
    for (const auto& e : fs::directory_iterator(dir_ / "printer")) {
      if (e.path().extension() == ".pdf") printed.push_back(e.path());
    }
    ASSERT_EQ(printed.size(), 1u) << err;
    const std::string text = pdfText(printed[0]);
    for (const char* s : {"First callout", "Bottom callout", "Licensed data"})
      EXPECT_TRUE(contains(text, s)) << s << "\n" << text;
    if (c.tooLong) {
      EXPECT_FALSE(contains(text, "Overlong note")) << text;
      EXPECT_FALSE(contains(text, "Note:")) << text;
    } else {
      EXPECT_TRUE(std::regex_search(text, std::regex(R"(Note:\s+Fit the left bracket first)"))) << text;
    }
  }
}

}  // namespace
