// The game's configuration file "gameinfo.gi": its tokens, and the removal of a named block of
// search-path entries between marker comments, keeping every other byte as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace pinward::source2::gameinfo {

struct token {
  std::string value;  // a quoted value's text with its escapes resolved
  size_t start = 0;   // offset of the first byte (the opening quote of a quoted value)
  size_t end = 0;     // one past the last byte
};

// The texts of the scanner's two faults.
struct TokenMessages {
  std::string_view unfinished_comment;
  std::string_view unfinished_quote;
};

// Scans text into words, quoted values and braces, skipping white space and comments.
base::errors::Result<std::vector<token>> Scan(std::string_view text, const TokenMessages& messages);
// Scan with this package's messages.
base::errors::Result<std::vector<token>> tokens(std::string_view text);

// Removes each line holding one of the positions, with the line break before it, so that the
// text keeps its line-ending style; a line is removed once however many positions fall on it.
std::string RemoveLines(std::string_view text, std::vector<size_t> positions);

// The byte range [begin, end) of the line content holding position p (without its "\r\n").
struct LineSpan {
  size_t begin, end;
};
LineSpan LineAt(std::string_view text, size_t p);

// Removes the block named name (between "// name BEGIN" and "// name END") and its Mod, Game and
// Write entries; text without either marker comes back unchanged.
base::errors::Result<std::string> Unmount(std::string_view text, std::string_view name);

// How often needle occurs in text (without overlaps), and where it first does.
size_t Count(std::string_view text, std::string_view needle);

}  // namespace pinward::source2::gameinfo
