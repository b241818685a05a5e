#pragma once

// Run-time errors the print-file readers raise.

#include <stdexcept>

namespace talvik {

// Run-time errors that the print-file readers raise to their callers, as the record set and line store
// define them (a value past 16-bit limits, a level that is not a number).
class OverflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TypeMismatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace talvik
