#pragma once

// Reference values from the openssl command, computed at test time, independent of the code under test.

#include <string>

namespace testsupport {

// AES-128-CBC of `plain` with hexadecimal `keyHex` and `ivHex`, PKCS#7 padding when `pad`; the raw bytes.
// Throws std::runtime_error when the command fails.
std::string opensslAes128Cbc(const std::string& plain, const std::string& keyHex, const std::string& ivHex,
                             bool pad);
// Base64 of `bytes` on one line (openssl base64 -A).
std::string opensslBase64(const std::string& bytes);

}  // namespace testsupport
