// Delimited lists of quoted items: building them and reading them back item by item.
#include "installer/bootstrapper/foundation/values/delimited_list.h"

namespace {

// An item is quoted only when it holds the separator and does not already start with a quote. Its
// inner quotes are dropped because the reader toggles quoting at every quote: a,b becomes "a,b".
std::string quoteItem(const std::string& item, char separator) {
  if (item.empty() || item.find(separator) == std::string::npos || item.front() == '"') return item;
  std::string out = "\"";
  for (char c : item) {
    if (c != '"') out += c;
  }
  out += '"';
  return out;
}

}  // namespace

size_t CDelimitedList::AppendItem(const std::string& item, char separator) {
  std::string q = quoteItem(item, separator);
  // Adds a separator only when the text is non-empty and does not already end in one, so appending
  // y to "x," gives "x,y", not "x,,y".
  if (!empty() && back() != separator) push_back(separator);
  size_t at = size();
  append(q);
  return at;
}

size_t CDelimitedList::PrependItem(const std::string& item, char separator) {
  std::string q = quoteItem(item, separator);
  if (!empty()) q += separator;
  insert(0, q);
  return 0;
}

std::string CDelimitedListReader::ExtractToken(const std::string& text, int32_t& position, char separator) {
  // A negative position means the end was already reached; the call returns empty and keeps the
  // position at -1.
  if (position < 0) {
    position = -1;
    return {};
  }
  size_t i = static_cast<size_t>(position);
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i >= text.size()) {
    position = -1;
    return {};
  }
  size_t start = i;
  bool quoted = false;
  for (; i < text.size(); ++i) {
    if (text[i] == '"') {
      // Each quote toggles the quoted state, so a separator between quotes stays inside the token.
      quoted = !quoted;
    } else if (text[i] == separator && !quoted) {
      break;
    }
  }
  std::string token = text.substr(start, i - start);
  position = i < text.size() ? static_cast<int32_t>(i + 1) : -1;
  return token;
}

std::string CDelimitedListReader::Next() {
  std::string token = ExtractToken(text_, position_, separator_);
  auto isEmpty = [](const std::string& t) { return t.empty() || t == "\"\""; };
  while (isEmpty(token) && skipEmpty_ && position_ != -1) token = ExtractToken(text_, position_, separator_);
  // The end is marked only when the text ran out with nothing left to return. A last non-empty
  // token comes back with end_ still 0, and the following Next call sets it.
  if (position_ == -1 && isEmpty(token)) end_ = 1;
  return token;
}

std::string CDelimitedListReader::Begin(bool skipEmpty, char separator) {
  position_ = text_.empty() ? -1 : 0;
  separator_ = separator;
  skipEmpty_ = skipEmpty;
  end_ = 0;
  return Next();
}
