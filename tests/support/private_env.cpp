/*
 * Builds one private folder tree per process under TMPDIR (or /tmp) and points HOME, the XDG
 * folders, the registry root and TMPDIR into it. It also resets the locale variables and removes
 * the tree at exit unless KEEP_TEST_FILES is set. TempDir makes its folders in that tree's tmp
 * folder, and calling it sets the tree up first. pathFromEnvironment turns variables set by ctest
 * into checked paths, with messages telling a person running by hand what to set.
 */
#include "tests/support/private_env.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

fs::path makeTemp(const fs::path& parent, const char* prefix) {
  // mkdtemp replaces the six trailing X's in the buffer, which string::data() makes writable.
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  }
  // The buffer now holds the created folder's name, which is returned.
  return tmpl;
}

// Empty until the first setup; it also marks the setup as done.
fs::path g_root;

void removeRoot() {
  // The error_code overload keeps a failure at exit from throwing.
  if (!g_root.empty() && !std::getenv("KEEP_TEST_FILES")) {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
}

}  // namespace

const fs::path& setUpPrivateEnvironment() {
  if (!g_root.empty()) return g_root;
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is read here, before the loop below points it into the tree; an empty value counts as
  // unset.
  g_root = makeTemp(tmp && *tmp ? fs::path(tmp) : fs::path("/tmp"), "testenv.");
  const struct {
    const char* var;
    const char* sub;
  } dirs[] = {
      {"HOME", "home"},
      {"XDG_CONFIG_HOME", "home/.config"},
      {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_CACHE_HOME", "home/.cache"},
      {"XDG_STATE_HOME", "home/.local/state"},
      {"XDG_RUNTIME_DIR", "runtime"},
      {"PLATFORM_REGISTRY_ROOT", "registry"},
      {"TMPDIR", "tmp"},
  };
  for (const auto& d : dirs) {
    fs::path p = g_root / d.sub;
    fs::create_directories(p);
    // Only the listed folders get 0700; intermediate ones such as home/.local keep the default
    // mode.
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    // The caller's values are overwritten.
    setenv(d.var, p.c_str(), 1);
  }
  // Every program starts in one known locale whatever the caller's shell uses; tests that need another set
  // it.
  for (const char* var :
       {"LC_ALL", "LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_COLLATE", "LC_MONETARY", "LC_MESSAGES", "LC_PAPER",
        "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION", "LANGUAGE"}) {
    unsetenv(var);
  }
  setenv("LANG", "C.UTF-8", 1);
  // Registered once only, since later calls return early above.
  std::atexit(removeRoot);
  return g_root;
}

TempDir::TempDir() {
  // "t." plus six random characters, inside root/tmp.
  path_ = makeTemp(setUpPrivateEnvironment() / "tmp", "t.");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are swallowed so the destructor never throws.
  fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // This checks whether the write itself failed, separately from the open.
  if (!out) throw std::runtime_error("short write to " + p.string());
}

std::filesystem::path pathFromEnvironment(const char* variable, const std::string& relative,
                                          const char* names) {
  const char* dir = std::getenv(variable);
  if (!dir || !*dir) {
    throw std::runtime_error(std::string(variable) +
                             " is not set: run the suite through ctest, or set it to " + names);
  }
  // An empty relative names the variable's folder itself, as talvikProgram uses it for a file.
  const fs::path path = relative.empty() ? fs::path(dir) : fs::path(dir) / relative;
  std::error_code ec;
  // An error while checking counts as nothing at the path.
  if (!fs::exists(path, ec)) {
    throw std::runtime_error(std::string(variable) + " is " + dir + ", which holds no " +
                             (relative.empty() ? std::string("file") : relative) + ": set it to " + names);
  }
  return path;
}

std::filesystem::path fixturePath(const std::string& relative) {
  return pathFromEnvironment("TEST_FIXTURES_DIR", relative, "the tests/fixtures folder of the source tree");
}

std::filesystem::path sourcePath(const std::string& relative) {
  return pathFromEnvironment("TEST_SOURCE_DIR", relative, "the top folder of the source tree");
}

std::string talvikProgram() {
  return pathFromEnvironment("TALVIK_BIN", "", "the talvik program of the build").string();
}

}  // namespace testsupport
