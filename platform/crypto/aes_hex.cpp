// AES-128 encryption through OpenSSL, hexadecimal and base64 texts.
#include "platform/crypto/aes_hex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace platform::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Accepts both cases; an empty text passes.
bool isHexDigits(std::string_view hex) {
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

// The buffer holds two digits for each byte plus the terminating zero that OPENSSL_buf2hexstr_ex
// writes. The zero separator asks for no separators, so three bytes give six upper-case digits. On
// failure the partial text is wiped and "" is returned, the same result as for no bytes.
std::string hexFromBytes(std::string_view bytes) {
  if (bytes.empty()) return {};
  std::string out(bytes.size() * 2 + 1, '\0');
  std::size_t len = 0;
  if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len,
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<long>(bytes.size()), '\0') != 1) {
    wipe(out);
    return {};
  }
  out.resize(len - 1);  // the length counts the terminating zero
  return out;
}

// out is cleared first, so it is empty on every false return; an empty text is valid and gives no
// bytes. An odd length and stray characters are both rejected here, before OpenSSL sees the text.
// Example: "0aFF" gives the two bytes 0x0a and 0xff.
bool bytesFromHex(std::string_view hex, std::string* out) {
  out->clear();
  if (hex.empty()) return true;
  // OpenSSL reads a text with a terminating zero; the copy may hold a secret.
  std::string text(hex);
  WipeOnExit wipeText(text);
  if (text.size() % 2 != 0 || !isHexDigits(text)) return false;
  std::string bytes(text.size() / 2, '\0');
  std::size_t len = 0;
  if (OPENSSL_hexstr2buf_ex(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), &len, text.c_str(),
                            '\0') != 1) {
    wipe(bytes);
    return false;
  }
  // len is the number of bytes OpenSSL wrote, at most half the text's length.
  bytes.resize(len);
  *out = std::move(bytes);
  return true;
}

// Runs its checks in the order mode, key, IV, input, so a call wrong in several ways reports the
// first fault. Key and IV must each be exactly 32 digits, which is 16 bytes. An empty input counts
// as whole blocks and gives an empty output with kCipherOk. Example: 64 input digits decode to 32
// bytes, encrypt to 32 bytes and come back as 64 upper-case digits.
int aes128EncryptHex(std::string_view input, std::string_view key, std::string_view iv, std::string_view mode,
                     std::string* output) {
  output->clear();
  if (mode != "CBC") return kBadMode;
  std::string keyBytes, ivBytes, plain;
  WipeOnExit w1(keyBytes), w2(ivBytes), w3(plain);
  if (key.size() != 32 || !bytesFromHex(key, &keyBytes)) return kBadKeyHex;
  if (iv.size() != 32 || !bytesFromHex(iv, &ivBytes)) return kBadIvHex;
  if (!bytesFromHex(input, &plain) || plain.size() % 16 != 0) return kBadInputHex;

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  // Leaves one block of room past the input for whatever EVP_EncryptFinal_ex may add. With padding
  // off it adds nothing, so len + tail equals the input size.
  std::string cipher(plain.size() + 16, '\0');
  auto* cout = reinterpret_cast<unsigned char*>(cipher.data());
  int len = 0, tail = 0;
  // The caller pads the text: the cipher's own padding is off, so the text is padded once only.
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                         reinterpret_cast<const unsigned char*>(keyBytes.data()),
                         reinterpret_cast<const unsigned char*>(ivBytes.data())) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cout, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cout + len, &tail) == 1;
  // The guards wipe the key, IV and plaintext buffers on this return and on every other.
  if (!ok) return kCipherFailed;
  cipher.resize(static_cast<std::size_t>(len + tail));
  *output = hexFromBytes(cipher);
  return kCipherOk;
}

// The buffer size follows the formula: 4 bytes make two groups, so 8 characters plus the zero.
std::string base64Encode(std::string_view bytes) {
  // Four characters for every started group of three bytes, and EVP_EncodeBlock's terminating zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the number of characters without the zero, for example 8 of the 9
  // reserved, ending in "==" for 4 bytes. An empty input yields 0 and an empty string.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

void wipe(std::string& text) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop, unlike a plain memset
  // of memory about to be released.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace platform::crypto
