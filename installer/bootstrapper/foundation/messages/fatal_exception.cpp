// The error that ends a run: its number, its message text and the values put into it.
#include "installer/bootstrapper/foundation/messages/fatal_exception.h"

#include "installer/bootstrapper/foundation/messages/secret_values.h"
#include "installer/bootstrapper/foundation/messages/string_table.h"
#include "platform/system/error_codes.h"

// The system error is taken when the exception is constructed, not when it is caught.
CFatalException::CFatalException() : id(kErrUnknown), lastError(platform::system::lastError()) {}

CFatalException::CFatalException(int id_, uint32_t lastError_) : id(id_), lastError(lastError_) {}

CFatalException::CFatalException(int id_, const std::string& one, uint32_t lastError_)
    : id(id_), lastError(lastError_), payloadOne(one) {}

CFatalException::CFatalException(int id_, const std::string& one, const std::string& two, uint32_t lastError_)
    : id(id_), lastError(lastError_), payloadOne(one), payloadTwo(two) {}

// A '%' that begins no placeholder is copied as it is. For example, "Cannot open %PayloadOne
// (%error)" with payload "a%errorb" and error 5 gives "Cannot open a%errorb (5)", because payload
// text is never matched again.
std::string CFatalException::Substitute(const std::string& text, int32_t errorNumber, const std::string& one,
                                        const std::string& two) {
  static const std::string kError = "%error";
  static const std::string kOne = "%PayloadOne";
  static const std::string kTwo = "%PayloadTwo";
  std::string out;
  out.reserve(text.size() + one.size() + two.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '%') {
      if (text.compare(i, kError.size(), kError) == 0) {
        out += std::to_string(errorNumber);
        i += kError.size();
        continue;
      }
      if (text.compare(i, kOne.size(), kOne) == 0) {
        out += one;
        i += kOne.size();
        continue;
      }
      if (text.compare(i, kTwo.size(), kTwo) == 0) {
        out += two;
        i += kTwo.size();
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The number is cast to a signed value, so 4294967295 appears as -1.
void CFatalException::ReplaceErrorNumber(std::string& text) const {
  std::string out;
  const std::string key = "%error";
  size_t pos = 0;
  for (size_t hit; (hit = text.find(key, pos)) != std::string::npos; pos = hit + key.size()) {
    out.append(text, pos, hit - pos);
    out += std::to_string(static_cast<int32_t>(lastError));
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// The id stays kErrFileNotInPackage for anyone who tests it; only the message text changes.
CFatalException CFatalException::NotFound(const std::string& path, uint32_t lastError) {
  CFatalException e(kErrFileNotInPackage, path, lastError);
  e.textId = kErrPathNotFound;
  return e;
}

// A textId of 0 or more chooses the text. The payloads go in raw, secret values included.
std::string CFatalException::GetMessage(uint16_t languageId) const {
  return Substitute(LoadLocalizedString(static_cast<uint32_t>(textId >= 0 ? textId : id), languageId),
                    static_cast<int32_t>(lastError), payloadOne, payloadTwo);
}

// Only the payloads pass through ShownValue; the error number and the table text are used as they
// are.
std::string CFatalException::GetShownMessage(uint16_t languageId) const {
  return Substitute(LoadLocalizedString(static_cast<uint32_t>(textId >= 0 ? textId : id), languageId),
                    static_cast<int32_t>(lastError), ShownValue(payloadOne), ShownValue(payloadTwo));
}
