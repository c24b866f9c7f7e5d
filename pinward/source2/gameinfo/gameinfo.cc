#include "pinward/source2/gameinfo/gameinfo.h"

#include <fmt/format.h>

#include "util/ascii/ascii.h"

#include <algorithm>
#include <cctype>

namespace pinward::source2::gameinfo {

using base::errors::Fail;
using base::errors::Result;

namespace {

bool StartsComment(std::string_view text, size_t i) {
  return i + 1 < text.size() && text[i] == '/' && (text[i + 1] == '/' || text[i + 1] == '*');
}


}  // namespace

Result<std::vector<token>> Scan(std::string_view text, const TokenMessages& messages) {
  std::vector<token> out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < '!') {
      i++;
      continue;
    }
    if (text.compare(i, 2, "//") == 0) {
      size_t nl = text.find('\n', i + 2);
      if (nl == std::string_view::npos) break;
      i = nl + 1;
      continue;
    }
    if (text.compare(i, 2, "/*") == 0) {
      size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) return Fail(base::errors::New(std::string(messages.unfinished_comment)));
      i = close + 2;
      continue;
    }
    if (c == '"') {
      token t;
      t.start = i;
      size_t j = i + 1;
      bool closed = false;
      while (j < text.size()) {
        char d = text[j];
        if (d == '\\' && j + 1 < text.size() && (text[j + 1] == '\\' || text[j + 1] == '"')) {
          t.value += text[j + 1];
          j += 2;
          continue;
        }
        if (d == '"') {
          closed = true;
          break;
        }
        t.value += d;
        j++;
      }
      if (!closed) return Fail(base::errors::New(std::string(messages.unfinished_quote)));
      t.end = j + 1;
      out.push_back(std::move(t));
      i = j + 1;
      continue;
    }
    if (c == '{' || c == '}') {
      out.push_back(token{std::string(1, static_cast<char>(c)), i, i + 1});
      i++;
      continue;
    }
    size_t j = i;
    while (j < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[j]);
      if (d < '!' || d == '{' || d == '}' || d == '"' || StartsComment(text, j)) break;
      j++;
    }
    out.push_back(token{std::string(text.substr(i, j - i)), i, j});
    i = j;
  }
  return out;
}

Result<std::vector<token>> tokens(std::string_view text) {
  return Scan(text, {"gameinfo.gi has an unfinished comment", "gameinfo.gi has an unfinished quoted value"});
}

LineSpan LineAt(std::string_view text, size_t p) {
  size_t begin = 0;
  if (p > 0) {
    size_t nl = text.rfind('\n', p - 1);
    if (nl != std::string_view::npos) begin = nl + 1;
  }
  size_t end = text.find('\n', p);
  if (end == std::string_view::npos) end = text.size();
  if (end > begin && end < text.size() && text[end - 1] == '\r') end--;
  return {begin, end};
}

std::string RemoveLines(std::string_view text, std::vector<size_t> positions) {
  // One span per line, from the largest line to the smallest.
  std::vector<LineSpan> spans;
  for (size_t p : positions) spans.push_back(LineAt(text, p));
  std::sort(spans.begin(), spans.end(), [](const LineSpan& a, const LineSpan& b) { return a.begin > b.begin; });
  spans.erase(std::unique(spans.begin(), spans.end(),
                          [](const LineSpan& a, const LineSpan& b) { return a.begin == b.begin; }),
              spans.end());
  std::string out(text);
  for (const LineSpan& s : spans) {
    size_t from = s.begin;
    if (from > 0) {
      from--;  // the "\n" before the line
      if (from > 0 && out[from - 1] == '\r') from--;
    }
    out.erase(from, s.end - from);
  }
  return out;
}

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t i = text.find(needle); i != std::string_view::npos; i = text.find(needle, i + needle.size())) n++;
  return n;
}

Result<std::string> Unmount(std::string_view text, std::string_view name) {
  std::string begin = fmt::format("// {} BEGIN", name), end = fmt::format("// {} END", name);
  size_t nb = Count(text, begin), ne = Count(text, end);
  if (nb == 0 && ne == 0) return std::string(text);
  if (nb != 1 || ne != 1) {
    return Fail(base::errors::New(
        fmt::format("gameinfo.gi has more or fewer than one {} block; it was left unchanged", name)));
  }
  size_t b = text.find(begin), e = text.find(end);
  if (e < b) {
    return Fail(base::errors::New(
        fmt::format("gameinfo.gi's {} markers are out of order; it was left unchanged", name)));
  }
  auto toks = tokens(text.substr(b, e - b));
  if (!toks) return Fail(toks.error());
  std::vector<size_t> lines = {b, e};
  for (size_t i = 0; i + 1 < toks->size(); i += 2) {
    std::string key = util::ascii::Lower((*toks)[i].value);
    if (key == "mod" || key == "game" || key == "write") lines.push_back(b + (*toks)[i].start);
  }
  return RemoveLines(text, std::move(lines));
}

}  // namespace pinward::source2::gameinfo
