// The command line: its tokens, options, values and the secret values it names.
#include "installer/bootstrapper/foundation/config/command_line.h"

#include <sys/stat.h>

#include <algorithm>

#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/system/log.h"
#include "installer/bootstrapper/foundation/values/delimited_list.h"
#include "installer/bootstrapper/foundation/values/value_text.h"
#include "platform/system/folders.h"
#include "platform/text/text.h"

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The next blank-delimited token from `pos` (double quotes toggle; they stay in the token). Returns false at
// the end; `start` and `pos` give the token's bounds.
bool nextToken(const std::string& text, size_t& pos, size_t& start) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  if (pos >= text.size()) return false;
  start = pos;
  bool quoted = false;
  for (; pos < text.size(); ++pos) {
    if (text[pos] == '"') {
      quoted = !quoted;
    } else if (isBlank(text[pos]) && !quoted) {
      break;
    }
  }
  return true;
}

std::string trimBlanksAndQuotes(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (isBlank(s[b]) || s[b] == '"')) ++b;
  while (e > b && (isBlank(s[e - 1]) || s[e - 1] == '"')) --e;
  return s.substr(b, e - b);
}

std::string trimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The token nextToken found between `start` and `end`, its double quotes dropped and its blanks trimmed.
std::string unquotedToken(const std::string& text, size_t start, size_t end) {
  std::string token;
  for (size_t i = start; i < end; ++i) {
    if (text[i] != '"') token += text[i];
  }
  return trimBlanks(token);
}

// Calls `each` with every token after the program's name, as unquotedToken gives it, and with its bounds in
// `text`.
template <typename Each>
void forEachArgument(const std::string& text, Each&& each) {
  size_t pos = 0, start = 0;
  bool program = true;
  while (nextToken(text, pos, start)) {
    if (program) {
      program = false;
      continue;
    }
    each(unquotedToken(text, start, pos), start, pos);
  }
}

// The option a cleaned token names, or empty when the token is a value.
std::string optionNameOf(const std::string& token) {
  if (token.empty() || (token[0] != '/' && token[0] != '-')) return {};
  size_t i = token.find_first_not_of("/-");
  if (i == std::string::npos) return {};
  std::string name = token.substr(i);
  return CCommandLine::IsOptionName(name) ? name : std::string();
}

// A token that begins with "/" or "-" and, unless it names an option, is a mistyped one rather than a value
// such as /opt/app: a bare "/" or "-", or a plain name after them.
bool looksLikeOption(const std::string& token) {
  if (token.empty() || (token[0] != '/' && token[0] != '-')) return false;
  const size_t i = token.find_first_not_of("/-");
  if (i == std::string::npos) return true;
  return std::all_of(token.begin() + static_cast<std::ptrdiff_t>(i), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '?' || c == '_';
  });
}

bool isVarOption(const std::string& name) {
  return name == Options::Var.shortName || name == Options::Var.longName;
}

bool isSecretOption(const std::string& name) {
  return name == Options::MsiArgs.shortName || name == Options::MsiArgs.longName ||
         name == Options::Var.shortName || name == Options::Var.longName || IsSecretName(name);
}

// The table row that `name` names, or null.
const COption* entryOf(std::string_view name) {
  for (const COption& o : CCommandLine::OptionTable()) {
    if (o.shortName == name || o.longName == name) return &o;
  }
  return nullptr;
}

// Options that take no value at all.
bool takesNoValue(const std::string& name) {
  const COption* entry = entryOf(name);
  return entry && entry->value == OptionValue::kNone;
}

bool takesValues(const COption* entry) {
  return entry && entry->value != OptionValue::kNone;
}

bool needsValue(const COption* entry) {
  return entry && entry->value != OptionValue::kNone && entry->value != OptionValue::kOptional;
}

// The option a token glues its value to, as the table spells it (/log=x.log, -e:out): a name of the table
// after the "/" and "-", then "=" or ":". Empty for any other token.
std::string gluedOptionOf(const std::string& token) {
  if (token.empty() || (token[0] != '/' && token[0] != '-')) return {};
  const size_t at = token.find_first_not_of("/-");
  if (at == std::string::npos) return {};
  const size_t glue = token.find_first_of("=:", at);
  if (glue == std::string::npos) return {};
  const COption* entry = entryOf(std::string_view(token).substr(at, glue - at));
  return entry ? std::string(token.substr(at, glue - at)) : std::string();
}

// Where the value starts in a token that glues a value to a name naming a secret, as many installers take
// one (/password:S3cret, -dbpass=S3cret, pin:1234): just after the ":" or "=" that ends that plain name (the
// letters, digits, "_" and "." after any "/" and "-"); npos for any other token.
size_t secretGlueEnd(const std::string& token) {
  const size_t at = token.find_first_not_of("/-");
  if (at == std::string::npos) return std::string::npos;
  const size_t glue =
      token.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.", at);
  if (glue == std::string::npos || glue == at || (token[glue] != ':' && token[glue] != '=') ||
      !IsSecretName(token.substr(at, glue - at)))
    return std::string::npos;
  return glue + 1;
}

bool isNegativeNumber(const std::string& token) {
  return token.size() > 1 && token[0] == '-' && token.find_first_not_of("0123456789", 1) == std::string::npos;
}

// Whether a token that names no option, standing where a value of `entry` may stand (`values` of its values
// came before it), is a mistyped option (/Silent, -h, /, --, /log=x.log) rather than a value. Dashes alone
// never are a value. Where the option takes one more value, a token that looks like an option is one: its
// first value when it needs one (/e /out, /L -1, /e /), and a negative number (/z a=1 -5) or a path that
// exists (/p /srv, /S /opt /srv), "/tmp" being a value as much as "/tmp/out" is.
bool isMistypedOption(const COption* entry, size_t values, const std::string& token) {
  if (!looksLikeOption(token) && gluedOptionOf(token).empty()) return false;
  if (token.find_first_not_of('-') == std::string::npos) return true;
  if (needsValue(entry) && values == 0) return false;
  if (!takesValues(entry) || (entry->value != OptionValue::kList && values > 0)) return true;
  struct stat st;
  return !isNegativeNumber(token) && !(token[0] == '/' && ::lstat(token.c_str(), &st) == 0);
}

// A key=value pair given where the option before it takes none: after an option of no value, or as the
// value of one that takes a path or a text when no such path exists. Whatever it holds was most likely meant
// for /z, and may be a password.
bool isStrayAssignment(const std::string& option, const std::string& token) {
  if (option.empty() || token.find('=') == std::string::npos || isVarOption(option) ||
      option == Options::MsiArgs.shortName || option == Options::MsiArgs.longName)
    return false;
  if (takesNoValue(option)) return true;
  struct stat st;
  return ::stat(token.c_str(), &st) != 0;
}

}  // namespace

const std::vector<COption>& CCommandLine::OptionTable() {
  using namespace Options;
  static const std::vector<COption> table = {
      CfgFile,     Temp,   SearchPaths,    Package,   NoBase, Resume,  ProductVersion,
      ProductName, Silent, NoSilentReboot, Log,       Debug,  Verbose, Lang,
      Var,         Plus,   PlusDir,        PlusClean, Pack,   Unpack,  Extract,
      List,        Help,   Clean,          Uninstall, Script, Data,    MsiArgs};
  return table;
}

bool CCommandLine::IsOptionName(std::string_view name) {
  return entryOf(name) != nullptr;
}

std::string CCommandLine::JoinArguments(int argc, const char* const* argv) {
  // Each argument stays one token: the parser drops every double quote from a token anyway, so they are
  // dropped here, where an unpaired one would otherwise run on over the arguments that follow.
  std::string out;
  for (int i = 0; i < argc; ++i) {
    std::string a;
    for (const char* p = argv[i] ? argv[i] : ""; *p; ++p) {
      if (*p != '"') a += *p;
    }
    if (i > 0) out += ' ';
    if (a.empty() || a.find_first_of(" \t") != std::string::npos) {
      out += "\"" + a + "\"";
    } else {
      out += a;
    }
  }
  return out;
}

CCommandLine::CCommandLine(int argc, const char* const* argv) {
  ParseCommandLine(JoinArguments(argc, argv));
  std::string self = platform::system::programPath();
  if (!self.empty()) program_ = self;
}

CCommandLine::CCommandLine(const std::string& text) {
  if (CLog* log = CLog::GetInstance()) {
    log->Info("CCommandLine::CCommandLine Customized Command Line: %s", MaskSecrets(text).c_str());
  }
  ParseCommandLine(text);
}

void CCommandLine::ParseCommandLine(const std::string& text) {
  if (CLog* log = CLog::GetInstance()) {
    log->Info("CCommandLine::ParseCommandLine Default Command Line: %s", MaskSecrets(text).c_str());
  }
  fullText_ = text;
  program_.clear();
  arguments_.clear();
  options_.clear();

  size_t pos = 0, start = 0;
  if (!nextToken(text, pos, start)) return;
  program_ = trimBlanksAndQuotes(text.substr(start, pos - start));
  arguments_ = text.substr(pos);

  std::string current;
  while (nextToken(text, pos, start)) {
    const std::string token = unquotedToken(text, start, pos);
    std::string name = optionNameOf(token);
    if (!name.empty()) {
      current = name;
      options_[name].clear();
      continue;
    }
    if (current.empty()) continue;
    std::string& value = options_[current];
    if (!value.empty()) value += ", ";
    value += "\"" + token + "\"";
  }
}

bool CCommandLine::HasOption(const COption& option) const {
  return options_.count(std::string(option.shortName)) || options_.count(std::string(option.longName));
}

std::string CCommandLine::GetOptionValue(const COption& option) const {
  if (auto it = options_.find(std::string(option.longName)); it != options_.end()) return it->second;
  if (auto it = options_.find(std::string(option.shortName)); it != options_.end()) return it->second;
  return {};
}

std::string ResumeCommandLineFault(const std::string& text) {
  const size_t length = platform::text::utf8ToUtf16(text).size();
  if (length > kMaxResumeLength) {
    return "is " + std::to_string(length) + " characters long; at most " + std::to_string(kMaxResumeLength) +
           " fit";
  }
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "holds a control character";
  }
  return {};
}

void WarnIfSeveralEquals(const char* owner, const std::string& key, const std::string& item) {
  const size_t first = item.find('=');
  if (first == std::string::npos || item.find('=', first + 1) == std::string::npos) return;
  if (CLog* log = CLog::GetInstance()) {
    log->Warning(
        "%s: the value for '%s' holds more than one \"=\"; only its text after the last one is used (give "
        "each "
        "pair as a value of its own: /z a=1 b=2)",
        owner, key.c_str());
  }
}

std::string CCommandLine::ArgumentsWith(const std::string& extra) const {
  std::string kept;
  std::vector<std::pair<std::string, std::string>> items;  // key, item
  // An option that the extra text gives again replaces the arguments' one with its values: given twice, the
  // option would end the resumed start.
  std::vector<const COption*> replaced;
  {
    size_t pos = 0, start = 0;
    while (nextToken(extra, pos, start)) {
      const std::string name = optionNameOf(unquotedToken(extra, start, pos));
      if (!name.empty() && !isVarOption(name)) replaced.push_back(entryOf(name));
    }
  }
  // The extra text goes on where the arguments end, as the plain joined line would: a value at its start
  // belongs to the arguments' last option.
  bool inVar = false, dropping = false;
  for (const std::string* text : {&arguments_, &extra}) {
    size_t pos = 0, start = 0;
    while (nextToken(*text, pos, start)) {
      const std::string raw = text->substr(start, pos - start);
      const std::string token = unquotedToken(*text, start, pos);
      const bool optionLike = !token.empty() && (token[0] == '/' || token[0] == '-');
      const std::string name = optionNameOf(token);
      if (isVarOption(name)) {
        inVar = true;
        dropping = false;
        continue;
      }
      if (!name.empty() || (optionLike && token.find_first_not_of("/-") == std::string::npos)) {
        inVar = false;
        dropping = text == &arguments_ && !name.empty() &&
                   std::find(replaced.begin(), replaced.end(), entryOf(name)) != replaced.end();
        if (dropping) continue;
      } else if (dropping) {
        continue;
      } else if (inVar) {
        if (token.empty()) continue;
        const std::string key = SplitLeft(token, '=');
        auto same = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.first == key; });
        if (same != items.end()) {
          same->second = token;
        } else {
          items.emplace_back(key, token);
        }
        continue;
      }
      if (!kept.empty()) kept += ' ';
      kept += raw;
    }
  }
  if (items.empty()) return kept;
  if (!kept.empty()) kept += ' ';
  kept += "/";
  kept += Options::Var.shortName;
  for (const auto& [key, item] : items) {
    kept += ' ';
    kept += item.find_first_of(" \t") == std::string::npos ? item : "\"" + item + "\"";
  }
  return kept;
}

std::string CCommandLine::MaskSecrets(const std::string& text) {
  std::string out;
  size_t copied = 0;
  // Values before the first option belong to none.
  bool masking = true;
  std::string option;
  size_t values = 0;
  forEachArgument(text, [&](const std::string& token, size_t start, size_t end) {
    const std::string name = optionNameOf(token);
    if (!name.empty()) {
      masking = isSecretOption(name);
      option = name;
      values = 0;
      return;
    }
    if (looksLikeOption(token) && isMistypedOption(entryOf(option), values, token)) {
      // Not recognised: what follows it is no value we know to be harmless.
      masking = true;
      option.clear();
      return;
    }
    ++values;
    if (masking || isStrayAssignment(option, token)) {
      out.append(text, copied, start - copied);
      out += kMaskedValue;
      copied = end;
    }
  });
  out.append(text, copied, std::string::npos);
  return out;
}

namespace {

// The option name that `token` (one that looks like an option but names none) differs from only by case,
// as the table spells it; empty when there is none.
std::string caseVariantOf(const std::string& token) {
  const size_t at = token.find_first_not_of("/-");
  if (at == std::string::npos) return {};
  const std::string name = token.substr(at);
  for (const COption& option : CCommandLine::OptionTable()) {
    const std::string_view known =
        platform::text::equalsIgnoreCase(option.shortName, name) ? option.shortName : option.longName;
    if (platform::text::equalsIgnoreCase(known, name)) return std::string(known);
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> CCommandLine::NearMissOptions(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> found;
  forEachArgument(text, [&](const std::string& token, size_t, size_t) {
    if (!looksLikeOption(token) || !optionNameOf(token).empty()) return;
    if (std::string known = caseVariantOf(token); !known.empty()) found.emplace_back(token, std::move(known));
  });
  return found;
}

std::vector<CArgumentFault> CCommandLine::ArgumentFaults(const std::string& text) {
  using Kind = CArgumentFault::Kind;
  std::vector<CArgumentFault> found;
  std::string option;  // as written; empty before the first option and after an unknown one
  std::string optionToken;
  const COption* entry = nullptr;
  size_t values = 0;
  bool afterUnknown = false;
  std::vector<const COption*> given;  // the options that take values, so far
  auto endOption = [&] {
    if (!option.empty() && needsValue(entry) && values == 0)
      found.push_back({Kind::kMissingValue, optionToken, option, {}, entry});
  };
  forEachArgument(text, [&](const std::string& token, size_t, size_t) {
    if (std::string name = optionNameOf(token); !name.empty()) {
      endOption();
      const COption* named = entryOf(name);
      if (takesValues(named)) {
        if (std::find(given.begin(), given.end(), named) != given.end())
          found.push_back({Kind::kRepeated, token, name, {}, named});
        given.push_back(named);
      }
      option = std::move(name);
      optionToken = token;
      entry = named;
      values = 0;
      afterUnknown = false;
      return;
    }
    if (isMistypedOption(entry, values, token)) {
      const std::string glued = gluedOptionOf(token);
      // Told before a value the option in force lacks (/e -- is the dashes' fault); that option is the one
      // the parser gives the token to as a value.
      found.push_back(
          {Kind::kUnknownOption, token, option, glued.empty() ? caseVariantOf(token) : glued, entry});
      option.clear();
      entry = nullptr;
      afterUnknown = true;
      return;
    }
    if (afterUnknown) return;  // belongs to the unknown option, which is refused already
    if (token.empty()) {
      found.push_back({Kind::kEmptyValue, token, option, {}, entry});
    } else if (option.empty()) {
      found.push_back({Kind::kNoOption, token, {}, {}, nullptr});
    } else if (!takesValues(entry) || (entry->value != OptionValue::kList && values >= 1)) {
      found.push_back({Kind::kExtraValue, token, option, {}, entry});
    }
    ++values;
  });
  endOption();
  return found;
}

std::string CArgumentFault::ShownToken() const {
  size_t value = token.find('=');
  if (value != std::string::npos) ++value;
  if (const size_t glued = secretGlueEnd(token); glued < value) value = glued;
  if (value == std::string::npos) return ShownValue(token);
  return ShownValue(token.substr(0, value)) + std::string(kMaskedValue);
}

std::string CArgumentFault::Describe() const {
  const std::string named = "/" + option;
  switch (kind) {
    case Kind::kUnknownOption:
      if (known.empty()) return " no such option";
      if (!gluedOptionOf(token).empty())
        return " no such option (give /" + known + " and its value as two arguments)";
      return " no such option (did you mean '/" + known + "'?)";
    case Kind::kMissingValue:
      return " needs a value";
    case Kind::kEmptyValue:
      return option.empty() ? " an empty argument" : " an empty argument after " + named;
    case Kind::kExtraValue:
      if (!entry || entry->value == OptionValue::kNone) return " " + named + " takes no value";
      return " " + named +
             (entry->value == OptionValue::kOptional ? " takes at most one value" : " takes one value") +
             " (quote a value that holds blanks, so that it is one argument)";
    case Kind::kNoOption:
      return " a value before any option";
    case Kind::kRepeated:
      return " given twice, which would drop the values given first (give them after one " + named + ")";
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> CCommandLine::StrayAssignments(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> found;
  std::string option;
  size_t values = 0;
  forEachArgument(text, [&](const std::string& token, size_t, size_t) {
    const std::string name = optionNameOf(token);
    if (!name.empty()) {
      option = name;
      values = 0;
    } else if (looksLikeOption(token) && isMistypedOption(entryOf(option), values, token)) {
      option.clear();
    } else {
      if (isStrayAssignment(option, token)) found.emplace_back(option, token);
      ++values;
    }
  });
  return found;
}

std::vector<std::pair<std::string, SecretReach>> CCommandLine::SecretValues() const {
  std::vector<std::pair<std::string, SecretReach>> values;
  // A folder path given under a plain key is a setting like any other (IsPlainFolderPath); a stray pair
  // is no setting at all and stays masked whatever it holds. The key a value is judged under is all the
  // text before the item's last "=", whichever "=" a reader takes for the key's end (an item without "=" is
  // its own key): a value is a secret when that text names one, and so is what a stray pair carries.
  auto addItem = [&](const std::string& item, bool folderPathsShown) {
    size_t at = item.find('=');
    const std::string key = item.substr(0, item.rfind('='));
    const SecretReach reach =
        !folderPathsShown || IsSecretName(key) ? SecretReach::kEverywhere : SecretReach::kBounded;
    auto add = [&](std::string value) {
      if (!folderPathsShown || !IsPlainFolderPath(key, value)) values.emplace_back(std::move(value), reach);
    };
    if (at == std::string::npos) {
      add(item);
      return;
    }
    while (at != std::string::npos) {
      const size_t next = item.find('=', at + 1);
      add(item.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
      at = next;
    }
  };
  for (const COption* option : {&Options::Var, &Options::MsiArgs}) {
    if (!HasOption(*option)) continue;
    CDelimitedListReader quoted(GetOptionValue(*option));
    for (std::string value = quoted.Begin(); !quoted.IsEnd(); value = quoted.Next()) {
      const std::string whole = Unquote(value);
      addItem(whole, true);
      CDelimitedListReader items(whole);
      for (std::string item = items.Begin(); !items.IsEnd(); item = items.Next())
        addItem(Unquote(item), true);
    }
  }
  for (const auto& stray : StrayAssignments(fullText_)) addItem(stray.second, false);
  // A secret glued to its name outside /z and /v (/password:S3cret) is no setting of the run, but a refusal
  // or a log line that shows the argument must not show it.
  std::string option;
  forEachArgument(fullText_, [&](const std::string& token, size_t, size_t) {
    if (std::string name = optionNameOf(token); !name.empty()) {
      option = std::move(name);
    } else if (const size_t value = secretGlueEnd(token); value < token.size() && !isVarOption(option) &&
                                                          option != Options::MsiArgs.shortName &&
                                                          option != Options::MsiArgs.longName) {
      values.emplace_back(token.substr(value), SecretReach::kEverywhere);
    }
  });
  return values;
}
