// The formatting engine: the standard printf format plus positional arguments, grouping, the extra
// length modifiers and conversions, and UTF-8-aware strings (see str.h).
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <optional>

#include "lib/misc/mem.h"
#include "lib/string/internal/format.h"
#include "lib/string/internal/utf16.h"
#include "lib/string/str.h"
#include "lib/unicode/codeset_utf8.h"

namespace lib::string::internal {
namespace {

// Integer length modifiers as parseSpec records them. argTypeOf and convert fetch a long long for
// both kSzLong and kSzLLong, while storeCount writes each to its own type.
enum Size : unsigned char { kSzInt, kSzChar, kSzShort, kSzLong, kSzLLong };

// One parsed conversion. A prec of -1 means no precision was given, and conv holds the conversion
// character, or '\0' when the format ended inside the spec.
struct Spec {
  unsigned flags = 0;
  int width = 0;
  int prec = -1;
  Size size = kSzInt;
  bool wide = false;  // exactly "l" (also C and S): the argument is UTF-16
  bool bad = false;   // a number too large for an int
  char conv = 0;
};

// Argument classes after default promotion, used by the positional pre-pass. A kTUnused position,
// never named by the format, is still read as an int so that the positions after it are reached.
enum ArgType : unsigned char { kTUnused, kTInt, kTLLong, kTPtr, kTDouble, kTLongDouble };

// One fetched argument; readers use the member that matches the type recorded for its position.
union ArgValue {
  long long i;
  double d;
  long double ld;
  void* p;
};

// Slots kept inline in ArgTable before it allocates. Index 0 is never used, so positions 1 to 7
// fit without allocation.
constexpr size_t kStaticArgs = 8;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a decimal number; false when it does not fit an int.
const char* readNumber(const char* p, int& value, bool& bad) {
  long long n = 0;
  while (isDigit(*p)) {
    n = n * 10 + (*p++ - '0');
    // Each extra digit clamps the value to kMaxOutput and sets bad instead of overflowing; run
    // then fails the call for that spec.
    if (n > static_cast<long long>(kMaxOutput)) {
      bad = true;
      n = kMaxOutput;
    }
  }
  value = static_cast<int>(n);
  return p;
}

// Parses one conversion after its '%'. The handler supplies star arguments and positions, so the same
// parser serves the output pass and the pre-pass that types positional arguments.
template <class Handler>
const char* parseSpec(const char* fmt, Spec& s, Handler& h) {
  // Flags, width, precision and length modifiers may come in any order and may repeat. The first
  // character that is none of them becomes the conversion and ends the parse.
  for (;;) {
    char ch = *fmt++;
    switch (ch) {
      case ' ':
        s.flags |= kSpace;
        break;
      case '#':
        s.flags |= kAlt;
        break;
      case '\'':
        s.flags |= kGroup;
        break;
      case '-':
        s.flags |= kLeft;
        break;
      case '+':
        s.flags |= kPlus;
        break;
      case '0':
        s.flags |= kZero;
        break;
      case '*': {
        int v = 0;
        fmt = h.star(fmt, v);
        if (v < 0) {
          // A negative width means '-' and its absolute value.
          s.flags |= kLeft;
          // The lowest int has no positive counterpart, so the spec is marked bad and run fails
          // the call.
          if (v == -2147483647 - 1) {
            s.bad = true;
            v = 0;
          } else {
            v = -v;
          }
        }
        s.width = v;
        break;
      }
      // A negative '*' precision counts as none (-1). A '.' with no digits after it reads 0,
      // because readNumber stores 0 when no digit follows.
      case '.':
        if (*fmt == '*') {
          int v = 0;
          fmt = h.star(fmt + 1, v);
          s.prec = v < 0 ? -1 : v;
        } else {
          fmt = readNumber(fmt, s.prec, s.bad);
        }
        break;
      // Digits are a width, or an argument position when '$' follows: "%12d" gives width 12,
      // "%2$d" makes argument 2 the next one. '0' is taken earlier as a flag, so in "%012d" the
      // width is 12.
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        int n = 0;
        fmt = readNumber(fmt - 1, n, s.bad);
        if (*fmt == '$') {
          ++fmt;
          // A position past INT_MAX fails the call; it must not reach the argument table.
          if (!s.bad) h.position(n);
        } else {
          s.width = n;
        }
        break;
      }
      // A second 'h' gives char size ("hh"); a third flips back to short.
      case 'h':
        s.size = s.size == kSzShort ? kSzChar : kSzShort;
        s.wide = false;
        break;
      // One 'l' gives long and marks wide, so c and s take UTF-16. A second 'l' gives long long
      // and clears wide.
      case 'l':
        if (s.wide) {
          s.size = kSzLLong;
          s.wide = false;
        } else {
          s.size = kSzLong;
          s.wide = true;
        }
        break;
      // L also sets long long, so an integer conversion after it fetches a long long.
      case 'L':
        s.flags |= kLongDouble;
        s.size = kSzLLong;
        s.wide = false;
        break;
      case 'q':
      case 'j':
        s.size = kSzLLong;
        s.wide = false;
        break;
      case 'z':
      case 't':
      case 'Z':
        s.size = kSzLong;
        s.wide = false;
        break;
      // "I64" gives long long, "I32" gives int, and a bare "I" gives long.
      case 'I':
        s.wide = false;
        if (fmt[0] == '6' && fmt[1] == '4') {
          s.size = kSzLLong;
          fmt += 2;
        } else if (fmt[0] == '3' && fmt[1] == '2') {
          s.size = kSzInt;
          fmt += 2;
        } else {
          s.size = kSzLong;
        }
        break;
      // D, O and U are the long forms of d, o and u, and they end the spec.
      case 'D':
      case 'O':
      case 'U':
        s.size = kSzLong;
        s.wide = false;
        s.conv = static_cast<char>(ch - 'A' + 'a');
        return fmt;
      // C and S are c and s with a UTF-16 argument, whatever modifiers came before them.
      case 'C':
      case 'S':
        s.wide = true;
        s.conv = static_cast<char>(ch - 'A' + 'a');
        return fmt;
      default:
        s.conv = ch;  // '\0' ends the format
        return fmt;
    }
  }
}

// Gives the type the pre-pass records for a conversion. It must agree with the getter convert
// calls for the same spec, or the table would fetch one type while the conversion reads another.
// Conversions with no argument, such as '%' and 'a', give kTUnused.
ArgType argTypeOf(const Spec& s) {
  switch (s.conv) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      return s.size >= kSzLong ? kTLLong : kTInt;
    case 'c':
      return kTInt;
    case 's':
    case 'p':
    case 'n':
      return kTPtr;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      return (s.flags & kLongDouble) ? kTLongDouble : kTDouble;
    default:
      return kTUnused;
  }
}

// Positional arguments: types found by a pre-pass over the whole format, then every value fetched once.
class ArgTable {
 public:
  ArgTable() = default;
  ArgTable(const ArgTable&) = delete;
  ArgTable& operator=(const ArgTable&) = delete;
  ~ArgTable() {
    if (types_ != staticTypes_) Mem_Free(types_);
    if (values_ != staticValues_) Mem_Free(values_);
  }

  // The format is walked once with PrePass to record each position's type. The values are then
  // fetched in position order, because va_arg only moves forward.
  void build(const char* format, va_list ap) {
    PrePass pass{*this};
    const char* fmt = format;
    for (;;) {
      fmt = std::strchr(fmt, '%');
      if (!fmt) break;
      Spec s;
      fmt = parseSpec(fmt + 1, s, pass);
      // A format ending inside a spec ends the pre-pass where run would end its output.
      if (s.conv == '\0') break;
      ArgType t = argTypeOf(s);
      // Only conversions that take an argument advance the position.
      if (t != kTUnused) {
        set(pass.next, t);
        ++pass.next;
      }
    }
    // values_ is sized only after every position is known. Up to kStaticArgs entries (count_ of 8
    // or less) stay in the inline array.
    if (count_ > kStaticArgs) values_ = static_cast<ArgValue*>(Mem_AllocOrPanic(sizeof(ArgValue) * count_));
    for (size_t i = 1; i < count_; ++i) {
      switch (types_[i]) {
        case kTUnused:
        case kTInt:
          values_[i].i = va_arg(ap, int);
          break;
        case kTLLong:
          values_[i].i = va_arg(ap, long long);
          break;
        case kTPtr:
          values_[i].p = va_arg(ap, void*);
          break;
        case kTDouble:
          values_[i].d = va_arg(ap, double);
          break;
        case kTLongDouble:
          values_[i].ld = va_arg(ap, long double);
          break;
      }
    }
  }

  // Position 0, or a position past the highest one recorded, gives a zero value rather than a read
  // outside the table.
  ArgValue at(int index) const {
    if (index > 0 && static_cast<size_t>(index) < count_) return values_[index];
    return ArgValue{0};
  }

 private:
  // Mirrors Engine's star and position handlers, but records types instead of fetching values.
  // next is the position the following argument takes.
  struct PrePass {
    ArgTable& table;
    int next = 1;
    const char* star(const char* fmt, int& v) {
      v = 0;
      const char* cp = fmt;
      int n = 0;
      bool bad = false;
      cp = readNumber(cp, n, bad);
      // A "*N$" gives position N an int type and leaves next alone; a plain '*' takes next and
      // advances it.
      if (*cp == '$' && n > 0) {
        if (!bad) table.set(n, kTInt);
        return cp + 1;
      }
      table.set(next++, kTInt);
      return fmt;
    }
    void position(int n) { next = n; }
  };

  void set(int position, ArgType t) {
    // Positions at or below zero are ignored.
    if (position <= 0) return;
    // Sizes in size_t: an index near INT_MAX must not wrap.
    const size_t index = static_cast<size_t>(position);
    if (index >= capacity_) {
      // Grows to the larger of twice its size and the index + 1.
      size_t grown = 2 * capacity_ > index + 1 ? 2 * capacity_ : index + 1;
      ArgType* p = static_cast<ArgType*>(Mem_AllocOrPanic(grown));
      std::memcpy(p, types_, capacity_);
      std::memset(p + capacity_, kTUnused, grown - capacity_);
      if (types_ != staticTypes_) Mem_Free(types_);
      types_ = p;
      capacity_ = grown;
    }
    // A position used more than once keeps the type of its last use.
    types_[index] = t;
    if (index + 1 > count_) count_ = index + 1;
  }

  ArgType staticTypes_[kStaticArgs] = {};
  ArgValue staticValues_[kStaticArgs];
  ArgType* types_ = staticTypes_;
  ArgValue* values_ = staticValues_;
  size_t capacity_ = kStaticArgs;
  // One past the highest position recorded; it starts at 1 because positions count from 1.
  size_t count_ = 1;
};

// The two digits of each value from 0 to 99, so each division by 100 writes two characters.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes v's decimal digits so they end just before `end`, and returns the first digit. Values
// that fit in 32 bits use unsigned arithmetic. Example: 1234 writes "34", then "12"; 0 writes "0".
inline char* decimalBackwards(unsigned long long v, char* end) {
  char* cp = end;
  if (v <= 0xFFFFFFFFu) {
    unsigned w = static_cast<unsigned>(v);
    while (w >= 100) {
      unsigned r = w % 100;
      w /= 100;
      cp -= 2;
      std::memcpy(cp, kDigitPairs + 2 * r, 2);
    }
    if (w >= 10) {
      cp -= 2;
      std::memcpy(cp, kDigitPairs + 2 * w, 2);
    } else {
      *--cp = static_cast<char>('0' + w);
    }
    return cp;
  }
  while (v >= 100) {
    unsigned r = static_cast<unsigned>(v % 100);
    v /= 100;
    cp -= 2;
    std::memcpy(cp, kDigitPairs + 2 * r, 2);
  }
  if (v >= 10) {
    cp -= 2;
    std::memcpy(cp, kDigitPairs + 2 * v, 2);
  } else {
    *--cp = static_cast<char>('0' + v);
  }
  return cp;
}

// Length of a string under a precision, never ending inside a UTF-8 sequence.
size_t preciseLength(const char* s, int prec) {
  // strnlen stops at prec bytes, so the string needs no terminator within its precision.
  return CodeSet_Utf8Boundary(strnlen(s, static_cast<size_t>(prec)), s);
}

// The next '%' or the terminating NUL. Literal runs are mostly short: a byte loop first, then the
// library's vector search for long ones.
inline const char* findPercent(const char* p) {
  // Up to eight bytes are checked one at a time. strchrnul returns the NUL's address when no '%'
  // is left, so the caller sees the end either way.
  for (int i = 0; i < 8; ++i, ++p) {
    if (*p == '%' || *p == '\0') return p;
  }
  return strchrnul(p, '%');
}

// Runs one formatting call. run copies literal text to the Sink and passes each conversion to
// convert. Arguments are fetched in sequence from ap_ until the first positional reference; from
// then on every fetch goes through the ArgTable built from orig_.
class Engine {
 public:
  // ap_ is used up by sequential fetches, while orig_ stays at the first argument for a positional
  // pre-pass that may come later.
  Engine(Sink& out, const char* format, va_list ap) : out_(out), format_(format) {
    va_copy(ap_, ap);
    va_copy(orig_, ap);
  }
  ~Engine() {
    va_end(ap_);
    va_end(orig_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void run() {
    const char* fmt = format_;
    for (;;) {
      const char* pct = findPercent(fmt);
      if (pct != fmt) out_.put(fmt, static_cast<size_t>(pct - fmt));
      if (*pct == '\0') return;
      Spec s;
      fmt = parseSpec(pct + 1, s, *this);
      // A number that was too large, or an earlier output failure, ends the call as a failure
      // before anything of this conversion is printed.
      if (s.bad || out_.failed()) {
        out_.fail();
        return;
      }
      if (s.conv == '\0') return;  // a '%' at the very end prints nothing
      convert(s);
      if (out_.failed()) return;
    }
  }

  // Handler interface of parseSpec: "*" and "*N$" arguments, and "N$" positions.
  const char* star(const char* fmt, int& v) {
    // "*N$" reads position N without disturbing the sequence, because next_ is saved and restored.
    // In "%1$*2$d" the width comes from argument 2 and the value from argument 1.
    if (isDigit(*fmt)) {
      int n = 0;
      bool bad = false;
      const char* cp = readNumber(fmt, n, bad);
      if (*cp == '$' && n > 0) {
        // A position that is too large fails the Sink; run then sees the failure and stops.
        if (bad) {
          out_.fail();
          v = 0;
          return cp + 1;
        }
        int hold = next_;
        useTable();
        next_ = n;
        v = getInt();
        next_ = hold;
        return cp + 1;
      }
    }
    // A plain '*' takes the next argument, whether sequential or positional.
    v = getInt();
    return fmt;
  }
  // Once any position appears, all later fetches read from the table at next_, unnumbered ones
  // included.
  void position(int n) {
    useTable();
    next_ = n;
  }

 private:
  // The table is built at most once, from orig_, so the pre-pass starts at the first argument even
  // after sequential fetches have moved ap_.
  void useTable() {
    if (table_) return;
    table_.emplace();
    table_->build(format_, orig_);
  }

  // Each getter advances next_ even without a table, so next_ is already correct if the format
  // switches to positions later.
  int getInt() {
    int i = next_++;
    return table_ ? static_cast<int>(table_->at(i).i) : va_arg(ap_, int);
  }
  long long getLLong() {
    int i = next_++;
    return table_ ? table_->at(i).i : va_arg(ap_, long long);
  }
  void* getPtr() {
    int i = next_++;
    return table_ ? table_->at(i).p : va_arg(ap_, void*);
  }
  double getDouble(bool longDouble) {
    int i = next_++;
    // L takes the platform's long double, formatted with double precision.
    if (longDouble) return static_cast<double>(table_ ? table_->at(i).ld : va_arg(ap_, long double));
    return table_ ? table_->at(i).d : va_arg(ap_, double);
  }

  void convert(const Spec& s);
  void integer(const Spec& s, unsigned long long v, char sign, int base, bool upper, bool hexPrefix);
  void string(const Spec& s, const char* str);
  void wideString(const Spec& s, const char16_t* w);
  void wideChar(const Spec& s, int c);
  void storeCount(const Spec& s, void* p);

  Sink& out_;
  const char* format_;
  va_list ap_;
  va_list orig_;
  std::optional<ArgTable> table_;  // built at the first positional argument
  // The position of the next fetched argument, counting from 1.
  int next_ = 1;
  // Loaded by integer at the first grouped decimal conversion; also handed to formatFloat.
  LocaleNumeric loc_;
};

// Writes the digits backwards from the end of buf. emitField then adds the sign or prefix, the
// precision zeros and the width padding.
void Engine::integer(const Spec& s, unsigned long long v, char sign, int base, bool upper, bool hexPrefix) {
  unsigned flags = s.flags;
  const int prec = s.prec;
  if (prec >= 0) flags &= ~kZero;  // a precision turns the 0 flag off

  char buf[128];
  char* const end = buf + sizeof buf;
  char* cp = end;
  // Zero with precision 0 is no characters (but "%#.0o" is "0").
  if (v != 0 || prec != 0) {
    if (base == 10) {
      cp = decimalBackwards(v, end);
      // Grouping applies only to decimal and only when there are at least two digits. The digits
      // are copied out first because groupDigitsBackwards writes its result into the tail of buf.
      if ((flags & kGroup) && end - cp > 1) {
        if (!loc_.loaded) loc_.load();
        char digits[24];
        size_t n = static_cast<size_t>(end - cp);
        std::memcpy(digits, cp, n);
        cp = groupDigitsBackwards(digits, n, end, loc_);
      }
    } else if (base == 16) {
      const char* xd = upper ? "0123456789ABCDEF" : "0123456789abcdef";
      do {
        *--cp = xd[v & 15];
        v >>= 4;
      } while (v);
    } else {
      do {
        *--cp = static_cast<char>('0' + (v & 7));
        v >>= 3;
      } while (v);
    }
  }
  // Alternate octal needs a leading 0. "%#o" of 8 gives "010", and "%#.0o" of 0, which has no
  // digits, gives "0".
  if (base == 8 && (flags & kAlt) && (cp == end || *cp != '0')) *--cp = '0';

  char prefix[3];
  size_t prefixLen = 0;
  if (sign) prefix[prefixLen++] = sign;
  if (hexPrefix) {
    prefix[prefixLen++] = '0';
    prefix[prefixLen++] = upper ? 'X' : 'x';
  }
  size_t size = static_cast<size_t>(end - cp);
  // Zeros needed to reach the precision: "%.5d" of 42 has size 2 and gets 3 zeros.
  size_t precZeros = prec > 0 && static_cast<size_t>(prec) > size ? static_cast<size_t>(prec) - size : 0;
  emitField(out_, flags, s.width, prefix, prefixLen, precZeros, cp, size);
}

void Engine::string(const Spec& s, const char* str) {
  // A null pointer prints "(null)", cut by the precision like any other string.
  if (!str) str = "(null)";
  size_t len = s.prec >= 0 ? preciseLength(str, s.prec) : std::strlen(str);
  emitField(out_, s.flags, s.width, nullptr, 0, 0, str, len);
}

void Engine::wideString(const Spec& s, const char16_t* w) {
  if (!w) {
    string(s, nullptr);
    return;
  }
  // s.prec is passed to the conversion, and string applies it again to the UTF-8 result.
  char* utf8 = Str_WideToUtf8Alloc(w, s.prec);
  // A failed conversion fails the whole call.
  if (!utf8) {
    out_.fail();
    return;
  }
  string(s, utf8);
  std::free(utf8);
}

void Engine::wideChar(const Spec& s, int c) {
  char buf[MB_LEN_MAX];
  std::mbstate_t state{};
  // The argument is narrowed to one UTF-16 unit and converted by wcrtomb under the current locale.
  // A unit the locale cannot encode fails the call.
  size_t n = std::wcrtomb(buf, static_cast<wchar_t>(static_cast<char16_t>(c)), &state);
  if (n == static_cast<size_t>(-1)) {
    out_.fail();
    return;
  }
  emitField(out_, s.flags, s.width, nullptr, 0, 0, buf, n);
}

void Engine::storeCount(const Spec& s, void* p) {
  // The Sink's length is stored in the type the modifiers chose, truncated to it; for example,
  // "%hhn" stores it as a signed char.
  long long n = static_cast<long long>(out_.length());
  switch (s.size) {
    case kSzChar:
      *static_cast<signed char*>(p) = static_cast<signed char>(n);
      break;
    case kSzShort:
      *static_cast<short*>(p) = static_cast<short>(n);
      break;
    case kSzInt:
      *static_cast<int*>(p) = static_cast<int>(n);
      break;
    case kSzLong:
      *static_cast<long*>(p) = static_cast<long>(n);
      break;
    case kSzLLong:
      *static_cast<long long*>(p) = n;
      break;
  }
}

void Engine::convert(const Spec& s) {
  switch (s.conv) {
    case 'd':
    case 'i': {
      long long v;
      switch (s.size) {
        case kSzInt:
          v = getInt();
          break;
        case kSzChar:
          v = static_cast<signed char>(getInt());
          break;
        case kSzShort:
          v = static_cast<short>(getInt());
          break;
        default:
          v = getLLong();
          break;
      }
      char sign = 0;
      // The magnitude is taken in unsigned arithmetic, so the lowest long long negates without
      // overflow: 0 - u wraps to 2^63.
      unsigned long long u = static_cast<unsigned long long>(v);
      // '-' wins over '+', which wins over ' '.
      if (v < 0) {
        sign = '-';
        u = 0 - u;
      } else if (s.flags & kPlus) {
        sign = '+';
      } else if (s.flags & kSpace) {
        sign = ' ';
      }
      integer(s, u, sign, 10, false, false);
      return;
    }
    case 'o':
    case 'u':
    case 'x':
    case 'X': {
      unsigned long long u;
      switch (s.size) {
        case kSzInt:
          u = static_cast<unsigned>(getInt());
          break;
        case kSzChar:
          u = static_cast<unsigned char>(getInt());
          break;
        case kSzShort:
          u = static_cast<unsigned short>(getInt());
          break;
        default:
          u = static_cast<unsigned long long>(getLLong());
          break;
      }
      if (s.conv == 'u') {
        integer(s, u, 0, 10, false, false);
      } else if (s.conv == 'o') {
        Spec t = s;
        // Grouping applies only to decimal, so octal and hex drop the ' flag.
        t.flags &= ~kGroup;
        integer(t, u, 0, 8, false, false);
      } else {
        Spec t = s;
        t.flags &= ~kGroup;
        // The 0x prefix comes only with '#' and a nonzero value, so "%#x" of 0 prints "0".
        integer(t, u, 0, 16, s.conv == 'X', (s.flags & kAlt) && u != 0);
      }
      return;
    }
    case 'p': {
      // Upper-case digits, no prefix, no minimum number of digits.
      Spec t = s;
      t.flags &= ~(kGroup | kAlt);
      integer(t, reinterpret_cast<uintptr_t>(getPtr()), 0, 16, true, false);
      return;
    }
    case 'c': {
      int c = getInt();
      // With 'l' or 'C' the value is a UTF-16 unit for wideChar; otherwise only its low byte is
      // printed.
      if (s.wide) {
        wideChar(s, c);
      } else {
        char ch = static_cast<char>(c);
        emitField(out_, s.flags, s.width, nullptr, 0, 0, &ch, 1);
      }
      return;
    }
    case 's':
      if (s.wide) {
        wideString(s, static_cast<const char16_t*>(getPtr()));
      } else {
        string(s, static_cast<const char*>(getPtr()));
      }
      return;
    case 'n':
      storeCount(s, getPtr());
      return;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G': {
      double d = getDouble(s.flags & kLongDouble);
      formatFloat(out_, d, s.conv, s.flags, s.width, s.prec, loc_);
      return;
    }
    default: {
      // Any other character (a, A, % included) prints itself and takes no argument.
      char ch = s.conv;
      emitField(out_, s.flags, s.width, nullptr, 0, 0, &ch, 1);
      return;
    }
  }
}

}  // namespace
}  // namespace lib::string::internal

int Str_Vsnprintf(char** outbuf, size_t size, const char* format, va_list ap) {
  lib::string::internal::Sink out;
  // A non-null *outbuf is a caller buffer of `size` bytes. A null one makes the Sink allocate,
  // with initAlloc given the format's length, and its failure returns -1 before any formatting.
  if (*outbuf) {
    out.initFixed(*outbuf, size);
  } else if (!out.initAlloc(std::strlen(format))) {
    return -1;
  }
  {
    lib::string::internal::Engine engine(out, format, ap);
    engine.run();
  }
  return out.finish(outbuf);
}
