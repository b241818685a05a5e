// bremsa as its callers meet it: a private session bus (dbus-run-session) starts it through an activation
// file in a private XDG_DATA_HOME; gdbus and python3-dbus call it; it authorises against a loopback service,
// hands the parts list to a fake browser, and leaves once idle.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "tests/support/fake_opener.h"
#include "tests/support/loopback_http.h"
#include "tests/support/private_env.h"
#include "tests/support/program_runner.h"

namespace {

using testsupport::FakeOpener;
using testsupport::HttpAnswer;
using testsupport::LoopbackHttpServer;

// A value distinctive enough that the log and the opener's arguments can be searched for it.
constexpr const char* kPassword = "Dbus-Pa55word";

// Drives the service the way callers do and prints one "key value" line per result for
// resultLines: gdbus calls with replies as text, then dbus-python calls, then a wait for the name
// to vanish. It then copies the second settings over the first, so the next activation reads them,
// makes a Locator call whose page nobody fetches, and checks that the service outlives its idle
// time until the page expires, repeating that round up to 3 times when the check came too late to
// count.
const char* const kCaller = R"PY(
import os, subprocess, sys, time
import dbus

NAME, PATH, IFACE = "com.quorvex.Bremsa", "/cD2DLink", "com.quorvex.Bremsa.cD2DLink"

def gdbus(method, *args):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", NAME, "--object-path", PATH,
                        "--method", IFACE + "." + method] + list(args), capture_output=True, text=True)
    return (r.stdout + r.stderr).strip()

print("gdbus-test", gdbus("IsSUCCEEDED"))
print("gdbus-version", gdbus("GetVersion"))
print("gdbus-path", gdbus("GetPath"))
print("gdbus-nopassword", gdbus("AuthUser", "", "dealer1", "", "EPC5", "5.2"))

bus = dbus.SessionBus()

class Link:
    """Calls sent to the name, not to the instance that holds it now: on a loaded machine a pause between
    two calls can outlast the idle time, and the next call then starts a fresh instance."""
    def __getattr__(self, method):
        def call(*args, signature):
            return bus.call_blocking(NAME, PATH, IFACE, method, signature, args)
        return call

link = Link()
password = os.environ["LINK_PASSWORD"]
print("py-auth", int(link.AuthUser("", "dealer1", password, "EPC5", "5.2", signature="sssss")))
print("py-locator", int(link.Locator("", "dealer1", password, dbus.Int16(5), "EPC5", "5.2",
                                     "A1\x01X2\x02Oil filter\x023", signature="sssnsss")))
print("py-locator-without-params", int(link.Locator("", "dealer1", password, dbus.Int16(5), "EPC5", "5.2",
                                                    signature="sssnss")))

def gone_within(seconds):
    end = time.monotonic() + seconds
    while bus.name_has_owner(NAME):
        if time.monotonic() > end:
            return 0
        time.sleep(0.05)
    return 1

print("left-when-idle", gone_within(60))

# Second start: an unfetched page keeps the service up past its idle time, until the page expires.
with open(os.environ["SECOND_CONF"]) as src, open(os.environ["CONF"], "w") as dst:
    dst.write(src.read())
# The page was posted before the answer, so it expires no later than page_wait after it: a check later
# than that (a held-up machine) says nothing, and the round is run again.
for attempt in range(3):
    pending = int(link.Locator("", "dealer1", password, dbus.Int16(3), "EPC5", "5.2", "B7",
                               signature="sssnsss"))
    answered = time.monotonic()
    time.sleep(2)  # twice the idle time
    running = int(bus.name_has_owner(NAME))
    fair = time.monotonic() - answered < float(os.environ["PAGE_WAIT"]) - 0.5
    left = gone_within(60)
    if fair or attempt == 2:
        break
print("py-locator-pending", pending)
print("running-with-pending-page", running if fair else "late")
print("left-after-page-expired", left)
)PY";

// Splits each line at its first space into key and value; lines without a space are dropped, and a
// repeated key keeps its last value, so "gdbus-test ('TEST SUCCEEDED',)" gives key "gdbus-test".
std::map<std::string, std::string> resultLines(const std::string& out) {
  std::map<std::string, std::string> r;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto sp = line.find(' ');
    if (sp != std::string::npos) r[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return r;
}

// Settings files get mode 0600 because the service ignores ones others can read; the second test
// relaxes a file to 0644 afterwards on purpose.
void writePrivate(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  testsupport::writeFile(p, text);
  ::chmod(p.c_str(), 0600);
}

TEST(BremsaOnTheSessionBus, ActivatedCalledByTwoClientsAndLeavesWhenIdle) {
  LoopbackHttpServer service;
  service.start();
  // Every request is answered with a granted response, so a refusal in these results comes from
  // the service under test itself.
  service.setDefaultAnswer(HttpAnswer::ok("<Lantix><Response Access=\"Granted\"/></Lantix>"));
  FakeOpener browser;

  testsupport::TempDir dir;
  const auto data = dir / "data";
  const auto config = dir / "config";
  // An activation file under XDG_DATA_HOME/dbus-1/services lets the private bus start the program
  // on the first call sent to its name.
  writePrivate(data / "dbus-1" / "services" / "com.quorvex.Bremsa.service",
               std::string("[D-BUS Service]\nName=com.quorvex.Bremsa\nExec=") + BREMSA_PROGRAM + "\n");
  // Settings both configs share: the loopback service over plain http, with a 60 second total
  // timeout.
  const std::string common = "host = " + service.hostPort() + "\nscheme = http\ntotal_timeout = 60\n";
  // The first start opens pages with the fake browser and leaves after 1.5 idle seconds.
  writePrivate(config / "bremsa" / "bremsa.conf",
               common + "opener = " + browser.path().string() + "\nidle_exit = 1.5\n");
  // For the second start /bin/true opens nothing, so the posted page waits up to 6 seconds, longer
  // than the 1 second idle time.
  writePrivate(dir / "second.conf", common + "opener = /bin/true\nidle_exit = 1\npage_wait = 6\n");
  testsupport::writeFile(dir / "caller.py", kCaller);

  testsupport::ProgramOptions options;
  // CONF and SECOND_CONF let the script swap settings between starts, and PAGE_WAIT must match the
  // page_wait in second.conf.
  options.environment = {{"XDG_DATA_HOME", data.string()},
                         {"XDG_CONFIG_HOME", config.string()},
                         {"CONF", (config / "bremsa" / "bremsa.conf").string()},
                         {"SECOND_CONF", (dir / "second.conf").string()},
                         {"PAGE_WAIT", "6"},
                         {"LINK_PASSWORD", kPassword}};
  // dbus-run-session starts a private session bus, runs the script on it and ends the bus when the
  // script exits.
  const auto run = testsupport::runProgram(
      {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", (dir / "caller.py").string()}, options);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  auto r = resultLines(run.out);

  EXPECT_EQ(r["gdbus-test"], "('TEST SUCCEEDED',)");
  EXPECT_EQ(r["gdbus-version"], "('10.14',)");
  EXPECT_EQ(r["gdbus-path"], "('" + std::filesystem::path(BREMSA_PROGRAM).parent_path().string() + "',)");
  // An empty password is answered with -300 without contacting the service, as the request count
  // below confirms.
  EXPECT_EQ(r["gdbus-nopassword"], "(int16 -300,)");
  EXPECT_EQ(r["py-auth"], "-1");
  EXPECT_EQ(r["py-locator"], "-1");
  // Locator without its parameter string is answered with -400.
  EXPECT_EQ(r["py-locator-without-params"], "-400");
  EXPECT_EQ(r["left-when-idle"], "1") << run.err;
  EXPECT_EQ(r["py-locator-pending"], "-1");
  // Still running 2 seconds after the answer, past its 1 second idle time, because its page was
  // still waiting to be fetched.
  EXPECT_EQ(r["running-with-pending-page"], "1");
  EXPECT_EQ(r["left-after-page-expired"], "1");

  // The service saw exactly one request across all the calls the script made.
  ASSERT_EQ(service.requests().size(), 1u) << "one authorisation; the empty password sent nothing";
  EXPECT_NE(service.requests()[0].body.find("Password='Dbus-Pa55word'"), std::string::npos);

  testsupport::OpenedLink opened;
  // waitForRun gives the fake browser's run, including the page it fetched: the form's action and
  // its hidden fields.
  ASSERT_TRUE(browser.waitForRun(&opened));
  EXPECT_EQ(opened.status, 200) << opened.fetchError;
  EXPECT_EQ(opened.form["action"], "http://" + service.hostPort() + "/Public/APIs/EPC/MarvoyListener.asp");
  // The fields that follow \x01 in the parameter string, split at \x02, become the part's Num,
  // Desc and QtyRqstd attributes.
  EXPECT_NE(opened.fields["strLantix_XML"].find("<PartRec Num='X2' Desc='Oil filter' QtyRqstd='3'/>"),
            std::string::npos);
  EXPECT_NE(opened.fields["strLantix_XML"].find("OEMID='99'"), std::string::npos);

  // The password reaches the service and the page, and nothing else: not the log, not the opener's arguments.
  EXPECT_EQ(run.err.find(kPassword), std::string::npos) << run.err;
  // at(0) throws if the opener got no argument, which fails the test instead of reading past the
  // end.
  EXPECT_EQ(opened.args.at(0).find(kPassword), std::string::npos);
  // This bus log line shows the program was started by activation and not found already running.
  EXPECT_NE(run.err.find("Activating service name='com.quorvex.Bremsa'"), std::string::npos) << run.err;
}

TEST(BremsaOnTheSessionBus, SettingsOthersCanReadAreIgnoredWithoutShowingThem) {
  LoopbackHttpServer service;
  service.start();
  // Any request would be granted, so an empty request list below shows nothing was sent.
  service.setDefaultAnswer(HttpAnswer::ok("Access=\"Granted\""));
  testsupport::TempDir dir;
  writePrivate(dir / "data" / "dbus-1" / "services" / "com.quorvex.Bremsa.service",
               std::string("[D-BUS Service]\nName=com.quorvex.Bremsa\nExec=") + BREMSA_PROGRAM + "\n");
  const auto conf = dir / "config" / "bremsa" / "bremsa.conf";
  writePrivate(conf,
               "host = " + service.hostPort() + "\nscheme = http\nreq_by = Hidden-Value\nidle_exit = 0.5\n");
  ::chmod(conf.c_str(), 0644);

  testsupport::ProgramOptions options;
  options.environment = {{"XDG_DATA_HOME", (dir / "data").string()},
                         {"XDG_CONFIG_HOME", (dir / "config").string()}};
  // A single gdbus call under its own private bus; the bus ends as soon as gdbus returns.
  const auto run =
      testsupport::runProgram({"/usr/bin/dbus-run-session", "--", "gdbus", "call", "--session", "--dest",
                               "com.quorvex.Bremsa", "--object-path", "/cD2DLink", "--method",
                               "com.quorvex.Bremsa.cD2DLink.AuthUser", "", "dealer1", "pw", "p", "v"},
                              options);
  EXPECT_EQ(run.out, "(int16 -500,)\n") << "without its settings the link has no host: nothing is sent";
  EXPECT_TRUE(service.requests().empty());
  EXPECT_NE(run.err.find("ignored: it must be a file of yours with mode 0600"), std::string::npos) << run.err;
  // Neither a value from the ignored file nor its host may show in the log.
  EXPECT_EQ(run.err.find("Hidden-Value"), std::string::npos);
  EXPECT_EQ(run.err.find(service.hostPort()), std::string::npos);
  // Its idle period is the default minute, but the session's end ends it at once.
  EXPECT_NE(run.err.find("the session bus is gone, leaving"), std::string::npos) << run.err;
}

// Two separate bus connections act as two callers, each with its own link, and gdbus is a third.
// Closing caller a's connection, then sleeping a second, gives the service time to see a leave and
// log it before b is asked again.
const char* const kParloCallers = R"PY(
import os, subprocess, time
import dbus, dbus.bus

NAME, PATH, IFACE = "com.quorvex.Bremsa", "/cParlo", "com.quorvex.Bremsa.cParlo"
SERVER = "https://parlo.example.test/Search.aspx"

def gdbus(method, *args):
    r = subprocess.run(["gdbus", "call", "--session", "--dest", NAME, "--object-path", PATH,
                        "--method", IFACE + "." + method] + list(args), capture_output=True, text=True)
    return (r.stdout + r.stderr).strip()

def caller():
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    return bus, dbus.Interface(bus.get_object(NAME, PATH), IFACE)

a_bus, a = caller()
b_bus, b = caller()
print("a-locator", int(a.ParloLocator(SERVER, "alpha", os.environ["PW_A"], "A1, A2")))
print("b-locator", int(b.ParloLocator(SERVER, "beta", os.environ["PW_B"], "B1")))
print("a-url", a.GetParloURL())
print("b-url", b.GetParloURL())
print("b-open", int(b.OpenParloURL()))
print("gdbus-url", gdbus("GetParloURL"))
print("gdbus-open", gdbus("OpenParloURL"))
print("gdbus-version", gdbus("GetVersion"))
a_bus.close()
time.sleep(1)
print("b-url-after", b.GetParloURL())
print("b-notsent", "[" + b.GetPartsNotSent() + "]")
print("b-error", "[" + b.GetErrorDesc() + "]")
)PY";

TEST(BremsaOnTheSessionBus, ParloLinkBelongsToItsCallerAndLeavesWithIt) {
  FakeOpener browser;
  testsupport::TempDir dir;
  const auto data = dir / "data";
  const auto config = dir / "config";
  writePrivate(data / "dbus-1" / "services" / "com.quorvex.Bremsa.service",
               std::string("[D-BUS Service]\nName=com.quorvex.Bremsa\nExec=") + BREMSA_PROGRAM + "\n");
  // The links live in one instance: it must not leave when idle between two calls of a held-up caller. The
  // session's end ends it.
  writePrivate(config / "bremsa" / "bremsa.conf",
               "opener = " + browser.path().string() + "\nidle_exit = 600\n");
  testsupport::writeFile(dir / "callers.py", kParloCallers);

  testsupport::ProgramOptions options;
  options.environment = {{"XDG_DATA_HOME", data.string()},
                         {"XDG_CONFIG_HOME", config.string()},
                         {"PW_A", "Alpha-Secret-1"},
                         {"PW_B", "Beta-Secret-2"}};
  const auto run = testsupport::runProgram(
      {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", (dir / "callers.py").string()}, options);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  auto r = resultLines(run.out);

  const std::string server = "https://parlo.example.test/Search.aspx";
  EXPECT_EQ(r["a-locator"], "-1");
  EXPECT_EQ(r["b-locator"], "-1");
  // Each link carries the caller's user as N, its password encoded as P (left unchecked), A=search
  // and the parts as S with the space after each comma removed, so "A1, A2" becomes "A1,A2".
  EXPECT_TRUE(r["a-url"].starts_with(server + "?N=alpha&P=")) << r["a-url"];
  EXPECT_TRUE(r["a-url"].ends_with("&A=search&S=A1,A2")) << r["a-url"];
  EXPECT_TRUE(r["b-url"].starts_with(server + "?N=beta&P=")) << r["b-url"];
  EXPECT_TRUE(r["b-url"].ends_with("&A=search&S=B1")) << r["b-url"];
  // 42 is what a successful open returns in these tests.
  EXPECT_EQ(r["b-open"], "42");
  EXPECT_EQ(r["gdbus-url"], "('',)") << "a third caller sees no one else's link";
  EXPECT_EQ(r["gdbus-open"], "(31,)") << "its empty link is refused";
  EXPECT_EQ(r["gdbus-version"], "('10.14',)");
  EXPECT_EQ(r["b-url-after"], r["b-url"]) << "the other caller keeps its link";
  EXPECT_EQ(r["b-notsent"], "[]");
  EXPECT_EQ(r["b-error"], "[]");
  // The count in this line shows b's link was kept when a's was dropped.
  EXPECT_NE(run.err.find("a Parlo caller left the bus; its link is dropped (1 callers remain)"),
            std::string::npos)
      << run.err;

  testsupport::OpenedLink opened;
  ASSERT_TRUE(browser.waitForRun(&opened));
  // The opener sees a one-shot local page, which sends it on to the link; the link itself (and the
  // password encrypted in it) is on no command line.
  ASSERT_EQ(opened.args.size(), 1u);
  EXPECT_TRUE(opened.args[0].starts_with("http://127.0.0.1:")) << opened.args[0];
  // The opener gets only a loopback URL with no P= in it; fetching it answers 303 with b's link as
  // the location.
  EXPECT_EQ(opened.args[0].find("P="), std::string::npos) << opened.args[0];
  EXPECT_EQ(opened.status, 303) << opened.fetchError;
  EXPECT_EQ(opened.headers["location"], r["b-url"]);
  // Only b's open ran the opener; the gdbus open was refused before it.
  EXPECT_EQ(browser.runs(), 1);
  // Neither caller's password appears in either output stream.
  for (const char* secret : {"Alpha-Secret-1", "Beta-Secret-2"}) {
    EXPECT_EQ(run.err.find(secret), std::string::npos);
    EXPECT_EQ(run.out.find(secret), std::string::npos);
  }
}

// 200 OpenParloURL calls whose pages the opener fetches at once, then 200 whose pages nobody fetches, with
// bremsa held to 64 descriptors. Prints one result line each; the counts come from /proc/<pid>.
const char* const kManyOpens = R"PY(
import os, time
import dbus

NAME, PATH, IFACE = "com.quorvex.Bremsa", "/cParlo", "com.quorvex.Bremsa.cParlo"
FLAG, PAGE_WAIT = os.environ["FETCH_FLAG"], float(os.environ["PAGE_WAIT"])

bus = dbus.SessionBus()
parlo = dbus.Interface(bus.get_object(NAME, PATH), IFACE)
print("locator", int(parlo.ParloLocator("https://parlo.example.test/Search.aspx", "dealer", "pw", "P1")))
daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")
pid = int(daemon.GetConnectionUnixProcessID(NAME))
limit = [l for l in open("/proc/%d/limits" % pid) if l.startswith("Max open files")][0].split()
print("fd-limit", limit[3])

def counts():
    return len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))

def settle(to):
    deadline = time.monotonic() + 5
    while counts() != to and time.monotonic() < deadline:
        time.sleep(0.02)
    return counts()

base = counts()
print("base", *base)

open(FLAG, "w").close()
results, peak = [], base
for i in range(200):
    results.append(int(parlo.OpenParloURL()))
    peak = tuple(max(a, b) for a, b in zip(peak, counts()))
print("fetched-results", sorted(set(results)), results.count(42))
print("fetched-peak", *peak)
print("fetched-after", *settle(base))

os.unlink(FLAG)
start = time.monotonic()
results = [int(parlo.OpenParloURL()) for i in range(200)]
pending = counts()
# Pages younger than a second are never given up for a new call of the same caller.
print("unfetched-in-time", int(time.monotonic() - start < min(1.0, PAGE_WAIT)))
print("unfetched-results", results.count(42), results.count(31), int(results[:16] == [42] * 16))
print("unfetched-pending", *pending)
time.sleep(PAGE_WAIT + 0.5)
print("unfetched-after", *settle(base))
open(FLAG, "w").close()
print("recovered", int(parlo.OpenParloURL()))
print("recovered-after", *settle(base))
)PY";

// The opener as a browser acts: it fetches the page it is given (when the flag file is there) and notes the
// answer's status line; bash's /dev/tcp keeps it quick.
const char* const kFetchingOpener = R"SH(#!/bin/bash
[ -e "$0.fetch" ] || exit 0
rest=${1#http://}
hostport=${rest%%/*}
exec 3<>"/dev/tcp/${hostport%:*}/${hostport#*:}" || exit 1
printf 'GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "${rest#*/}" "$hostport" >&3
IFS= read -r status <&3
echo "${status%$'\r'}" >> "$0.log"
)SH";

TEST(BremsaOnTheSessionBus, EveryOpenLetsGoOfItsPageAndWaitingPagesAreBounded) {
  testsupport::TempDir dir;
  const auto data = dir / "data";
  const auto config = dir / "config";
  // Started by the bus as ever, held to 64 descriptors.
  testsupport::writeFile(dir / "bremsa-64",
                         std::string("#!/bin/sh\nulimit -n 64 || exit 1\nexec ") + BREMSA_PROGRAM + "\n");
  ::chmod((dir / "bremsa-64").c_str(), 0700);
  writePrivate(data / "dbus-1" / "services" / "com.quorvex.Bremsa.service",
               "[D-BUS Service]\nName=com.quorvex.Bremsa\nExec=" + (dir / "bremsa-64").string() + "\n");
  testsupport::writeFile(dir / "opener", kFetchingOpener);
  ::chmod((dir / "opener").c_str(), 0700);
  // A page waits at most 3 seconds; the script sleeps that plus half a second before checking that
  // pending pages are gone.
  const std::string pageWait = "3";
  writePrivate(config / "bremsa" / "bremsa.conf",
               "opener = " + (dir / "opener").string() + "\nidle_exit = 30\npage_wait = " + pageWait + "\n");
  testsupport::writeFile(dir / "opens.py", kManyOpens);

  testsupport::ProgramOptions options;
  // The opener checks for "$0.fetch", which is dir/opener.fetch, so the script can turn fetching
  // on and off by creating and deleting FETCH_FLAG.
  options.environment = {{"XDG_DATA_HOME", data.string()},
                         {"XDG_CONFIG_HOME", config.string()},
                         {"FETCH_FLAG", (dir / "opener.fetch").string()},
                         {"PAGE_WAIT", pageWait}};
  const auto run = testsupport::runProgram(
      {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", (dir / "opens.py").string()}, options);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  auto r = resultLines(run.out);

  EXPECT_EQ(r["locator"], "-1");
  EXPECT_EQ(r["fd-limit"], "64");
  const std::string base = r["base"];
  ASSERT_FALSE(base.empty()) << run.out;
  int baseFds = 0, baseThreads = 0, peakFds = 0, peakThreads = 0;
  // base and the peak are each printed as "descriptors threads".
  ASSERT_EQ(std::sscanf(base.c_str(), "%d %d", &baseFds, &baseThreads), 2);
  ASSERT_EQ(std::sscanf(r["fetched-peak"].c_str(), "%d %d", &peakFds, &peakThreads), 2);

  // Fetched at once: every call succeeds and leaves nothing behind; at no time is more than a call's worth
  // open.
  EXPECT_EQ(r["fetched-results"], "[42] 200");
  // At every sample no more than 4 extra descriptors and 2 extra threads are open, so each open
  // lets go of its page before the next.
  EXPECT_LE(peakFds, baseFds + 4) << r["fetched-peak"];
  EXPECT_LE(peakThreads, baseThreads + 2) << r["fetched-peak"];
  EXPECT_EQ(r["fetched-after"], base);
  std::istringstream fetches(testsupport::readFile(dir / "opener.log"));
  int redirects = 0;
  for (std::string line; std::getline(fetches, line);) redirects += line == "HTTP/1.1 303 See Other";
  // 201 redirects: the 200 fetched opens plus the recovered one; in the unfetched phase the opener
  // exits before fetching and logs nothing.
  EXPECT_EQ(redirects, 201);

  // Never fetched: 16 pages wait, the other calls are refused with the failure code and a log line that
  // names the bound; once the pages expire, their descriptors and threads are gone and calls succeed again.
  // (Exact while the 200 calls took less than a second, the age below which a waiting page is never given
  // up for a new call; on a slower machine later calls give up the oldest page and succeed, and the first 16
  // always do.)
  int opened = 0, refused = 0, firstOpened = 0;
  ASSERT_EQ(std::sscanf(r["unfetched-results"].c_str(), "%d %d %d", &opened, &refused, &firstOpened), 3);
  if (r["unfetched-in-time"] == "1") {
    EXPECT_EQ(r["unfetched-results"], "16 184 1");
    // 16 waiting pages hold 32 extra descriptors and 16 extra threads, 2 descriptors and 1 thread
    // per page.
    EXPECT_EQ(r["unfetched-pending"], std::to_string(baseFds + 32) + " " + std::to_string(baseThreads + 16));
  } else {
    EXPECT_EQ(opened + refused, 200) << r["unfetched-results"];
    EXPECT_GE(opened, 16) << r["unfetched-results"];
    EXPECT_EQ(firstOpened, 1) << r["unfetched-results"];
  }
  // The bound is logged only when some call was refused, which on a slow machine may not happen.
  if (refused > 0) {
    EXPECT_NE(
        run.err.find("the Parlo link was not opened: 16 pages are waiting to be fetched already, the most "
                     "that may wait at once"),
        std::string::npos)
        << run.err;
  }
  // Staying at 16 waiting pages keeps the process within its 64 descriptors.
  EXPECT_EQ(run.err.find("Too many open files"), std::string::npos) << run.err;
  EXPECT_EQ(r["unfetched-after"], base);
  // Once the pages have expired, an open succeeds again and leaves the counts at base.
  EXPECT_EQ(r["recovered"], "42");
  EXPECT_EQ(r["recovered-after"], base);
}

// Rounds in which a call reaches bremsa just as its idle period ends: the bus starts it, it is stopped past
// its idle period (while it still holds the name), a call to the bus name is routed to it (the round trip
// after it proves the bus has handed it over) and it goes on. Whether it leaves now or later, the call it was
// handed is answered, and the caller's next call finds the link that call made.
const char* const kCallAtIdle = R"PY(
import os, signal, time
import dbus, dbus.mainloop.glib
from gi.repository import GLib

NAME, PATH, IFACE = "com.quorvex.Bremsa", "/cParlo", "com.quorvex.Bremsa.cParlo"
SERVER = "https://parlo.example.test/Search.aspx"
IDLE = float(os.environ["IDLE"])

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
daemon = dbus.Interface(bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus"), "org.freedesktop.DBus")

def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True

def owner_pid():
    try:
        return int(daemon.GetConnectionUnixProcessID(NAME))
    except dbus.DBusException:
        return None

def wait_gone(pid):
    deadline = time.monotonic() + 30
    while not gone(pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    return gone(pid)

outcomes = []
for i in range(int(os.environ["ROUNDS"])):
    while True:
        # Started (again if it left before it was stopped) and stopped while it still holds the name.
        bus.call_blocking(NAME, PATH, IFACE, "GetVersion", "", ())
        pid = owner_pid()
        if pid is None:
            continue
        os.kill(pid, signal.SIGSTOP)
        if owner_pid() == pid:
            break
        os.kill(pid, signal.SIGCONT)
        wait_gone(pid)
    time.sleep(IDLE + 0.3)
    loop, result = GLib.MainLoop(), []
    def answered(status):
        result.append("answered" + str(int(status))); loop.quit()
    def failed(e):
        result.append(e.get_dbus_name()); loop.quit()
    part = "P%d" % i
    bus.call_async(NAME, PATH, IFACE, "ParloLocator", "ssss", (SERVER, "dealer", "pw", part), answered, failed,
                   timeout=60)
    bus.name_has_owner(NAME)
    os.kill(pid, signal.SIGCONT)
    loop.run()
    outcomes.append(result[0])
    url = str(bus.call_blocking(NAME, PATH, IFACE, "GetParloURL", "", ()))
    outcomes.append("link" if url.startswith(SERVER) and url.endswith("&S=" + part) else "no-link[%s]" % url)
    outcomes.append("left" if wait_gone(pid) else "still-running")
print("outcomes", " ".join(outcomes))
)PY";

TEST(BremsaOnTheSessionBus, ACallHandedOverAsTheIdlePeriodEndsIsAnsweredAndItsLinkKept) {
  testsupport::TempDir dir;
  writePrivate(dir / "data" / "dbus-1" / "services" / "com.quorvex.Bremsa.service",
               std::string("[D-BUS Service]\nName=com.quorvex.Bremsa\nExec=") + BREMSA_PROGRAM + "\n");
  // An idle period the caller's next call comes well within, on a loaded machine too.
  writePrivate(dir / "config" / "bremsa" / "bremsa.conf", "idle_exit = 1\n");
  testsupport::writeFile(dir / "call_at_idle.py", kCallAtIdle);
  // Each round takes more than a second of idle wait, so a few rounds are enough.
  constexpr int kRounds = 6;

  testsupport::ProgramOptions options;
  options.environment = {{"XDG_DATA_HOME", (dir / "data").string()},
                         {"XDG_CONFIG_HOME", (dir / "config").string()},
                         {"IDLE", "1"},
                         {"ROUNDS", std::to_string(kRounds)}};
  const auto run = testsupport::runProgram(
      {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", (dir / "call_at_idle.py").string()}, options);
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  std::string expected;
  // One "answered-1 link left" per round, joined by single spaces; the status -1 prints as
  // "answered-1".
  for (int i = 0; i < kRounds; ++i) expected += std::string(i ? " " : "") + "answered-1 link left";
  EXPECT_EQ(resultLines(run.out)["outcomes"], expected) << run.err;
}

TEST(BremsaOnTheSessionBus, HelpNamesTheInterfaceAndTakesNoCredentials) {
  const auto help = testsupport::runProgram({BREMSA_PROGRAM, "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // The help text must name the bus name, both object paths, the call signatures and a gdbus
  // example.
  for (const char* text : {"com.quorvex.Bremsa", "/cD2DLink", "(sssss -> n)", "(sssnsss -> n)", "gdbus call",
                           "/cParlo", "(ssss -> n)"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  // An unknown option gives exit status 2, and its value must not be written back out.
  const auto other = testsupport::runProgram({BREMSA_PROGRAM, "--password", "s3cr3t-value"});
  EXPECT_EQ(other.exitStatus, 2);
  EXPECT_EQ(other.err.find("s3cr3t"), std::string::npos) << "an unknown argument is not echoed";
}

}  // namespace
