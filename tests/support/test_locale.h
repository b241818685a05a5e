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

}  // namespace testsupport
