#pragma once

// Helpers shared by the package tests: building entries by hand, catching fatal errors by id.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "installer/bootstrapper/foundation/messages/fatal_exception.h"
#include "installer/bootstrapper/package/package_format.h"
#include "tests/support/private_env.h"

namespace pkgtest {

inline std::string fixture(const std::string& name) {
  return testsupport::readFile(std::filesystem::path(PACKAGE_FIXTURES) / name);
}

// One entry written from first principles (raw blocks), for packages the writer would refuse to make.
inline std::string rawEntry(const std::string& name, const std::string& data) {
  std::string out = package::encodeNameRecord(name);
  for (size_t i = 0; i < data.size(); i += package::kChunkSize) {
    const std::string piece = data.substr(i, package::kChunkSize);
    char len[4];
    package::putU32(reinterpret_cast<uint8_t*>(len), uint32_t(piece.size()));
    out.append(len, 4).append(piece);
  }
  package::EntryHeader h;
  h.entryLength = out.size();
  h.flags = 0;
  h.fileSize = data.size();
  const auto hdr = package::encodeHeader(h);
  return out + std::string(hdr.begin(), hdr.end());
}

// The id of the CFatalException `f` raises; -1 when it raises none.
inline int fatalId(const std::function<void()>& f) {
  try {
    f();
  } catch (const CFatalException& e) {
    return e.id;
  }
  return -1;
}

// Mixed test data: text-like runs and pseudo-random bytes, deterministic.
inline std::string mixedData(size_t size, uint32_t seed = 1) {
  std::string s;
  s.reserve(size);
  uint32_t x = seed;
  while (s.size() < size) {
    x = x * 1664525u + 1013904223u;
    if ((x >> 28) < 9) {
      s += "line " + std::to_string(x % 1000) + " of the package test data\n";
    } else {
      for (int i = 0; i < 64; ++i) {
        x = x * 1664525u + 1013904223u;
        s += char(x >> 24);
      }
    }
  }
  s.resize(size);
  return s;
}

}  // namespace pkgtest
