#pragma once

// The installer's one exception type: an error id with its payload.

#include <cstdint>
#include <string>

#include "installer/bootstrapper/foundation/messages/error_ids.h"

// The installer's only exception type: an error id (its string-table id), the system error number at the
// time, and two payload texts for the message. Thrown by value, caught by reference.
class CFatalException {
 public:
  // Id 1 with the calling thread's last system error.
  CFatalException();
  CFatalException(int id, uint32_t lastError);
  CFatalException(int id, const std::string& payloadOne, uint32_t lastError);
  CFatalException(int id, const std::string& payloadOne, const std::string& payloadTwo, uint32_t lastError);

  // Id 3 (a file or package not found) for a path that does not exist at all, with the message "Path ...
  // was not found": the message of id 3 itself speaks of a damaged package, which would send the user
  // looking for a fault that is not there.
  static CFatalException NotFound(const std::string& path, uint32_t lastError);

  // The user message in that language (fallback English) with the placeholders filled in.
  std::string GetMessage(uint16_t languageId) const;
  // The message as the user and the log are shown it: a payload that is a secret value of the run masked
  // whole, one that holds such values with them masked (ShownValue); the message's own words as they are.
  std::string GetShownMessage(uint16_t languageId) const;
  // Replaces every "%error" by the system error number (signed decimal).
  void ReplaceErrorNumber(std::string& text) const;

  // Fills "%error", "%PayloadOne" and "%PayloadTwo" in one pass over `text`: what a payload brings in is
  // never expanded again.
  static std::string Substitute(const std::string& text, int32_t errorNumber, const std::string& payloadOne,
                                const std::string& payloadTwo);

  int id;
  uint32_t lastError;
  std::string payloadOne;
  std::string payloadTwo;
  // The string-table id of the message when it is not `id`'s own; -1: `id`'s.
  int textId = -1;
};
