#pragma once

// The installer's message tables in five languages.

#include <cstdint>
#include <string>
#include <vector>

// The program's message tables, kept under the language ids 1033 (English), 7 (German), 12 (French),
// 16 (Italian) and 17 (Japanese).

// The string `id` for `languageId`: the table of that exact id, else of its primary language, else 1033;
// a missing or empty string there is taken from 1033; empty when none has it.
std::string LoadLocalizedString(uint32_t id, uint32_t languageId);

// The language ids that have a table, and the ids each holds (for tests and tools).
std::vector<uint16_t> StringTableLanguages();
std::vector<uint32_t> StringTableIds(uint16_t tableLanguage);
// The string of exactly that table, without any fallback; empty when it has none.
std::string StringTableEntry(uint16_t tableLanguage, uint32_t id);
