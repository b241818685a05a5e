// Deciphering print and picture files into memory, and enciphering them for tests and the catalogue.
#include "platform/decipher/decipher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/system/file_io.h"

namespace platform::decipher {

namespace {

// An enciphered file is the 8-byte header, a 12-byte GCM nonce, the body and a 16-byte tag, so it
// is 36 bytes longer than its plaintext.
constexpr char kMagic[4] = {'T', 'V', 'K', 'C'};
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = kHeaderSize + kNonceSize + kTagSize;
// Hashed, without its terminating zero, in front of the key number to make each key.
constexpr char kKeyLabel[] = "talvik print file key v1";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The destructor cleanses the key on every path out of its scope, including an exception.
struct Key {
  unsigned char bytes[16];
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// The key is the first 16 bytes of SHA-256 over the label followed by the key number's four bytes,
// lowest first. Key number 1 appends 01 00 00 00 and -1 appends ff ff ff ff. The same number
// always gives the same key, so the enciphering and deciphering sides only have to agree on the
// number.
void deriveKey(std::int32_t keyNumber, Key& key) {
  unsigned char input[sizeof kKeyLabel - 1 + 4];
  std::memcpy(input, kKeyLabel, sizeof kKeyLabel - 1);
  auto n = static_cast<std::uint32_t>(keyNumber);
  for (int i = 0; i < 4; ++i) input[sizeof kKeyLabel - 1 + i] = static_cast<unsigned char>(n >> (8 * i));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input, sizeof input, digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::memcpy(key.bytes, digest, 16);
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(input, sizeof input);
}

// Eight bytes: the magic, version byte 1 and three zero bytes. Every check below compares against
// the whole header.
std::string header() {
  std::string h(kMagic, 4);
  h.push_back('\x01');
  h.append(3, '\0');
  return h;
}

// Opens a regular file for reading without following a symlink at its last component; -1 with the reason.
int openRegularFile(const std::string& path, std::uint64_t* size, std::string& error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO before fstat rejects it. O_NOFOLLOW makes the
  // open fail when the last component is a symlink.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // Directories, devices and FIFOs are refused here. The size comes from the same descriptor that
  // is read later.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = path + " is not a regular file";
    return -1;
  }
  *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Reads up to `want` more bytes into `out` after what it holds; false with the reason on a read error.
bool readMore(int fd, const std::string& path, std::string& out, std::uint64_t want, std::string& error) {
  // Grows out by want before reading, then trims it to the bytes actually read. A file that shrank
  // since fstat therefore gives a shorter string, not an error. On a read error the bytes out
  // already held are dropped too.
  const std::size_t had = out.size();
  out.resize(had + static_cast<std::size_t>(want));
  ssize_t got = platform::system::readUpTo(fd, out.data() + had, static_cast<std::size_t>(want));
  if (got < 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    out.clear();
    return false;
  }
  out.resize(had + static_cast<std::size_t>(got));
  return true;
}

// Reads a whole regular file without following a symlink at its last component.
bool readRegularFile(const std::string& path, std::string& out, std::string& error) {
  std::uint64_t size = 0;
  int fd = openRegularFile(path, &size, error);
  if (fd < 0) return false;
  bool ok = true;
  // The limit is checked before any read, so an oversized file takes no memory.
  if (size > kMaxFileSize) {
    error = path + " is too large";
    ok = false;
  } else {
    ok = readMore(fd, path, out, size, error);
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Checks only the header and a length that can hold nonce and tag. It does not check the tag, so
// true does not mean the file will decipher.
bool looksEnciphered(std::string_view data) {
  return data.size() >= kOverhead && data.substr(0, kHeaderSize) == header();
}

namespace {

// Deciphers `buf` (the whole enciphered file) in place: on success `buf` holds the plaintext only.
bool decipherInPlace(std::string& buf, std::int32_t keyNumber, std::string& error) {
  std::string_view in(buf);
  // A wrong magic and a right magic with another version get different messages. buf is emptied on
  // each failure.
  if (in.size() < kOverhead || in.substr(0, 4) != std::string_view(kMagic, 4)) {
    error = "not an enciphered print file";
    buf.clear();
    return false;
  }
  if (in.substr(0, kHeaderSize) != header()) {
    error = "unsupported cipher version";
    buf.clear();
    return false;
  }
  Key key;
  deriveKey(keyNumber, key);
  unsigned char nonce[kNonceSize];
  std::memcpy(nonce, buf.data() + kHeaderSize, kNonceSize);
  unsigned char tag[kTagSize];
  std::memcpy(tag, buf.data() + buf.size() - kTagSize, kTagSize);
  // The body lies between the nonce and the tag: a 100-byte file holds 64 bytes of body starting
  // at offset 20.
  auto* body = reinterpret_cast<unsigned char*>(buf.data() + kHeaderSize + kNonceSize);
  const std::size_t bodySize = buf.size() - kOverhead;

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The header is fed in as additional authenticated data (null output). A changed header
  // therefore fails the tag check just as a changed body does.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(buf.data()),
                              kHeaderSize) == 1;
  // EVP lengths are int: feed large bodies in chunks, deciphering each chunk where it lies.
  std::size_t done = 0;
  while (ok && done < bodySize) {
    // Chunks of 2^28 bytes keep each length within int. GCM writes exactly as many bytes as it
    // reads, so writing the output in place overwrites only the chunk just read.
    std::size_t chunk = std::min<std::size_t>(bodySize - done, 1u << 28);
    ok = EVP_DecryptUpdate(ctx.get(), body + done, &len, body + done, static_cast<int>(chunk)) == 1;
    done += chunk;
  }
  // The expected tag has to be set before the final call, because that is where GCM compares it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  unsigned char final[16];
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), final, &len) == 1;
  if (!ok) {
    // By now the body has been overwritten with plaintext that failed the tag check. It is
    // cleansed so that none of it reaches the caller.
    OPENSSL_cleanse(buf.data(), buf.size());
    buf.clear();
    error = "the file does not decipher with this key (damaged, or enciphered with another key)";
    return false;
  }
  // memmove, because the plaintext moves 20 bytes toward the start of the same buffer.
  std::memmove(buf.data(), body, bodySize);
  buf.resize(bodySize);
  return true;
}

}  // namespace

// Works on a copy, so the input is never changed. On failure data is empty and error says why.
Result decipherBuffer(std::string_view in, std::int32_t keyNumber) {
  Result r;
  r.data.assign(in);
  r.ok = decipherInPlace(r.data, keyNumber, r.error);
  return r;
}

// Each call uses a fresh random nonce, so enciphering the same text twice gives different output.
// The result is 36 bytes longer than the plaintext, with the tag in its last 16 bytes. Failures
// throw rather than return.
std::string encipherBuffer(std::string_view plain, std::int32_t keyNumber) {
  Key key;
  deriveKey(keyNumber, key);
  std::string out = header();
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("no random bytes for the nonce");
  out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  std::size_t bodyAt = out.size();
  out.resize(bodyAt + plain.size() + kTagSize);

  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(out.data()),
                              kHeaderSize) == 1;
  std::size_t done = 0;
  while (ok && done < plain.size()) {
    std::size_t chunk = std::min<std::size_t>(plain.size() - done, 1u << 28);
    ok = EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + bodyAt + done), &len,
                           reinterpret_cast<const unsigned char*>(plain.data() + done),
                           static_cast<int>(chunk)) == 1;
    done += chunk;
  }
  unsigned char final[16];
  // With GCM the final call adds no body bytes. The tag is fetched after it, straight into the
  // last 16 bytes of out.
  ok =
      ok && EVP_EncryptFinal_ex(ctx.get(), final, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + bodyAt + plain.size()) == 1;
  if (!ok) throw std::runtime_error("AES-128-GCM encryption failed");
  return out;
}

// Opens the file, reads and checks the header, then reads the rest and deciphers it in place.
// Every failure leaves data empty and puts the path in the error.
Result decipherFile(const std::string& path, std::int32_t keyNumber, std::uint64_t maxPlainSize) {
  Result r;
  std::uint64_t size = 0;
  int fd = openRegularFile(path, &size, r.error);
  if (fd < 0) return r;
  // The header says whether the file is ours at all: nothing more is read of a file that is not, and
  // nothing larger than the caller can use is read either.
  std::string& buf = r.data;
  // Reads at most 8 bytes first, so a file that is not ours, or is too large, is rejected before
  // the rest is read.
  bool ok = readMore(fd, path, buf, std::min<std::uint64_t>(size, kHeaderSize), r.error);
  if (ok) {
    if (buf.size() < kHeaderSize || size < kOverhead ||
        std::string_view(buf).substr(0, 4) != std::string_view(kMagic, 4)) {
      r.error = path + ": not an enciphered print file";
      ok = false;
    } else if (buf != header()) {
      r.error = path + ": unsupported cipher version";
      ok = false;
    } else if (size - kOverhead > std::min(maxPlainSize, kMaxFileSize)) {
      r.error = path + ": too large (" + std::to_string(size) + " bytes)";
      ok = false;
    } else {
      // Appends the rest of the file after the header, so buf holds the whole file as
      // decipherInPlace expects. A file that shrank meanwhile then fails there, on length or on
      // the tag.
      ok = readMore(fd, path, buf, size - kHeaderSize, r.error);
    }
  }
  ::close(fd);
  if (!ok) {
    buf.clear();
    return r;
  }
  r.ok = decipherInPlace(buf, keyNumber, r.error);
  if (!r.ok) r.error = path + ": " + r.error;
  return r;
}

// error may be null; on success it is left untouched.
bool encipherFile(const std::string& in, const std::string& out, std::int32_t keyNumber, std::string* error) {
  std::string plain, err;
  if (!readRegularFile(in, plain, err)) {
    if (error) *error = err;
    return false;
  }
  std::string data;
  try {
    data = encipherBuffer(plain, keyNumber);
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  std::string refused;
  // O_EXCL refuses an existing name, so no file is overwritten. A non-empty refused reason
  // replaces errno in the message.
  int fd = platform::system::openInFolder(out, O_WRONLY | O_CREAT | O_EXCL, 0600, &refused);
  if (fd < 0) {
    if (error)
      *error = "cannot create " + out + ": " +
               (refused.empty() ? std::strerror(errno) : platform::system::foreignLinkReason(refused));
    return false;
  }
  // A write past the file-size limit would raise SIGXFSZ and end the program with the file cut: it fails
  // here instead, as it would with the signal ignored.
  int failure = platform::system::fileSizeLimitError(data.size());
  // fileSizeLimitError and writeFully return an errno value, 0 on success, which is passed to
  // strerror below.
  if (!failure) failure = platform::system::writeFully(fd, data.data(), data.size());
  // fsync means that success covers the data reaching storage. A close error counts only when
  // nothing failed before it, so the first error is the one reported.
  if (!failure && ::fsync(fd) != 0) failure = errno;
  struct stat made {};
  // Records the identity of the file made here before close, for the check below.
  const bool haveMade = ::fstat(fd, &made) == 0;
  if (::close(fd) != 0 && !failure) failure = errno;
  if (failure) {
    // Only the file made here goes: a name that leads elsewhere by now is left alone.
    struct stat named {};
    // lstat, not stat: a symlink now at the name is compared as itself, so it never matches and
    // nothing is unlinked.
    if (haveMade && ::lstat(out.c_str(), &named) == 0 && named.st_dev == made.st_dev &&
        named.st_ino == made.st_ino)
      ::unlink(out.c_str());
    if (error) *error = "cannot write " + out + ": " + std::strerror(failure);
  }
  return failure == 0;
}

}  // namespace platform::decipher
