/*
 * Runs an aiosmtpd server from an embedded Python script as a child process on loopback, and a
 * second embedded script that decodes one message with Python's email package. The test and the
 * server share only files in one private folder. start() writes the script, spawns it and polls
 * for the port file the script renames into place; messages() and authAttempts() read the
 * .env/.eml pairs and auth.log it leaves there. State sits behind a pointer whose folder outlives
 * stop(), and the destructor stops any child still running.
 */
#include "tests/support/smtp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/text/text.h"
#include "tests/support/private_env.h"

// Passed to each spawn so the child inherits this process's environment as it stands at that
// moment.
extern char** environ;

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// The server: records each message as NNNN.eml (the data) and NNNN.env (sender, then one recipient a
// line; written last), and each AUTH attempt as a line of auth.log. Writes its port to "port" once it
// listens and stops on SIGTERM, or once the process that started it has ended.
constexpr const char* kServerScript = R"PY(
import asyncio, os, signal, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

folder, mode, user, password, auth_required = sys.argv[1:6]
mail_dir = os.path.join(folder, 'mail')
os.makedirs(mail_dir, exist_ok=True)
count = 0

class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith('reject'):
            return '550 5.1.1 Recipient refused'
        envelope.rcpt_tos.append(address)
        return '250 OK'

    async def handle_DATA(self, server, session, envelope):
        global count
        count += 1
        base = os.path.join(mail_dir, '%04d' % count)
        data = envelope.original_content or envelope.content
        with open(base + '.eml', 'wb') as f:
            f.write(data)
        with open(base + '.tmp', 'w') as f:
            f.write(envelope.mail_from + '\n' + ''.join(r + '\n' for r in envelope.rcpt_tos))
        os.rename(base + '.tmp', base + '.env')
        return '250 2.0.0 Message accepted'

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
          and auth_data.password == password.encode())
    login = auth_data.login.decode('utf-8', 'replace') if isinstance(auth_data, LoginPassword) else '?'
    with open(os.path.join(folder, 'auth.log'), 'a') as f:
        f.write('%s %s %s\n' % (mechanism, login, 'ok' if ok else 'refused'))
    return AuthResult(success=ok, handled=False)

def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(folder, 'cert.pem'), os.path.join(folder, 'key.pem'))
    return ctx

async def main():
    kw = dict(decode_data=False, hostname='localhost')
    if user or password:
        kw.update(authenticator=authenticator, auth_required=(auth_required == '1'),
                  auth_require_tls=(mode == 'starttls'))
    server_ssl = None
    if mode == 'starttls':
        kw.update(tls_context=tls_context())
    elif mode == 'tls':
        server_ssl = tls_context()
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: SMTP(Handler(), **kw), '127.0.0.1', 0, ssl=server_ssl)
    port = server.sockets[0].getsockname()[1]
    with open(os.path.join(folder, 'port.tmp'), 'w') as f:
        f.write(str(port))
    os.rename(os.path.join(folder, 'port.tmp'), os.path.join(folder, 'port'))
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    # A test ended without stopping it (killed at its time-out) takes the server with it.
    parent = os.getppid()
    def watch_parent():
        if os.getppid() != parent:
            stop.set()
        else:
            loop.call_later(1, watch_parent)
    loop.call_later(1, watch_parent)
    await stop.wait()
    server.close()

asyncio.run(main())
)PY";

// Decodes one message into a folder: subject, text (and its charset), and per attachment its bytes and a
// line "name<TAB>type<TAB>encoding" in the manifest.
constexpr const char* kParseScript = R"PY(
import email, email.policy, os, sys
folder = sys.argv[1]
with open(os.path.join(folder, 'message.eml'), 'rb') as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)
with open(os.path.join(folder, 'subject'), 'w', encoding='utf-8') as f:
    f.write(str(msg['Subject'] or ''))
n = 0
manifest = []
for part in msg.walk():
    if part.is_multipart():
        continue
    if part.get_filename():
        n += 1
        with open(os.path.join(folder, 'part%d' % n), 'wb') as f:
            f.write(part.get_payload(decode=True))
        manifest.append('%s\t%s\t%s' % (part.get_filename(), part.get_content_type(),
                                         part.get('Content-Transfer-Encoding', '')))
    elif part.get_content_type() == 'text/plain':
        with open(os.path.join(folder, 'text'), 'w', encoding='utf-8') as f:
            f.write(part.get_content())
        with open(os.path.join(folder, 'charset'), 'w') as f:
            f.write(part.get_content_charset() or '')
with open(os.path.join(folder, 'manifest'), 'w', encoding='utf-8') as f:
    f.write(''.join(m + '\n' for m in manifest))
)PY";

// Spawns args[0], looked up on PATH, with stdin from /dev/null and stdout and stderr appended to
// log, then blocks until it ends. Returns its exit code, or -1 when it could not be spawned or was
// ended by a signal.
int runQuietly(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Fd 2 is copied from fd 1 only after fd 1 is open on the log, so the order of these actions
  // matters.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal during the wait only restarts it; the child's status is needed before returning.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole file as bytes; a file that does not exist reads as an empty string, so an absent
// text, charset or auth.log gives empty results.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on \n and drops one trailing \r, so CRLF and LF text give the same lines, and a final
// newline adds no empty line. Example: "a\r\n\r\nb\n" gives "a", "", "b".
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

// Runs kParseScript on data in a fresh temporary folder and reads back the files the script writes
// there.
ParsedMail parseMail(const std::string& data) {
  TempDir dir;
  writeFile(dir / "message.eml", data);
  writeFile(dir / "parse.py", kParseScript);
  // A nonzero exit, a Python traceback included, is reported with the script's output from the
  // log.
  if (runQuietly({"/usr/bin/python3", (dir / "parse.py").string(), dir.path().string()}, dir / "log") != 0)
    throw std::runtime_error("the message could not be decoded: " + slurp(dir / "log"));
  ParsedMail m;
  m.subject = slurp(dir / "subject");
  // With several text/plain parts that have no file name, the script overwrites text and charset,
  // so the last one is read; with none, both stay empty.
  m.text = slurp(dir / "text");
  m.textCharset = slurp(dir / "charset");
  int n = 0;
  // The script numbers attachments in manifest order, so the n-th non-empty manifest line belongs
  // to file part<n>.
  for (const std::string& line : linesOf(slurp(dir / "manifest"))) {
    if (line.empty()) continue;
    MailAttachment a;
    std::istringstream fields(line);
    std::getline(fields, a.fileName, '\t');
    std::getline(fields, a.contentType, '\t');
    std::getline(fields, a.transferEncoding, '\t');
    a.bytes = slurp(dir / ("part" + std::to_string(++n)));
    m.attachments.push_back(std::move(a));
  }
  return m;
}

// Searches only the header block, the text before the first blank CRLF line, or the whole data
// when there is none. Names compare without case, and the first match wins.
std::string ReceivedMail::header(const std::string& name) const {
  const std::size_t end = data.find("\r\n\r\n");
  const std::vector<std::string> lines = linesOf(data.substr(0, end));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string::npos || !platform::text::equalsIgnoreCase(lines[i].substr(0, colon), name))
      continue;
    std::string value = lines[i].substr(colon + 1);
    // Continuation lines are appended with their leading blanks kept, and only leading blanks are
    // trimmed after that: "Subject: a" followed by " b" gives "a b".
    for (std::size_t j = i + 1;
         j < lines.size() && !lines[j].empty() && (lines[j][0] == ' ' || lines[j][0] == '\t'); ++j)
      value += lines[j];
    const std::size_t b = value.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : value.substr(b);
  }
  return {};
}

// pid is -1 unless a child was spawned and not yet reaped. dir is made at the first start and kept
// after stop, so recorded messages stay readable and a restart reuses the folder and its
// certificate.
struct LoopbackSmtpServer::State {
  Options options;
  std::unique_ptr<TempDir> dir;
  fs::path certFile;
  pid_t pid = -1;
  uint16_t port = 0;
};

LoopbackSmtpServer::LoopbackSmtpServer() : LoopbackSmtpServer(Options{}) {}

LoopbackSmtpServer::LoopbackSmtpServer(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

// Keeps a destroyed server from leaving its Python child running.
LoopbackSmtpServer::~LoopbackSmtpServer() {
  stop();
}

// Does nothing while a child runs. Otherwise it makes the certificate when TLS is asked for,
// spawns the script, and polls every 20 ms until the port is published, the child ends, or the
// bound passes.
void LoopbackSmtpServer::start() {
  State& s = *state_;
  if (s.pid > 0) return;
  if (!s.dir) s.dir = std::make_unique<TempDir>();
  const fs::path folder = s.dir->path();
  const fs::path log = folder / "server.log";
  std::error_code ec;
  // A port file from an earlier run would be read as this run's port, so it is removed before the
  // child starts.
  fs::remove(folder / "port", ec);
  const char* mode = "plain";
  if (s.options.transport != Transport::Plain) {
    mode = s.options.transport == Transport::StartTls ? "starttls" : "tls";
    s.certFile = folder / "cert.pem";
    // The key and certificate are made once per folder and kept for later starts; the script loads
    // both from cert.pem and key.pem in this folder.
    if (!fs::exists(s.certFile)) {
      const int rc =
          runQuietly({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                      (folder / "key.pem").string(), "-out", s.certFile.string(), "-days", "2", "-subj",
                      "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                     log);
      if (rc != 0) throw std::runtime_error("openssl req could not make the server certificate");
    }
  }
  writeFile(folder / "server.py", kServerScript);
  // The order after the script path must match the script's sys.argv[1:6]: folder, mode, user,
  // password, auth flag. AUTH is offered only when user or password is non-empty.
  std::vector<std::string> args = {
      "/usr/bin/python3", (folder / "server.py").string(),   folder.string(), mode, s.options.user,
      s.options.password, s.options.authRequired ? "1" : "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // posix_spawn does no PATH search, so the interpreter is given by absolute path; its output goes
  // to server.log, which the errors below quote.
  const int rc = posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    s.pid = -1;
    throw std::runtime_error("cannot start /usr/bin/python3 for the SMTP server");
  }
  // The server either writes its port or ends; the bound only keeps a server that hangs at start from
  // stalling the test. Python with its mail modules can take well over 20 s to start while the suite runs
  // side by side on a loaded machine, and minutes on one loaded further, so the bound is the RabbitMQ
  // node's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(480);
  while (std::chrono::steady_clock::now() < deadline) {
    // The script writes port.tmp and renames it, so once port exists it holds the whole number.
    if (fs::exists(folder / "port")) {
      s.port = static_cast<uint16_t>(std::stoi(slurp(folder / "port")));
      return;
    }
    int status = 0;
    // A child that ended is reaped here, and its pid is cleared so stop() never signals a reused
    // pid.
    if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
      s.pid = -1;
      throw std::runtime_error("the SMTP server ended at start: " + slurp(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ends the hung child before reporting, so the test does not leave it behind.
  stop();
  throw std::runtime_error("the SMTP server did not start in time: " + slurp(log));
}

// Sends SIGTERM, which the script turns into a clean shutdown, and polls every 10 ms for up to 5 s
// before SIGKILL and a blocking wait. A waitpid error also ends the loop. The folder stays in
// place.
void LoopbackSmtpServer::stop() {
  State& s = *state_;
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waitpid(s.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(s.pid, SIGKILL);
      waitpid(s.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s.pid = -1;
}

bool LoopbackSmtpServer::running() const {
  return state_->pid > 0;
}

uint16_t LoopbackSmtpServer::port() const {
  return state_->port;
}

const std::filesystem::path& LoopbackSmtpServer::certificateFile() const {
  return state_->certFile;
}

// Before the first start there is no folder, so a static empty path gives the reference something
// to point at.
const std::filesystem::path& LoopbackSmtpServer::folder() const {
  static const fs::path none;
  return state_->dir ? state_->dir->path() : none;
}

// Lists recorded messages in arrival order. Each .env is renamed into place after its .eml is
// written, so only complete messages are picked up.
std::vector<ReceivedMail> LoopbackSmtpServer::messages() const {
  std::vector<ReceivedMail> out;
  if (!state_->dir) return out;
  const fs::path mail = state_->dir->path() / "mail";
  std::vector<fs::path> envs;
  std::error_code ec;
  // A mail folder that does not exist yet sets ec and yields no entries instead of throwing.
  for (const auto& e : fs::directory_iterator(mail, ec)) {
    if (e.path().extension() == ".env") envs.push_back(e.path());
  }
  // Names are zero-padded to four digits, so path order is arrival order: 0002 sorts before 0010.
  std::sort(envs.begin(), envs.end());
  for (const fs::path& env : envs) {
    ReceivedMail m;
    std::vector<std::string> lines = linesOf(slurp(env));
    // The first line is the envelope sender and each further line one accepted recipient; refused
    // recipients never reach the file.
    if (!lines.empty()) {
      m.mailFrom = lines[0];
      m.rcptTos.assign(lines.begin() + 1, lines.end());
    }
    fs::path eml = env;
    // replace_extension changes eml in place and returns it, turning NNNN.env into NNNN.eml.
    m.data = slurp(eml.replace_extension(".eml"));
    out.push_back(std::move(m));
  }
  return out;
}

bool LoopbackSmtpServer::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
  // Rereads the folder on every poll; receiving more than count messages also passes.
  return waitUntil([&] { return messages().size() >= count; }, timeout);
}

// Empty before the first start and until the first AUTH attempt, since a missing auth.log reads as
// empty.
std::vector<std::string> LoopbackSmtpServer::authAttempts() const {
  if (!state_->dir) return {};
  return linesOf(slurp(state_->dir->path() / "auth.log"));
}

}  // namespace testsupport
