// Output target and locale values of the formatting engine.
#include <langinfo.h>

#include <cstdlib>

#include "lib/string/internal/format.h"

namespace lib::string::internal {

// The buffer starts at the format's length rounded up to 64, and the last byte is held back for
// the NUL.
bool Sink::initAlloc(size_t formatLength) {
  allocating_ = true;
  allocated_ = initialAllocation(formatLength);
  base_ = cur_ = static_cast<char*>(std::malloc(allocated_));
  if (!base_) return false;
  end_ = base_ + allocated_ - 1;
  return true;
}

bool Sink::grow(size_t extra) {
  // This counts the bytes written, the new bytes and the NUL; for example 64 allocated and 150
  // needed grow to 192, the next multiple of 64.
  size_t needed = static_cast<size_t>(cur_ - base_) + extra + 1;
  // Past kMaxOutput the length could not be returned as an int.
  if (needed > kMaxOutput + 1) {
    failed_ = true;
    return false;
  }
  size_t size = grownAllocation(allocated_, needed);
  char* p = static_cast<char*>(std::realloc(base_, size));
  if (!p) {
    failed_ = true;
    return false;
  }
  // cur_ is rebased from the old base_ before base_ changes, since realloc may move the block.
  cur_ = p + (cur_ - base_);
  base_ = p;
  end_ = p + size - 1;
  allocated_ = size;
  return true;
}

void Sink::putSlow(const char* s, size_t n) {
  if (failed_) return;
  if (allocating_) {
    if (!grow(n)) {
      end_ = cur_;  // later writes come here and are ignored
      return;
    }
    std::memcpy(cur_, s, n);
    cur_ += n;
    return;
  }
  // Fixed mode stores what fits before end_ and counts the rest, so length() still gives the
  // complete text's length.
  size_t room = static_cast<size_t>(end_ - cur_);
  std::memcpy(cur_, s, room);
  cur_ += room;
  dropped_ += n - room;
}

void Sink::padSlow(char c, size_t n) {
  if (failed_) return;
  if (allocating_) {
    if (!grow(n)) {
      end_ = cur_;
      return;
    }
    std::memset(cur_, c, n);
    cur_ += n;
    return;
  }
  size_t room = static_cast<size_t>(end_ - cur_);
  std::memset(cur_, c, room);
  cur_ += room;
  dropped_ += n - room;
}

// Allocating mode hands over the string only on success and frees it otherwise; fixed mode writes
// the NUL at cur_, which never passes end_, except when size was 0.
int Sink::finish(char** outbuf) {
  if (allocating_) {
    if (failed_ || length() > kMaxOutput) {
      std::free(base_);
      return -1;
    }
    *cur_ = '\0';
    *outbuf = base_;
    return static_cast<int>(cur_ - base_);
  }
  if (hasRoom_) *cur_ = '\0';
  if (failed_ || length() > kMaxOutput) return -1;
  return static_cast<int>(length());
}

namespace {
// The first character (a whole UTF-8 sequence) of a locale text.
unsigned char firstCharacter(const char* text, char* dst) {
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  // The lead byte gives the sequence length, and a continuation byte counts as one; copying stops
  // at a NUL, so a cut sequence keeps only the bytes present.
  size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t i = 0;
  while (i < n && text[i] != '\0') {
    dst[i] = text[i];
    ++i;
  }
  if (lead == 0) i = 0;
  dst[i] = '\0';
  return static_cast<unsigned char>(i);
}
}  // namespace

void LocaleNumeric::load() {
  loaded = true;
  pointLen = firstCharacter(nl_langinfo(RADIXCHAR), point);
  // An empty radix text falls back to '.'.
  if (pointLen == 0) pointLen = firstCharacter(".", point);
  sepLen = firstCharacter(nl_langinfo(THOUSEP), sep);
  const char* g = nl_langinfo(GROUPING);
  // An empty grouping string (or no separator) means no grouping.
  grouping = (g && *g && sepLen) ? g : "\x7f";
}

namespace {
bool stopsGrouping(char g) {
  // A size of zero or less, or 127, ends grouping, and the remaining digits form one group.
  return static_cast<signed char>(g) <= 0 || g == 127;
}
}  // namespace

size_t groupedLength(size_t n, const LocaleNumeric& loc) {
  const char* g = loc.grouping;
  size_t total = n;
  size_t left = n;
  // Groups are taken from the right while more digits remain than the current size; with size 3, 7
  // digits leave 4 and then 1, which adds two separators.
  while (!stopsGrouping(*g) && left > static_cast<size_t>(*g)) {
    left -= static_cast<size_t>(*g);
    total += loc.sepLen;
    if (g[1] != '\0') ++g;  // the last size repeats
  }
  return total;
}

char* groupDigitsBackwards(const char* digits, size_t n, char* end, const LocaleNumeric& loc) {
  const char* g = loc.grouping;
  char* p = end;
  size_t left = n;
  // This follows groupedLength step for step, so end needs exactly that many bytes before it.
  while (!stopsGrouping(*g) && left > static_cast<size_t>(*g)) {
    size_t k = static_cast<size_t>(*g);
    p -= k;
    std::memcpy(p, digits + left - k, k);
    left -= k;
    p -= loc.sepLen;
    std::memcpy(p, loc.sep, loc.sepLen);
    if (g[1] != '\0') ++g;
  }
  p -= left;
  std::memcpy(p, digits, left);
  return p;
}

}  // namespace lib::string::internal
