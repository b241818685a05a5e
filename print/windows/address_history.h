#pragma once

// The e-mail dialog's address history: an INI file (METADATA EMAILHISTORY) with the sections
// "USER_EMAIL_TO" and "USER_EMAIL_FROM", keys "1" (oldest) to "10", read and written through the profile
// engine, which follows the user's own links to write their target (dotfiles kept elsewhere) and refuses a
// link another user made in a shared folder; a path that is no regular file is neither read nor written.

#include <cstdint>
#include <string>

class QComboBox;

namespace talvik {

inline constexpr int kAddressHistorySize = 10;
inline constexpr const char* kHistoryTo = "USER_EMAIL_TO";
inline constexpr const char* kHistoryFrom = "USER_EMAIL_FROM";

// The value of the key, or the default when it is missing or empty. `size` is increased by one on entry
// and at most size - 1 bytes come back, cut before a character that would not fit whole.
std::string GetINISetting(const std::string& section, const std::string& key, const std::string& defaultValue,
                          std::int16_t& size, const std::string& file);

// Fills the list from keys 1 to 10 (100 bytes each at most); the first empty value ends it. The box's
// text stays as it was.
void LoadAddressHistory(QComboBox& box, const std::string& section, const std::string& file);
// Adds the box's text (trimmed) unless the list holds it exactly already; with ten entries the oldest
// drops out and the new one is last.
void AddToAddressHistory(QComboBox& box);
// Writes each entry under key 1, 2, ... (trimmed); keys past the list stay. False when the file is unsafe
// or a write fails, with the first reason in `why` ("<file> cannot be written: the disk is full (112)",
// followed by the engine's own words on what it refused).
bool SaveAddressHistory(const QComboBox& box, const std::string& section, const std::string& file,
                        std::string* why = nullptr);

}  // namespace talvik
