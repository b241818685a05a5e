#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Builds a locale named `name` under `folder` (use it with LOCPATH=folder) whose LC_NUMERIC category holds
// `numeric` (the lines between "LC_NUMERIC" and "END LC_NUMERIC"). The character map is written beside it,
// so localedef needs none of the optional locale sources. False when the locale could not be built.
bool buildNumericLocale(const std::filesystem::path& folder, const std::string& name,
                        const std::string& numeric);

// Builds a locale named `name` under `folder` whose character set is "ISO-8859-1" (every byte the code
// point of the same value), from its own character map; only LC_CTYPE is defined.
bool buildLatin1Locale(const std::filesystem::path& folder, const std::string& name);
// Builds a locale whose character set is named codeSetName: ASCII plus the given character-map lines
// ("<U4E2D> /xd6/xd0"), characters of at most mbCurMax bytes; only LC_CTYPE is defined.
bool buildCtypeLocale(const std::filesystem::path& folder, const std::string& name,
                      const std::string& codeSetName, int mbCurMax, const std::string& charmapLines);

// Builds the system locale `name` ("de_DE.UTF-8": the machine's locale source de_DE in the character map
// UTF-8, both from /usr/share/i18n) under `folder`, for programs run with LOCPATH=folder and LC_ALL=name, as
// the machine would have it installed. False, with localedef's reason in `why`, when it could not be built.
bool buildSystemLocale(const std::filesystem::path& folder, const std::string& name, std::string* why);

// A folder holding en_US.UTF-8, built once a test program (LOCPATH=folder LC_ALL=en_US.UTF-8): the
// end-to-end suites print amounts in its grouped form ("1,234.50"), which the C locale does not group. Empty,
// with localedef's reason in `why`, when it could not be built.
std::filesystem::path englishLocaleFolder(std::string* why);

}  // namespace testsupport
