#pragma once

// AES-128 and the text forms around it (OpenSSL EVP): hexadecimal text to and from bytes, AES-128-CBC over
// hexadecimal text with the caller's own padding, and base64. Key, IV and plaintext are secrets: nothing
// here logs them, and every working buffer that held them is wiped before it is released.

#include <string>
#include <string_view>

namespace platform::crypto {

// Failure numbers of aes128EncryptHex (0 is success); callers show them as "error N".
inline constexpr int kCipherOk = 0;
inline constexpr int kBadInputHex = 1;   // the input is not hexadecimal or not whole 16-byte blocks
inline constexpr int kBadKeyHex = 2;     // the key is not exactly 32 hexadecimal digits
inline constexpr int kBadIvHex = 3;      // the IV is not exactly 32 hexadecimal digits
inline constexpr int kBadMode = 4;       // the mode is not "CBC"
inline constexpr int kCipherFailed = 9;  // the cipher itself failed

// Bytes as upper-case hexadecimal text, two digits a byte ("" for none).
std::string hexFromBytes(std::string_view bytes);
// The bytes of hexadecimal text (either case); false, with `out` empty, when the text is not an even
// number of hexadecimal digits.
bool bytesFromHex(std::string_view hex, std::string* out);

// Encrypts hexadecimal `input` (whole blocks: the caller pads) with AES-128 in `mode` ("CBC"), hexadecimal
// `key` and `iv`; `output` gets upper-case hexadecimal text as long as the input. Returns one of the numbers
// above; `output` is empty on failure.
int aes128EncryptHex(std::string_view input, std::string_view key, std::string_view iv, std::string_view mode,
                     std::string* output);

// Base64 (RFC 4648: "+" and "/", "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);

// Overwrites the text's bytes (OPENSSL_cleanse) and empties it.
void wipe(std::string& text);

// Wipes a text when it leaves scope.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace platform::crypto
