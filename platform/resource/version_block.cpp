// Version blocks: the version resource's strings, encoded and decoded.
#include "platform/resource/version_block.h"

#include <cstring>

namespace platform::resource {

namespace {
// Four identifying bytes that open every encoded block; decoding rejects input that does not start
// with them.
constexpr char kMagic[4] = {'K', 'V', 'V', 'I'};
// Integers are written little-endian, so put16 of 0x1234 appends 0x34, then 0x12.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t* p) {
  // The top byte is widened to uint32_t before its shift, so the shift into bit 31 happens on an
  // unsigned value.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}
}  // namespace

// Returns the first entry with that key; the pointer is invalidated when strings reallocates.
VersionString* VersionBlock::find(const std::string& key) {
  for (auto& s : strings)
    if (s.key == key) return &s;
  return nullptr;
}

std::u16string makeSlot(const std::u16string& text, size_t units) {
  // Longer text is cut and shorter text is zero-padded: "abc" in 5 units gives "abc\0\0".
  std::u16string slot = text.substr(0, units);
  slot.resize(units, u'\0');
  return slot;
}

std::u16string slotText(const std::u16string& slot) {
  // A slot with no zero yields npos here, so the whole slot is returned.
  return slot.substr(0, slot.find(u'\0'));
}

std::vector<uint8_t> encodeVersionBlock(const VersionBlock& b) {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  put16(out, b.language);
  put16(out, b.codePage);
  put32(out, b.fileVersionMs);
  put32(out, b.fileVersionLs);
  put32(out, b.productVersionMs);
  put32(out, b.productVersionLs);
  put16(out, uint16_t(b.strings.size()));
  for (const auto& s : b.strings) {
    put16(out, uint16_t(s.key.size()));
    put16(out, uint16_t(s.slot.size()));
    out.insert(out.end(), s.key.begin(), s.key.end());
    for (char16_t c : s.slot) put16(out, uint16_t(c));
  }
  return out;
}

std::optional<VersionBlock> decodeVersionBlock(const std::vector<uint8_t>& bytes) {
  // 26 bytes: 4 magic, 2 language, 2 code page, 16 for the four version words, 2 for the count.
  const size_t head = 4 + 2 + 2 + 16 + 2;
  if (bytes.size() < head || std::memcmp(bytes.data(), kMagic, 4) != 0) return std::nullopt;
  const uint8_t* p = bytes.data();
  VersionBlock b;
  b.language = get16(p + 4);
  b.codePage = get16(p + 6);
  b.fileVersionMs = get32(p + 8);
  b.fileVersionLs = get32(p + 12);
  b.productVersionMs = get32(p + 16);
  b.productVersionLs = get32(p + 20);
  const size_t count = get16(p + 24);
  size_t pos = head;
  for (size_t i = 0; i < count; ++i) {
    // pos never passes size, so this subtraction cannot wrap; any truncated entry rejects the
    // whole block.
    if (bytes.size() - pos < 4) return std::nullopt;
    const size_t keyLen = get16(p + pos);
    const size_t units = get16(p + pos + 2);
    pos += 4;
    if (bytes.size() - pos < keyLen + 2 * units) return std::nullopt;
    VersionString s;
    s.key.assign(reinterpret_cast<const char*>(p + pos), keyLen);
    pos += keyLen;
    for (size_t k = 0; k < units; ++k, pos += 2) s.slot += char16_t(get16(p + pos));
    b.strings.push_back(std::move(s));
  }
  // Bytes after the last counted entry are ignored.
  return b;
}

}  // namespace platform::resource
