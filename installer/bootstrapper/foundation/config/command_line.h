#pragma once

// The installer's option table and its command-line reader.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installer/bootstrapper/foundation/messages/secret_values.h"

// What follows an option on the command line. Each value is one argument: a value that holds blanks comes
// quoted, as one word.
enum class OptionValue {
  kNone,      // nothing
  kPath,      // exactly one path, read through the command base's path reader (which names a missing one)
  kOne,       // exactly one value
  kOptional,  // at most one value
  kList,      // one or more values (/z a=1 b=2)
};

// One entry of the option table: every option has a short and a long name (case-sensitive).
struct COption {
  std::string_view shortName;
  std::string_view longName;
  OptionValue value = OptionValue::kNone;
};

// The installer's options.
namespace Options {
inline constexpr COption CfgFile{"c", "cfgfile", OptionValue::kPath};
inline constexpr COption Temp{"T", "Temp", OptionValue::kPath};
inline constexpr COption SearchPaths{"S", "SearchPaths", OptionValue::kList};
inline constexpr COption Package{"P", "Package", OptionValue::kPath};
inline constexpr COption NoBase{"X", "NoBase"};
inline constexpr COption Resume{"resume", "resume"};
inline constexpr COption ProductVersion{"pv", "productVersion", OptionValue::kOne};
inline constexpr COption ProductName{"pn", "productName", OptionValue::kOne};
inline constexpr COption Silent{"s", "silent"};
inline constexpr COption NoSilentReboot{"nsr", "noSilentReboot"};
inline constexpr COption Log{"f2", "log", OptionValue::kOne};
inline constexpr COption Debug{"d", "debug"};
inline constexpr COption Verbose{"V", "verbose", OptionValue::kOptional};
inline constexpr COption Lang{"L", "lang", OptionValue::kOne};
inline constexpr COption Var{"z", "var", OptionValue::kList};
inline constexpr COption Plus{"ps", "plus"};
inline constexpr COption PlusDir{"psd", "plusDir"};
inline constexpr COption PlusClean{"psc", "plusClean"};
inline constexpr COption Pack{"p", "pack", OptionValue::kOptional};
inline constexpr COption Unpack{"u", "unpack"};
inline constexpr COption Extract{"e", "extract", OptionValue::kPath};
inline constexpr COption List{"l", "list"};
inline constexpr COption Help{"?", "help"};
inline constexpr COption Clean{"clean", "clean"};
inline constexpr COption Uninstall{"x", "uninst"};
inline constexpr COption Script{"f", "script"};
inline constexpr COption Data{"f1", "data"};
inline constexpr COption MsiArgs{"v", "msi_args", OptionValue::kList};
}  // namespace Options

// A use of the option table that the run refuses before anything runs: going ahead would run something the
// user did not ask for, or drop what they gave.
struct CArgumentFault {
  enum class Kind {
    kUnknownOption,  // looks like an option but names none (-h, /E, a bare "/", /log=x.log)
    kMissingValue,   // an option that takes a value, given without one
    kEmptyValue,     // an empty argument ("")
    kExtraValue,     // a value the option before it does not take: any after /s, a second after /e
    kNoOption,       // a value before the first option
    kRepeated,       // an option that takes values given a second time, which would drop the first's
  };
  Kind kind;
  std::string token;  // the argument as given
  // The option the fault concerns, as written (without its "/"): for an unknown option, the one in force,
  // whose value the parser makes it; empty for a value before any option.
  std::string option;
  // For an unknown option: the option it differs from only by case, or that it is glued to, as the table
  // spells it; empty when none.
  std::string known;
  const COption* entry = nullptr;  // the table row of `option`, when it names one

  // What is wrong, in one clause that follows the argument in quotes (" no such option (did you mean
  // '/e'?)"); a key=value argument shows with its value masked.
  std::string Describe() const;
  // The argument as a message may show it: a key=value one with its value masked.
  std::string ShownToken() const;
  // Whether a line this program saved for a resumed start may still hold it: every build refused an option
  // the table does not hold, but an earlier one saved a repeated option or a stray value, which a resumed
  // start reads as the parser does (and a run it resumes saves on) rather than losing the line.
  bool MaySurviveInASavedLine() const { return kind != Kind::kUnknownOption; }
};

// The longest command line a resumed start takes in place of its own, in UTF-16 units as Windows counts a
// command line.
inline constexpr size_t kMaxResumeLength = 32767;
// Why `text` cannot serve as a saved resume command line (too long, or holding a control character other
// than the tab, which no command line can carry), or the empty text when it can. The run that saves one
// and the start that reads it back both ask.
std::string ResumeCommandLineFault(const std::string& text);

// Logs a warning naming the key when a key=value item of /z or /v holds more than one "=": its text between
// the first and the last "=" is dropped, which mostly means several pairs were written as one value.
void WarnIfSeveralEquals(const char* owner, const std::string& key, const std::string& item);

// The parsed command line. A token is an option only when it starts with "/" or "-" and the name after
// those characters is in the option table; anything else, "/tmp" included, is a value of the option before
// it. Values are kept wrapped in double quotes; several values are joined by ", ".
class CCommandLine {
 public:
  // The process command line: the arguments joined (an argument holding a blank is quoted); the program is
  // the running program's full path.
  CCommandLine(int argc, const char* const* argv);
  explicit CCommandLine(const std::string& text);

  void ParseCommandLine(const std::string& text);

  bool HasOption(const COption& option) const;
  // The value under the long name, else the short name, else empty (quotes kept).
  std::string GetOptionValue(const COption& option) const;

  const std::string& GetCommandLine() const { return fullText_; }
  const std::string& GetProgram() const { return program_; }
  const std::string& GetArguments() const { return arguments_; }
  const std::map<std::string, std::string>& GetOptions() const { return options_; }

  // The arguments after the program followed by `extra`, for a command line that starts this run again:
  // the /z (/var) items of both go under one /z at the end, an item of `extra` replacing one of the same key,
  // and any other option that `extra` gives replaces the arguments' one with its values, since a start
  // refuses an option that takes values given twice.
  std::string ArgumentsWith(const std::string& extra) const;

  // The command line as it may be logged. A value shows only when it belongs to a recognised option other
  // than /z, /v and an option named as a secret; every other value is replaced by a mask: those of /z and
  // /v, those that follow a token that looks like an option but is none (/Z, /Silent, a bare "/") up to the
  // next recognised option, those before the first option, and the stray key=value tokens
  // (StrayAssignments). Such a token shows when it is a plain name
  // (letters, digits, "?", "_"); any other token that begins with "/" or "-" is a value (/opt/app).
  static std::string MaskSecrets(const std::string& text);
  // The key=value tokens of `text` given where the option before them takes no such value, each with that
  // option's name: after an option of no value (/V, /s), or as the value of one that takes a path or a text
  // (/S, /T) when no such path exists. They show masked in MaskSecrets, and SecretValues counts them.
  static std::vector<std::pair<std::string, std::string>> StrayAssignments(const std::string& text);
  // The tokens of `text` that name no option but differ from one only by case (/Z for /z), each with that
  // option's name as the table spells it.
  static std::vector<std::pair<std::string, std::string>> NearMissOptions(const std::string& text);
  // The faults of `text` in the order of its arguments: tokens that look like options (a plain name after
  // "/" or "-", a bare "/" or "--", an option glued to a value) but name none, with the option they differ
  // from only by case (/E, -h, /Silent, /log=x.log); options that take a value given without one, or given
  // twice; empty arguments; values that belong to no option, that the option before them takes none of, or
  // one too many (/e A B). A token that looks like an option is read as a value only where the option in
  // force takes one more: its first value when it needs one (/e /out, /L -1), and a negative number or a
  // path that exists (/p /srv, /S /opt /srv, /z a=1 -5). MaskSecrets and StrayAssignments read it so too.
  static std::vector<CArgumentFault> ArgumentFaults(const std::string& text);
  // The values that /z and /v items carry, to be treated as secrets: each text after the key between "="
  // signs (/z keeps the last, /v the first), and an item without "=" whole; a value holding commas is read
  // whole and item by item; and what the stray key=value tokens (StrayAssignments) carry. A folder path under
  // a key that names no secret is left out (IsPlainFolderPath). Each with how far it is hidden: everywhere
  // when its key names a secret (IsSecretName) and for a stray pair, else where it stands bounded.
  std::vector<std::pair<std::string, SecretReach>> SecretValues() const;

  static const std::vector<COption>& OptionTable();
  static bool IsOptionName(std::string_view name);
  // Joins arguments into one command-line text, quoting those that hold a blank or tab.
  static std::string JoinArguments(int argc, const char* const* argv);

 private:
  std::string fullText_;
  std::string program_;
  std::string arguments_;
  std::map<std::string, std::string> options_;
};
