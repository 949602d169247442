// Markdown to styled terminal text (md4c parses; this lays the text out):
// headings, emphasis, code spans, fenced blocks, lists, links, rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvorn::wizard {

// One character cell (terminal column) of rendered text with its style.
struct Cell {
  std::string glyph;  // one UTF-8 code point (with its combining marks); empty
                      // for the second column of a wide character
  uint8_t style = 0;
};

enum Style : uint8_t {
  BOLD = 1,
  ITALIC = 2,
  UNDERLINE = 4,
  CODE = 8,
  LINK = 16,
  HEADING = 32,
};

using StyledLine = std::vector<Cell>;

// Cells of plain text in one style.
StyledLine cells(const std::string& text, uint8_t style = 0);
// Display width in terminal columns (wide characters count two).
int text_width(const std::string& text);
// `line` cut or filled with spaces to exactly `width` cells.
StyledLine fit(StyledLine line, int width);
// The line as text: with SGR codes over `base_sgr` (for example
// "38;5;252") when `color`, plain otherwise.
std::string to_text(const StyledLine& line, bool color, const std::string& base_sgr);

// Renders `markdown` into lines at most `width` cells wide (code blocks are
// not wrapped and may be longer). The parser library is loaded on first use.
std::vector<StyledLine> render_markdown(const std::string& markdown, int width);

}  // namespace zelvorn::wizard
