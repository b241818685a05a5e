#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Writes a width x height picture of one colour as PNG and enciphers it with `talvik --encipher` into
// `out`, as the file an IMAGE print file names in IMAGEFILE (the print job deletes it once loaded). False,
// with the reason in *error, when either step fails.
bool writeEncipheredPicture(const std::string& talvik, const std::filesystem::path& out, int width,
                            int height, std::string* error);

// An IMAGE print file (CRLF lines) showing `picture`: franchise 128, the title "Front suspension" over
// "Left side", a VIN, the licensor text "Licensed data" and two callouts, "First callout" (TYPE 1) and
// "Bottom callout" (TYPE 3, bottom-anchored for this franchise). `metadata` lines are added to METADATA.
std::string illustrationJob(const std::filesystem::path& picture,
                            const std::vector<std::string>& metadata = {});

}  // namespace testsupport
