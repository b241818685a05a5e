#pragma once

// Runs talvik -dp on a plain print file (enciphered first) without a display, the test printer back end
// taking every print as a PDF, and reads the PDFs back with poppler: the end-to-end suites of the reports.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/command_output.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_locale.h"

namespace talvik::testing {

class TalvikJob : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir / "printer"); }

  static std::string fixture(const char* name) {
    return testsupport::readFile(testsupport::fixturePath(std::string("print/") + name));
  }

  testsupport::ProgramRun run(const std::string& job,
                              const std::vector<std::pair<std::string, std::string>>& env = {}) {
    testsupport::writeFile(dir / "plain.txt", job);
    const std::string bin = testsupport::talvikProgram();
    testsupport::ProgramRun e =
        testsupport::runProgram({bin, "--encipher", dir / "plain.txt", dir / "job.txt"});
    EXPECT_EQ(e.exitStatus, 0) << e.err;
    testsupport::ProgramOptions o;
    o.environment = {
        {"PRINTING_TEST_BACKEND", (dir / "printer").string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    // Amounts print grouped, as the expected texts write them, unless the test names its own locale.
    std::string why;
    const std::filesystem::path english = testsupport::englishLocaleFolder(&why);
    EXPECT_FALSE(english.empty()) << why;
    o.environment.insert(o.environment.end(), {{"LOCPATH", english.string()}, {"LC_ALL", "en_US.UTF-8"}});
    o.environment.insert(o.environment.end(), env.begin(), env.end());
    return testsupport::runProgram({bin, "-dp", dir / "job.txt"}, o);
  }

  // The PDFs the test printer received.
  std::vector<std::filesystem::path> printed() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir / "printer")) {
      if (e.path().extension() == ".pdf") out.push_back(e.path());
    }
    return out;
  }

  // Runs a silent-print job; expects exit 0 and exactly one PDF, and returns its text.
  std::string printOne(const std::string& job) {
    testsupport::ProgramRun r = run(job);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::vector<std::filesystem::path> pdfs = printed();
    EXPECT_EQ(pdfs.size(), 1u);
    if (pdfs.empty()) return {};
    return pdfText(pdfs.front());
  }

  static std::string pdfText(const std::filesystem::path& pdf) {
    return testsupport::commandOutput("pdftotext -layout " + testsupport::shellQuoted(pdf.string()) + " -");
  }

  testsupport::TempDir dir;
};

inline bool has(const std::string& t, const std::string& s) {
  return t.find(s) != std::string::npos;
}

using testsupport::occurrences;

// Pages of pdftotext output.
inline std::vector<std::string> pdfPages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0, ff;
  while ((ff = text.find('\f', start)) != std::string::npos) {
    out.push_back(text.substr(start, ff - start));
    start = ff + 1;
  }
  return out;
}

}  // namespace talvik::testing
