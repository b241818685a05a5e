/*
 * Runs a private cupsd in the foreground from configuration written into a fresh temporary folder,
 * and reads back the jobs it took over IPP. start writes a description file for each queue that
 * has a paper, then printers.conf, cups-files.conf and cupsd.conf. It then forks the scheduler and
 * waits until its loopback port answers; stop ends it by SIGTERM, then SIGKILL. State holds the
 * queues, the folder, the process id (-1 when none runs) and the port, so server and jobs use the
 * port the last start chose. The folder stays readable after stop until the next start replaces
 * it.
 */
#include "tests/support/cups_scheduler.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/loopback_port.h"
#include "tests/support/private_env.h"
#include "tests/support/wait_until.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScheduler = "/usr/sbin/cupsd";

// Empty when the file is missing, so a log or spool file not yet written reads as nothing.
std::string readIfThere(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return {};
  return readFile(p);
}

// A printer description whose default sheet is `paper`: the sheets it lists, each with a border of a quarter
// inch, and PDF taken as it comes (the scheduler has no filters to run).
std::string printerDescription(const std::string& paper) {
  struct Sheet {
    const char *key, *name, *points;
  };
  const Sheet sheets[] = {
      {"A4", "A4", "595 842"}, {"Letter", "US Letter", "612 792"}, {"Card", "Card 123x187mm", "349 530"}};
  std::string ppd =
      "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
      "*LanguageEncoding: ISOLatin1\n*PCFileName: \"TEST.PPD\"\n*Manufacturer: \"Test\"\n"
      "*Product: \"(Test)\"\n*ModelName: \"Test Printer\"\n*ShortNickName: \"Test Printer\"\n"
      "*NickName: \"Test Printer\"\n*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n"
      "*ColorDevice: False\n*DefaultColorSpace: Gray\n*FileSystem: False\n*Throughput: \"1\"\n"
      "*LandscapeOrientation: Plus90\n*TTRasterizer: Type42\n"
      "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 -\"\n";
  // PageSize and PageRegion list the same sheets with the same default, so either option picks one
  // of them.
  for (const char* option : {"PageSize", "PageRegion"}) {
    ppd += std::string("*OpenUI *") + option + ": PickOne\n*OrderDependency: 10 AnySetup *" + option +
           "\n*Default" + option + ": " + paper + "\n";
    for (const Sheet& s : sheets)
      ppd += std::string("*") + option + " " + s.key + "/" + s.name + ": \"<</PageSize[" + s.points +
             "]>>setpagedevice\"\n";
    ppd += std::string("*CloseUI: *") + option + "\n";
  }
  ppd += "*DefaultImageableArea: " + paper + "\n*DefaultPaperDimension: " + paper + "\n";
  for (const Sheet& s : sheets) {
    // atoi stops at the space for the width, and the height starts just after it. Eighteen points
    // is a quarter inch, so A4's 595 x 842 gets the imageable area 18 18 577 824.
    const int w = std::atoi(s.points), h = std::atoi(std::strchr(s.points, ' ') + 1);
    ppd += std::string("*ImageableArea ") + s.key + "/" + s.name + ": \"18 18 " + std::to_string(w - 18) +
           " " + std::to_string(h - 18) + "\"\n";
    ppd += std::string("*PaperDimension ") + s.key + "/" + s.name + ": \"" + s.points + "\"\n";
  }
  return ppd;
}

}  // namespace

struct CupsScheduler::State {
  std::vector<Queue> queues;
  std::unique_ptr<TempDir> dir;
  pid_t pid = -1;
  uint16_t port = 0;
};

CupsScheduler::CupsScheduler(std::vector<Queue> queues) : state_(std::make_unique<State>()) {
  state_->queues = std::move(queues);
}

CupsScheduler::~CupsScheduler() {
  stop();
}

void CupsScheduler::start() {
  State& s = *state_;
  // When a scheduler is already running, a second start does nothing.
  if (s.pid > 0) return;
  if (::access(kScheduler, X_OK) != 0)
    throw std::runtime_error(std::string("no print scheduler at ") + kScheduler + " (Debian's cups-daemon)");
  // Each start gets a fresh folder, so no spool file or log of an earlier run is seen.
  s.dir = std::make_unique<TempDir>();
  const fs::path& d = s.dir->path();
  for (const char* sub : {"conf", "conf/ppd", "spool", "cache", "state", "log", "tmp"})
    fs::create_directories(d / sub);
  // No jobs are ever sent on anywhere: queues with a file device that discards, stopped, so that every
  // job taken stays pending with its attributes and its document in the spool (a job done would be put
  // away, its attributes read back from disk, at a time of the scheduler's choosing); an open policy on the
  // loopback address only.
  std::string printers;
  for (std::size_t i = 0; i < s.queues.size(); ++i) {
    const Queue& q = s.queues[i];
    if (!q.paper.empty()) writeFile(d / "conf" / "ppd" / (q.name + ".ppd"), printerDescription(q.paper));
    const char* tag = i == 0 ? "DefaultPrinter" : "Printer";
    printers += std::string("<") + tag + " " + q.name + ">\nInfo " + q.name +
                "\nDeviceURI file:///dev/null\n" + "State Stopped\nAccepting " +
                (q.accepting ? "Yes" : "No") + "\nShared No\n" +
                (q.refusal.empty() ? "" : "StateMessage " + q.refusal + "\n") + "</" + tag + ">\n";
  }
  writeFile(d / "conf" / "printers.conf", printers);
  writeFile(d / "conf" / "cups-files.conf",
            "ServerRoot " + (d / "conf").string() + "\nRequestRoot " + (d / "spool").string() +
                "\nCacheDir " + (d / "cache").string() + "\nStateDir " + (d / "state").string() +
                "\nTempDir " + (d / "tmp").string() + "\nErrorLog " + (d / "log" / "error_log").string() +
                "\nAccessLog " + (d / "log" / "access_log").string() + "\nPageLog " +
                (d / "log" / "page_log").string() + "\nPrintcap " + (d / "state" / "printcap").string() +
                "\nFileDevice Yes\n");
  constexpr int kAttempts = 3;  // the free port may be taken before the scheduler binds it
  // Only a scheduler that ended by itself, as when its port was already taken, is tried again with
  // a new port; one that did not answer in time fails at once.
  for (int attempt = 1;; ++attempt) {
    s.port = freeLoopbackPort();
    writeFile(d / "conf" / "cupsd.conf",
              "Listen 127.0.0.1:" + std::to_string(s.port) +
                  "\nLogLevel info\nBrowsing No\nWebInterface No\nPreserveJobFiles Yes\n"
                  "PreserveJobHistory Yes\nMaxJobs 0\nDefaultPolicy open\n"
                  "<Policy open>\nJobPrivateValues none\n<Limit All>\nOrder deny,allow\n</Limit>\n</Policy>\n"
                  "<Location />\nOrder allow,deny\nAllow 127.0.0.1\n</Location>\n");
    const std::string conf = (d / "conf" / "cupsd.conf").string();
    const std::string files = (d / "conf" / "cups-files.conf").string();
    const std::string out = (d / "log" / "stdout").string();
    const char* argv[] = {kScheduler, "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    // O_CLOEXEC keeps this descriptor out of the scheduler except as the stdout and stderr it is
    // dup2'd onto, since dup2 clears that flag on the copies.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    s.pid = ::fork();
    if (s.pid == 0) {
      // A test program that dies without stopping its scheduler takes the scheduler with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(outFd, 1);
      ::dup2(outFd, 2);
      // Standard input is /dev/null. The 127 below marks an execv that failed, which the parent
      // sees as a scheduler that ended at start.
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::execv(kScheduler, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (outFd >= 0) ::close(outFd);
    if (s.pid < 0) throw std::runtime_error("fork failed");
    bool ended = false;
    // Reaping an early exit here lets the wait notice a scheduler that died, instead of waiting
    // the whole time for a port that will never answer.
    const bool answers = waitUntil([&] {
      int status = 0;
      if (::waitpid(s.pid, &status, WNOHANG) == s.pid) ended = true;
      return ended || acceptsOnLoopback(s.port);
    });
    if (answers && !ended) return;
    // An ended child is already reaped, so stop must not signal or wait for that pid.
    if (ended) s.pid = -1;
    stop();
    if (!ended || attempt == kAttempts)
      throw std::runtime_error(std::string("the print scheduler ") +
                               (ended ? "ended at start" : "did not answer") + ": " + log());
  }
}

void CupsScheduler::stop() {
  State& s = *state_;
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  int status = 0;
  // After SIGTERM, a clean stop gets thirty seconds; then comes SIGKILL and a blocking wait, so no
  // child is left unreaped.
  if (!waitUntil([&] { return ::waitpid(s.pid, &status, WNOHANG) == s.pid; }, std::chrono::seconds(30))) {
    ::kill(s.pid, SIGKILL);
    ::waitpid(s.pid, &status, 0);
  }
  s.pid = -1;
}

std::string CupsScheduler::server() const {
  return "127.0.0.1:" + std::to_string(state_->port);
}

std::vector<CupsScheduler::Job> CupsScheduler::jobs() const {
  const State& s = *state_;
  http_t* http =
      httpConnect2("127.0.0.1", s.port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
  if (!http) throw std::runtime_error("cannot reach the print scheduler at " + server());
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  // The root URI with which-jobs all asks for the jobs of every queue, completed ones included,
  // with all their attributes.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  ipp_t* response = cupsDoRequest(http, request, "/");
  // The error text is taken before httpClose.
  const std::string why = cupsLastErrorString();
  httpClose(http);
  // Status codes up to successful-ok-conflicting-attributes still count as success.
  if (!response || ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
    ippDelete(response);
    throw std::runtime_error("the print scheduler gives no jobs: " + why);
  }
  std::vector<Job> out;
  Job job;
  const auto flush = [&] {
    // The first group holds operation attributes and no job-id, so it is dropped here, as is any
    // group without a positive id.
    if (job.id <= 0) return;
    char name[32];
    // The spool keeps a job's first document under d, five digits of the id, then -001, so job 7
    // is read from d00007-001.
    std::snprintf(name, sizeof name, "d%05d-001", job.id);
    job.document = readIfThere(s.dir->path() / "spool" / name);
    out.push_back(job);
  };
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    if (!ippGetName(a)) {  // a group separator: the next job begins
      flush();
      job = Job{};
      continue;
    }
    const std::string name = ippGetName(a);
    char text[1024];
    // Every attribute is also kept as text, cut to fit the 1024-byte buffer.
    ippAttributeString(a, text, sizeof text);
    job.attributes[name] = text;
    if (name == "job-id")
      job.id = ippGetInteger(a, 0);
    else if (name == "job-name")
      job.title = ippGetString(a, 0, nullptr);
    else if (name == "media")
      job.media = ippGetString(a, 0, nullptr);
    else if (name == "copies")
      job.copies = ippGetInteger(a, 0);
    else if (name == "orientation-requested")
      job.orientation = ippGetInteger(a, 0);
    else if (name == "job-printer-uri") {
      const std::string uri = ippGetString(a, 0, nullptr);
      job.queue = uri.substr(uri.find_last_of('/') + 1);
    }
  }
  // The last job has no separator after it, so it is flushed here.
  flush();
  ippDelete(response);
  // Jobs are sorted by id so callers see them in the order they were taken.
  std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.id < b.id; });
  return out;
}

std::string CupsScheduler::log() const {
  // Empty before any start, when there is no folder yet.
  if (!state_->dir) return {};
  const fs::path& d = state_->dir->path();
  return readIfThere(d / "log" / "stdout") + readIfThere(d / "log" / "error_log");
}

}  // namespace testsupport
