/*
 * Turns Markdown into terminal text by letting md4c drive a Renderer through callbacks. Span and
 * text callbacks gather styled text in inline_text, or raw text in code while a code block is
 * open; leaving a block lays that text out and appends it to out. List nesting, the pending item
 * marker and the open styles are carried between callbacks in the Renderer, so one instance serves
 * one document. Escape sequences sit inside the gathered text, which is why layout measures with
 * visible_width and not with string lengths.
 */
#include "commands/markdown.hpp"

#include <md4c.h>

#include "cli/lazylib/lazy.hpp"

#ifndef ZELVORN_MD4C_SONAME
// File name handed to the lazy loader on the first render; a build can define its own.
#define ZELVORN_MD4C_SONAME "libmd4c.so.0"
#endif

#include <algorithm>
#include <vector>

namespace zelvorn::commands {

namespace {

// Each of these sequences ends in "m". visible_width and the link handling in leave_span skip to
// that letter, so a sequence ending otherwise would swallow text.
constexpr const char* BOLD = "\033[1m";
constexpr const char* ITALIC = "\033[3m";
constexpr const char* UNDERLINE = "\033[4m";
constexpr const char* CODE = "\033[36m";
constexpr const char* LINK = "\033[34m";
constexpr const char* RESET = "\033[0m";

// Columns a text takes on the terminal: escape sequences take none, each
// UTF-8 sequence one.
size_t visible_width(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\033') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" adds
    // one column.
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

struct Renderer {
  int width;
  bool color;
  std::string out;
  std::string inline_text;  // the current block's text, styles included
  std::vector<std::string> styles;  // open span styles, re-applied after a reset
  // For a numbered list this is the number the next item will get. The innermost list is at the
  // back.
  std::vector<int> list_counters;   // -1 for bullet lists
  std::string item_marker;          // marker of the list item whose first block is next
  std::string code;                 // text of the code block being read
  // Parallel stacks: the address of an open link and the offset in inline_text where its text
  // begins.
  std::vector<std::string> link_urls;
  std::vector<size_t> link_starts;
  int heading = 0;
  bool in_code = false;

  // Items of a nested list stand two columns right of their parent's text.
  std::string indent() const { return std::string(list_counters.empty() ? 0 : (list_counters.size() - 1) * 2, ' '); }

  // The style is recorded even without colour, so that pushes and pops stay balanced.
  void push_style(const char* style) {
    styles.push_back(style);
    if (color) inline_text += style;
  }
  // RESET switches off every attribute, so the styles still open are written again. When emphasis
  // closes inside bold text, the output gets RESET and then BOLD.
  void pop_style() {
    if (!styles.empty()) styles.pop_back();
    if (!color) return;
    inline_text += RESET;
    for (auto& s : styles) inline_text += s;
  }

  // Does nothing at the start of the output or when a blank line is already there, so callers may
  // ask for one freely.
  void blank_line() {
    if (!out.empty() && out.size() >= 2 && out.substr(out.size() - 2) != "\n\n") out += "\n";
  }

  // Wraps the gathered text into lines under the current indentation.
  void flush_paragraph(const std::string& prefix_style = "") {
    // Only the first line carries the marker; the following ones get spaces of the same width,
    // four for "10. ". Both prefixes must be built before the marker is cleared, which keeps it
    // off the item's later paragraphs.
    std::string first = indent() + item_marker;
    std::string rest = indent() + std::string(visible_width(item_marker), ' ');
    item_marker.clear();
    // Deep nesting or a narrow terminal still leaves 20 columns for text, even if lines then run
    // past the width. The subtraction is done in int so that it can go negative.
    size_t limit = std::max<int>(width - static_cast<int>(visible_width(first)), 20);
    std::vector<std::string> lines;
    std::string line;
    size_t line_width = 0;
    size_t pos = 0;
    const std::string& t = inline_text;
    while (pos <= t.size()) {
      size_t space = t.find(' ', pos);
      if (space == std::string::npos) space = t.size();
      std::string word = t.substr(pos, space - pos);
      pos = space + 1;
      size_t w = visible_width(word);
      // Runs of spaces yield empty words, which are dropped. A word made only of escape sequences
      // also has no width but is kept, or its style would be lost.
      if (w == 0 && word.empty()) continue;
      // The 1 is the joining space: with a limit of 20, a line of 15 takes a word of 4 but not one
      // of 5. A word longer than the limit gets a line to itself and is not split.
      if (line_width > 0 && line_width + 1 + w > limit) {
        lines.push_back(line);
        line.clear();
        line_width = 0;
      }
      if (line_width > 0) {
        line += " ";
        ++line_width;
      }
      line += word;
      line_width += w;
    }
    if (!line.empty()) lines.push_back(line);
    for (size_t i = 0; i < lines.size(); ++i) {
      out += (i ? rest : first);
      if (color && !prefix_style.empty()) out += prefix_style;
      out += lines[i];
      if (color) out += RESET;
      out += "\n";
    }
    inline_text.clear();
  }

  // md4c is a C library, so the callbacks are static and get the Renderer through the user
  // pointer. Returning 0 tells it to go on; another value would stop the parse.
  static int enter_block(MD_BLOCKTYPE type, void* detail, void* self) {
    auto& r = *static_cast<Renderer*>(self);
    switch (type) {
      case MD_BLOCK_H:
        r.heading = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_UL:
        r.blank_line_before_list();
        r.list_counters.push_back(-1);
        break;
      case MD_BLOCK_OL:
        r.blank_line_before_list();
        r.list_counters.push_back(static_cast<int>(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start));
        break;
      case MD_BLOCK_LI: {
        int& counter = r.list_counters.back();
        // A list that starts at 3 gives "3. " here and leaves 4 for the next item; a bullet list
        // keeps its -1.
        std::string marker = counter < 0 ? "• " : std::to_string(counter++) + ". ";
        r.list_counters.pop_back();
        r.item_marker = marker;
        r.list_counters.push_back(counter);
        break;
      }
      case MD_BLOCK_CODE:
        r.in_code = true;
        r.code.clear();
        break;
      default:
        break;
    }
    return 0;
  }

  void blank_line_before_list() {
    if (list_counters.empty()) blank_line();
  }

  static int leave_block(MD_BLOCKTYPE type, void*, void* self) {
    auto& r = *static_cast<Renderer*>(self);
    switch (type) {
      case MD_BLOCK_H: {
        r.blank_line();
        std::string text = r.inline_text;
        size_t w = visible_width(text);
        // A title of 10 columns at width 80 is padded by 35. One as wide as the terminal or wider
        // gets no padding, which also keeps the unsigned subtraction from wrapping.
        if (r.heading == 1) {
          // Centred, bold, underlined by a rule.
          size_t pad = w < static_cast<size_t>(r.width) ? (r.width - w) / 2 : 0;
          r.out += std::string(pad, ' ') + (r.color ? std::string(BOLD) + text + RESET : text) + "\n";
          r.out += std::string(pad, ' ');
          for (size_t i = 0; i < w; ++i) r.out += "═";
          r.out += "\n";
        } else {
          r.out += (r.color ? std::string(BOLD) + UNDERLINE + text + RESET : text) + "\n";
          // Without colour there is no underline attribute, so a drawn rule takes its place.
          if (!r.color) {
            for (size_t i = 0; i < w; ++i) r.out += "─";
            r.out += "\n";
          }
        }
        r.inline_text.clear();
        r.heading = 0;
        r.out += "\n";
        break;
      }
      case MD_BLOCK_P:
        if (r.item_marker.empty() && r.list_counters.empty()) r.blank_line();
        r.flush_paragraph();
        if (r.list_counters.empty()) r.out += "\n";
        break;
      case MD_BLOCK_LI:
        // md4c reports no paragraph block inside the items of a tight list, so their text is still
        // waiting here. In a loose list MD_BLOCK_P has already flushed it.
        if (!r.inline_text.empty() || !r.item_marker.empty()) r.flush_paragraph();
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        r.list_counters.pop_back();
        if (r.list_counters.empty()) r.out += "\n";
        break;
      case MD_BLOCK_CODE: {
        r.blank_line();
        std::string pad = r.indent() + "    ";
        size_t start = 0;
        // Splits on newlines without wrapping. Blank lines inside the code are kept, and a final
        // newline does not add an empty line.
        while (start < r.code.size()) {
          size_t end = r.code.find('\n', start);
          if (end == std::string::npos) end = r.code.size();
          std::string line = r.code.substr(start, end - start);
          r.out += pad + (r.color ? std::string(CODE) + line + RESET : line) + "\n";
          start = end + 1;
        }
        r.out += "\n";
        r.in_code = false;
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int enter_span(MD_SPANTYPE type, void* detail, void* self) {
    auto& r = *static_cast<Renderer*>(self);
    switch (type) {
      case MD_SPAN_STRONG:
        r.push_style(BOLD);
        break;
      case MD_SPAN_EM:
        r.push_style(ITALIC);
        break;
      case MD_SPAN_CODE:
        r.push_style(CODE);
        break;
      case MD_SPAN_A: {
        auto* a = static_cast<MD_SPAN_A_DETAIL*>(detail);
        // The attribute text is not null-terminated, so its size has to be passed along.
        r.link_urls.emplace_back(a->href.text, a->href.size);
        r.link_starts.push_back(r.inline_text.size());
        r.push_style(LINK);
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int leave_span(MD_SPANTYPE type, void*, void* self) {
    auto& r = *static_cast<Renderer*>(self);
    switch (type) {
      case MD_SPAN_STRONG:
      case MD_SPAN_EM:
      case MD_SPAN_CODE:
        r.pop_style();
        break;
      case MD_SPAN_A: {
        std::string url = r.link_urls.back();
        std::string shown = r.inline_text.substr(r.link_starts.back());
        r.link_urls.pop_back();
        r.link_starts.pop_back();
        r.pop_style();
        std::string plain;
        for (size_t i = 0; i < shown.size(); ++i) {
          if (shown[i] == '\033') {
            while (i < shown.size() && shown[i] != 'm') ++i;
            continue;
          }
          plain += shown[i];
        }
        // The comparison ignores escape sequences, so a bare address is not printed twice. The
        // style was closed above, which leaves the added address outside the link colour.
        if (plain != url) r.inline_text += " (" + url + ")";
        break;
      }
      default:
        break;
    }
    return 0;
  }

  static int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* self) {
    auto& r = *static_cast<Renderer*>(self);
    std::string piece(data, size);
    if (r.in_code) {
      r.code += piece;
      return 0;
    }
    // Soft and hard breaks alike become a space, leaving the line breaks to flush_paragraph.
    if (type == MD_TEXT_SOFTBR || type == MD_TEXT_BR) piece = " ";
    if (type == MD_TEXT_NULLCHAR) piece = "\xEF\xBF\xBD";
    r.inline_text += piece;
    return 0;
  }
};

}  // namespace

std::string render_markdown(const std::string& markdown, int width, bool color) {
  // Fills the first two members by position, so width and color must stay first in Renderer.
  Renderer r{width, color};
  MD_PARSER parser{};
  // Raw HTML is treated as ordinary text. Strikethrough is parsed so that its markers disappear,
  // but enter_span gives it no style.
  parser.flags = MD_FLAG_NOHTML | MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEURLAUTOLINKS;
  parser.enter_block = Renderer::enter_block;
  parser.leave_block = Renderer::leave_block;
  parser.enter_span = Renderer::enter_span;
  parser.leave_span = Renderer::leave_span;
  parser.text = Renderer::text;
  // md4c is opened on first use, so that runs that render nothing never map it.
  using md_parse_fn = int (*)(const MD_CHAR*, MD_SIZE, const MD_PARSER*, void*);
  // Looked up once per process. The compiler cannot check this cast, so md_parse_fn has to match
  // the library's signature.
  static const auto parse = reinterpret_cast<md_parse_fn>(lazylib::symbol(ZELVORN_MD4C_SONAME, "md_parse"));
  parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &r);
  while (r.out.size() >= 2 && r.out.substr(r.out.size() - 2) == "\n\n") r.out.pop_back();
  return r.out;
}

}  // namespace zelvorn::commands
