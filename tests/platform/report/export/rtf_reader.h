#pragma once

// A small RTF reader for the tests: the framed paragraphs of a document with their page, position and
// text, and the page breaks between them.

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace rtftest {

struct Paragraph {
  int page = 0;
  long posx = -1, posy = -1, width = -1;
  long height = 0;  // \absh: positive is a minimum, negative exact
  std::string align = "ql";
  bool bold = false;
  std::string text;  // UTF-8; \line as '\n'
};

struct Parsed {
  std::vector<Paragraph> paragraphs;
  int pageBreaks = 0;     // \page
  int sectionBreaks = 0;  // \sect
  int depth = 0;          // group depth at the end (0 when balanced)
  bool balanced = true;
  std::vector<std::string> fonts;
};

inline Parsed parse(const std::string& rtf) {
  Parsed out;
  struct Group {
    std::string destination;
  };
  std::vector<Group> groups;
  Paragraph current;
  bool inParagraph = false;
  unsigned highSurrogate = 0;
  int skip = 0;
  std::string fontName;
  // An empty result means body text; at depth zero there is no open group and so no destination.
  auto dest = [&]() -> std::string { return groups.empty() ? "" : groups.back().destination; };
  std::size_t i = 0;
  while (i < rtf.size()) {
    char c = rtf[i];
    if (c == '{') {
      // A new group copies its parent's destination, so a group nested in \fonttbl or another
      // destination stays inside it; "{\*" marks the group ignored.
      groups.push_back(groups.empty() ? Group{} : groups.back());
      ++i;
      if (rtf.compare(i, 2, "\\*") == 0) {
        groups.back().destination = "ignored";
        i += 2;
      }
      continue;
    }
    if (c == '}') {
      // Closing a font entry stores its collected name without the trailing ';', so "Arial;"
      // becomes "Arial".
      if (dest() == "fontentry" && !fontName.empty()) {
        if (fontName.back() == ';') fontName.pop_back();
        out.fonts.push_back(fontName);
        fontName.clear();
      }
      // A '}' with no open group marks the document unbalanced instead of popping.
      if (groups.empty())
        out.balanced = false;
      else
        groups.pop_back();
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '\\') {
      ++i;
      if (i >= rtf.size()) break;
      char n = rtf[i];
      if (!std::isalpha(static_cast<unsigned char>(n))) {
        ++i;
        if (skip > 0) {
          --skip;
          continue;
        }
        if (inParagraph && dest().empty()) current.text += n;
        continue;
      }
      std::size_t start = i;
      while (i < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[i]))) ++i;
      std::string word = rtf.substr(start, i - start);
      std::size_t numStart = i;
      if (i < rtf.size() && (rtf[i] == '-' || std::isdigit(static_cast<unsigned char>(rtf[i])))) {
        ++i;
        while (i < rtf.size() && std::isdigit(static_cast<unsigned char>(rtf[i]))) ++i;
      }
      bool hasNum = i > numStart;
      // For "\posx-120 " the word is "posx", num is -120 and the single delimiting space is
      // consumed below.
      long num = hasNum ? std::strtol(rtf.substr(numStart, i - numStart).c_str(), nullptr, 10) : 0;
      if (i < rtf.size() && rtf[i] == ' ') ++i;
      if (word == "fonttbl" || word == "colortbl" || word == "info") {
        groups.back().destination = word;
      } else if (word == "f" && dest() == "fonttbl") {
        groups.back().destination = "fontentry";
      } else if (!dest().empty()) {
        // Inside a destination nothing counts.
      } else if (word == "pard") {
        current = Paragraph{};
        // The page index counts breaks of both kinds seen before this \pard.
        current.page = out.pageBreaks + out.sectionBreaks;
        inParagraph = true;
      } else if (word == "par") {
        if (inParagraph) out.paragraphs.push_back(current);
        inParagraph = false;
      } else if (word == "page") {
        ++out.pageBreaks;
      } else if (word == "sect") {
        ++out.sectionBreaks;
      } else if (word == "posx") {
        current.posx = num;
      } else if (word == "posy") {
        current.posy = num;
      } else if (word == "absh") {
        current.height = num;
      } else if (word == "absw") {
        current.width = num;
      } else if (word == "ql" || word == "qr" || word == "qc") {
        current.align = word;
      } else if (word == "b") {
        // "\b" and "\b1" turn bold on, "\b0" turns it off.
        current.bold = !hasNum || num != 0;
      } else if (word == "line") {
        current.text += '\n';
      } else if (word == "tab") {
        current.text += '\t';
      } else if (word == "u") {
        unsigned u = static_cast<unsigned>(num < 0 ? num + 65536 : num);
        if (u >= 0xD800 && u < 0xDC00) {
          highSurrogate = u;
        } else if (u >= 0xDC00 && u < 0xE000 && highSurrogate) {
          // For example 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          platform::text::appendUtf8(current.text, 0x10000 + ((highSurrogate - 0xD800) << 10) + (u - 0xDC00));
          highSurrogate = 0;
        } else {
          platform::text::appendUtf8(current.text, u);
        }
        skip = 1;  // \uc1
      }
      continue;
    }
    if (skip > 0) {
      --skip;
      ++i;
      continue;
    }
    if (dest() == "fontentry")
      fontName += c;
    else if (inParagraph && dest().empty())
      current.text += c;
    ++i;
  }
  // Groups still open at the end; zero when every '{' was closed.
  out.depth = static_cast<int>(groups.size());
  return out;
}

}  // namespace rtftest
