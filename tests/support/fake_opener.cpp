/*
 * Writes a Python script into a fresh temporary folder and reads back what each run of it left
 * there. Each run claims a number n by creating claim-n exclusively, so runs at the same time
 * never share a number. It fills work-n with its arguments, its environment and, in fetch mode,
 * the page and what the HTML parser found in it, then renames work-n to run-n, so a run-n folder
 * is complete once it exists. waitForRun reads the runs in claim order through taken_, and the
 * destructor removes the folder with all the runs wrote.
 */
#include "tests/support/fake_opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/text/text.h"
#include "tests/support/private_env.h"

namespace testsupport {

namespace {

// Each run writes run-<n>/ (n from an O_EXCL counter file) and renames it into place when complete.
const char* const kScript = R"PY(#!/usr/bin/python3
import base64, hashlib, html.parser, os, sys, urllib.error, urllib.request
out, mode = sys.argv[0].rsplit("/", 1)[0], "@MODE@"
n = 0
while True:
    try:
        os.close(os.open(os.path.join(out, "claim-%d" % n), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        break
    except FileExistsError:
        n += 1
work = os.path.join(out, "work-%d" % n)
os.mkdir(work)
def put(name, data):
    with open(os.path.join(work, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
put("args", "\n".join(sys.argv[1:]))
put("environ", "\n".join("%s=%s" % kv for kv in sorted(os.environ.items())))
class Keep(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None  # a redirect is recorded as the answer, not followed
def record(status, r, body):
    put("status", str(status))
    put("headers", "\n".join("%s: %s" % (k.lower(), v) for k, v in r.headers.items()))
    put("body", body)
class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.form, self.fields, self.script, self.in_script = None, [], None, False
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form" and self.form is None:
            self.form = a
        elif tag == "input" and a.get("type") == "hidden":
            self.fields.append((a.get("name", ""), a.get("value", "")))
        elif tag == "script" and self.script is None:
            self.in_script, self.script = True, ""
    def handle_endtag(self, tag):
        if tag == "script":
            self.in_script = False
    def handle_data(self, data):
        if self.in_script:
            self.script += data
if mode == "fetch":
    try:
        try:
            # The page must come: the bound only ends a hang on a machine that holds its server back.
            with urllib.request.build_opener(Keep).open(sys.argv[1], timeout=120) as r:
                body = r.read()
                record(r.status, r, body)
                charset = r.headers.get_content_charset() or "utf-8"
        except urllib.error.HTTPError as e:
            body, charset = e.read(), "utf-8"
            record(e.code, e, body)
        p = Page()
        p.feed(body.decode(charset, errors="replace"))
        put("form", "\n".join("%s=%s" % kv for kv in (p.form or {}).items()))
        for i, (k, v) in enumerate(p.fields):
            put("field-%d" % i, k + "\n" + v)
        if p.script is not None:
            put("script", p.script)
            put("scripthash", "sha256-" + base64.b64encode(hashlib.sha256(p.script.encode("utf-8")).digest()).decode())
    except Exception as e:
        put("error", repr(e))
os.rename(work, os.path.join(out, "run-%d" % n))
sys.exit(3 if mode == "fail" else 0)
)PY";

// A missing file reads as empty, so a run that wrote no status, body or script gives empty fields
// rather than an error.
std::string readIfThere(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p, ec)) return {};
  return readFile(p);
}

// Splits each line at the first `separator`; lines without it are dropped, and a repeated key
// keeps its last value. For example "Content-Type: text/html" with ": " and lowerKeys gives
// content-type mapped to text/html.
std::map<std::string, std::string> pairs(const std::string& text, const std::string& separator,
                                         bool lowerKeys) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(separator);
    if (at == std::string::npos) continue;
    std::string key = line.substr(0, at);
    if (lowerKeys) {
      key = platform::text::asciiLower(key);
    }
    out[key] = line.substr(at + separator.size());
  }
  return out;
}

}  // namespace

FakeOpener::FakeOpener(Mode mode) {
  // mkdtemp replaces the XXXXXX in place, so afterwards tmpl holds the name of the folder it
  // created.
  char tmpl[] = "/tmp/fake-opener-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("no folder for the fake opener");
  dir_ = tmpl;
  script_ = dir_ / "opener";
  std::string text = kScript;
  // Only "fetch" makes the script fetch. RecordOnly still writes args and environ, and so does
  // Fail, which then exits with status 3.
  const char* name = mode == Mode::Fetch ? "fetch" : mode == Mode::RecordOnly ? "record" : "fail";
  // The placeholder "@MODE@" is six characters long, hence the length 6.
  text.replace(text.find("@MODE@"), 6, name);
  // The script begins with its interpreter line, so once it is made executable for its owner it
  // runs by its path.
  writeFile(script_, text);
  ::chmod(script_.c_str(), 0700);
}

// Removal errors are taken into ec, so the destructor does not throw.
FakeOpener::~FakeOpener() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Counts run-0, run-1 and so on up to the first missing number. A run that finished before an
// earlier-numbered one is not counted until the gap fills.
int FakeOpener::runs() const {
  int n = 0;
  std::error_code ec;
  while (std::filesystem::exists(dir_ / ("run-" + std::to_string(n)), ec)) ++n;
  return n;
}

// Waits only for run-<taken_>, the next run not yet read, so repeated calls return the runs in
// claim order, each once. A time-out leaves taken_ unchanged, so the same run is awaited next
// time.
bool FakeOpener::waitForRun(OpenedLink* out, std::chrono::milliseconds timeout) {
  const auto run = dir_ / ("run-" + std::to_string(taken_));
  std::error_code ec;
  if (!waitUntil([&] { return std::filesystem::exists(run, ec); }, timeout)) return false;
  ++taken_;
  OpenedLink link;
  std::istringstream args(readIfThere(run / "args"));
  for (std::string a; std::getline(args, a);) link.args.push_back(a);
  std::istringstream environment(readIfThere(run / "environ"));
  for (std::string e; std::getline(environment, e);) link.environment.push_back(e);
  const std::string status = readIfThere(run / "status");
  // A run that did not fetch has no status file and reports 0.
  link.status = status.empty() ? 0 : std::stoi(status);
  link.headers = pairs(readIfThere(run / "headers"), ": ", true);
  link.body = readIfThere(run / "body");
  link.fetchError = readIfThere(run / "error");
  link.form = pairs(readIfThere(run / "form"), "=", false);
  // Hidden fields are numbered from 0 in page order, and reading stops at the first missing
  // number. Each file holds the name, a newline, then the value, which may itself span lines; a
  // repeated name keeps its last value.
  for (int i = 0;; ++i) {
    const auto f = run / ("field-" + std::to_string(i));
    if (!std::filesystem::exists(f, ec)) break;
    const std::string text = readFile(f);
    const auto nl = text.find('\n');
    link.fields[text.substr(0, nl)] = nl == std::string::npos ? "" : text.substr(nl + 1);
  }
  link.script = readIfThere(run / "script");
  link.scriptHash = readIfThere(run / "scripthash");
  *out = std::move(link);
  return true;
}

}  // namespace testsupport
