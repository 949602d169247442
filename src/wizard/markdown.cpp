#include "wizard/markdown.hpp"

#include <md4c.h>

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cwchar>
#include <string_view>

#include "cli/console.hpp"
#include "cli/lazylib/lazy.hpp"

namespace zelvorn::wizard {

namespace {

// Length from the lead byte's high bits: 0xE2, which starts "•", gives 0xE after the shift and so
// 3. A stray or invalid byte counts as 1, so the caller always moves on.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Terminal columns of one UTF-8 code point: 2 for wide (CJK) characters,
// 0 for combining marks, else 1. Measured by wcwidth() in a UTF-8 locale of
// its own, whatever the program's locale.
int columns(std::string_view glyph) {
  if (glyph.size() == 1) return 1;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return 1;
  const locale_t previous = uselocale(utf8);
  wchar_t wc = 0;
  std::mbstate_t state{};
  const size_t n = std::mbrtowc(&wc, glyph.data(), glyph.size(), &state);
  // An invalid or cut-off sequence makes n differ from the glyph's size and counts as one column.
  const int width = n == glyph.size() ? ::wcwidth(wc) : 1;
  uselocale(previous);
  return width < 0 ? 1 : width;
}

// A wide character takes two cells: its glyph and an empty continuation
// cell, so that a line's cell count is its width in columns. A combining
// mark joins the cell before it.
void append_cells(StyledLine& out, std::string_view text, uint8_t style) {
  for (size_t i = 0; i < text.size();) {
    size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    std::string_view glyph = text.substr(i, n);
    const int width = columns(glyph);
    // Continuation cells have to keep their empty glyph, so a mark right after one gets a cell of
    // its own, as does one at the start.
    if (width == 0 && !out.empty() && !out.back().glyph.empty()) {
      out.back().glyph += glyph;
    } else {
      out.push_back(Cell{std::string(glyph), style});
      if (width == 2) out.push_back(Cell{std::string(), style});
    }
    i += n;
  }
}

std::string decode_entity(std::string_view e) {
  if (e == "&amp;") return "&";
  if (e == "&lt;") return "<";
  if (e == "&gt;") return ">";
  if (e == "&quot;") return "\"";
  if (e == "&apos;") return "'";
  if (e == "&nbsp;") return " ";
  return std::string(e);
}

// Greedy word wrap of `para` at `width` cells; a cell "\n" forces a break.
// A word is a run of non-space cells, whatever their styles.
std::vector<StyledLine> wrap(const StyledLine& para, int width) {
  std::vector<StyledLine> lines;
  StyledLine cur, word;
  const size_t w = static_cast<size_t>(std::max(1, width));
  auto place_word = [&] {
    if (word.empty()) return;
    // With w 10 and 6 cells placed, a word of 3 fits with its space; one of 4 starts a new line.
    if (!cur.empty() && cur.size() + 1 + word.size() > w) {
      lines.push_back(std::move(cur));
      cur.clear();
    }
    if (!cur.empty()) cur.push_back(Cell{" ", word.front().style});
    size_t start = 0;
    while (cur.size() + (word.size() - start) > w) {  // a word longer than the line is broken
      // Here `cur` is empty, so room is w: a word of 25 at width 10 gives 10, 10 and a rest of 5.
      size_t room = w - cur.size();
      // A wide character is not split over two lines.
      if (room > 1 && start + room < word.size() && word[start + room].glyph.empty()) --room;
      cur.insert(cur.end(), word.begin() + start, word.begin() + start + room);
      // Room stays at least 1, also at width 1, so the loop ends.
      start += room;
      lines.push_back(std::move(cur));
      cur.clear();
    }
    cur.insert(cur.end(), word.begin() + start, word.end());
    word.clear();
  };
  for (auto& c : para) {
    if (c.glyph == "\n") {
      place_word();
      lines.push_back(std::move(cur));
      cur.clear();
    } else if (c.glyph == " ") {
      place_word();
    } else {
      word.push_back(c);
    }
  }
  place_word();
  // An empty paragraph still gives one empty line; flush() relies on it to print the mark of an
  // empty list item.
  if (!cur.empty() || lines.empty()) lines.push_back(std::move(cur));
  return lines;
}

// What the callbacks share during one parse. `styles` keeps a base entry of 0 below the pushes of
// open headings and spans; `hrefs` and `link_starts` grow and shrink together, one entry per open
// link.
struct Layout {
  int width;
  std::vector<StyledLine> lines;
  StyledLine para;
  std::vector<uint8_t> styles{0};
  std::vector<std::string> hrefs;
  std::vector<size_t> link_starts;
  struct List {
    bool ordered;
    unsigned next;
  };
  std::vector<List> lists;
  std::vector<int> item_widths;  // prefix width of every open list item
  std::string pending_prefix;
  bool pending_item = false;
  bool need_blank = false;
  bool in_code_block = false;
  std::string code;
  unsigned heading = 0;

  int indent() const {
    int sum = 0;
    for (int w : item_widths) sum += w;
    return sum;
  }
  // The blank line is put off until another block follows, so none is left at the end.
  void start_block() {
    if (need_blank && !lines.empty()) lines.emplace_back();
    need_blank = false;
  }
  void flush() {
    if (para.empty() && !pending_item) return;
    start_block();
    int ind = indent();
    auto wrapped = wrap(para, std::max(1, width - ind));
    for (size_t i = 0; i < wrapped.size(); ++i) {
      StyledLine line;
      if (i == 0 && pending_item) {
        // "10. " inside a "• " item: the indent is 2 + 4 = 6 and the mark takes 4, so 2 spaces go
        // before it.
        append_cells(line, std::string(ind - text_width(pending_prefix), ' ') + pending_prefix, 0);
      } else {
        append_cells(line, std::string(ind, ' '), 0);
      }
      line.insert(line.end(), wrapped[i].begin(), wrapped[i].end());
      lines.push_back(std::move(line));
    }
    pending_item = false;
    para.clear();
  }
  void end_block() {
    flush();
    if (lists.empty()) need_blank = true;
  }
};

int enter_block(MD_BLOCKTYPE type, void* detail, void* userdata) {
  auto& l = *static_cast<Layout*>(userdata);
  switch (type) {
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      l.flush();
      if (l.lists.empty()) l.start_block();
      l.lists.push_back({type == MD_BLOCK_OL, type == MD_BLOCK_OL ? static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start : 0});
      break;
    case MD_BLOCK_LI: {
      l.flush();
      auto& list = l.lists.back();
      l.pending_prefix = list.ordered ? std::to_string(list.next++) + ". " : std::string(cli::glyph("•", "*")) + " ";
      l.pending_item = true;
      l.item_widths.push_back(text_width(l.pending_prefix));
      break;
    }
    case MD_BLOCK_H:
      l.flush();
      l.heading = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
      l.styles.push_back(l.styles.back() | BOLD | HEADING | (l.heading == 1 ? UNDERLINE : 0));
      break;
    case MD_BLOCK_CODE:
      l.flush();
      l.in_code_block = true;
      l.code.clear();
      break;
    case MD_BLOCK_HR:
      l.flush();
      l.start_block();
      l.lines.push_back(cells(std::string(), 0));
      for (int i = 0; i < l.width; ++i) l.lines.back().push_back(Cell{cli::glyph("─", "-"), 0});
      break;
    case MD_BLOCK_P:
    case MD_BLOCK_QUOTE:
      l.flush();
      break;
    default:
      break;
  }
  return 0;
}

int leave_block(MD_BLOCKTYPE type, void*, void* userdata) {
  auto& l = *static_cast<Layout*>(userdata);
  switch (type) {
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      l.flush();
      l.lists.pop_back();
      if (l.lists.empty()) l.need_blank = true;
      break;
    case MD_BLOCK_LI:
      l.flush();
      l.item_widths.pop_back();
      break;
    case MD_BLOCK_H:
      l.styles.pop_back();
      l.end_block();
      l.heading = 0;
      break;
    // Code was collected raw and is not wrapped: each source line becomes one line, indented by 2
    // beyond the open items.
    case MD_BLOCK_CODE: {
      l.in_code_block = false;
      l.start_block();
      std::string_view rest = l.code;
      if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
      std::string pad(l.indent() + 2, ' ');
      while (true) {
        size_t nl = rest.find('\n');
        StyledLine line = cells(pad);
        append_cells(line, rest.substr(0, nl), CODE);
        l.lines.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      if (l.lists.empty()) l.need_blank = true;
      break;
    }
    case MD_BLOCK_HR:
      if (l.lists.empty()) l.need_blank = true;
      break;
    case MD_BLOCK_P:
    case MD_BLOCK_QUOTE:
      l.end_block();
      break;
    default:
      break;
  }
  return 0;
}

int enter_span(MD_SPANTYPE type, void* detail, void* userdata) {
  auto& l = *static_cast<Layout*>(userdata);
  uint8_t s = l.styles.back();
  switch (type) {
    case MD_SPAN_EM:
      s |= ITALIC;
      break;
    case MD_SPAN_STRONG:
      s |= BOLD;
      break;
    case MD_SPAN_U:
      s |= UNDERLINE;
      break;
    case MD_SPAN_CODE:
      s |= CODE;
      break;
    case MD_SPAN_A: {
      auto* a = static_cast<MD_SPAN_A_DETAIL*>(detail);
      l.hrefs.emplace_back(a->href.text, a->href.size);
      l.link_starts.push_back(l.para.size());
      s |= LINK | UNDERLINE;
      break;
    }
    default:
      break;
  }
  // Pushed even for spans without a style here, since leave_span() always pops.
  l.styles.push_back(s);
  return 0;
}

int leave_span(MD_SPANTYPE type, void*, void* userdata) {
  auto& l = *static_cast<Layout*>(userdata);
  l.styles.pop_back();
  if (type == MD_SPAN_A) {
    std::string shown;
    for (size_t i = l.link_starts.back(); i < l.para.size(); ++i) shown += l.para[i].glyph;
    // Show the address after the text unless the text is the address.
    if (shown != l.hrefs.back()) append_cells(l.para, " (" + l.hrefs.back() + ")", l.styles.back() | LINK);
    l.hrefs.pop_back();
    l.link_starts.pop_back();
  }
  return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* userdata) {
  auto& l = *static_cast<Layout*>(userdata);
  std::string_view t(text, size);
  if (l.in_code_block) {
    l.code.append(t);
    return 0;
  }
  switch (type) {
    case MD_TEXT_BR:
      l.para.push_back(Cell{"\n", 0});
      break;
    case MD_TEXT_SOFTBR:
      l.para.push_back(Cell{" ", l.styles.back()});
      break;
    case MD_TEXT_ENTITY:
      append_cells(l.para, decode_entity(t), l.styles.back());
      break;
    case MD_TEXT_NULLCHAR:
      break;
    default:
      append_cells(l.para, t, l.styles.back());
      break;
  }
  return 0;
}

using md_parse_fn = int (*)(const MD_CHAR*, MD_SIZE, const MD_PARSER*, void*);

}  // namespace

StyledLine cells(const std::string& text, uint8_t style) {
  StyledLine out;
  append_cells(out, text, style);
  return out;
}

int text_width(const std::string& text) { return static_cast<int>(cells(text).size()); }

// Cuts or pads to exactly `width` cells. At width 4, three letters and a wide character make 5
// cells; the cut falls inside the wide one, so the fourth cell becomes a blank.
StyledLine fit(StyledLine line, int width) {
  width = std::max(0, width);
  if (line.size() > static_cast<size_t>(width)) {
    // A wide character cut in half leaves a blank.
    if (width > 0 && line[width].glyph.empty()) line[width - 1] = Cell{" ", line[width - 1].style};
    line.resize(width);
  }
  while (line.size() < static_cast<size_t>(width)) line.push_back(Cell{" ", 0});
  return line;
}

std::string to_text(const StyledLine& line, bool color, const std::string& base_sgr) {
  std::string out;
  if (!color) {
    for (auto& c : line) out += c.glyph;
    return out;
  }
  // No style yet: the first cell writes its codes even in style 0, and an empty line writes none
  // at all.
  int current = -1;
  for (auto& c : line) {
    if (c.style != current) {
      current = c.style;
      // The leading 0 clears the previous style's attributes, so each change states its style in
      // full.
      std::string sgr = "0";
      if (c.style & CODE) {
        sgr += ";38;5;180;48;5;236";
      } else if (c.style & LINK) {
        sgr += ";38;5;75";
      } else if (!base_sgr.empty()) {
        sgr += ";" + base_sgr;
      }
      if (c.style & BOLD) sgr += ";1";
      if (c.style & ITALIC) sgr += ";3";
      if (c.style & UNDERLINE) sgr += ";4";
      out += "\x1b[" + sgr + "m";
    }
    out += c.glyph;
  }
  if (current != -1) out += "\x1b[0m";
  return out;
}

std::vector<StyledLine> render_markdown(const std::string& markdown, int width) {
  // Looked up on first use and kept; the pointer type has to match md_parse() of md4c.
  static const auto parse =
      reinterpret_cast<md_parse_fn>(lazylib::symbol(ZELVORN_MD4C_SONAME, "md_parse"));
  Layout layout;
  layout.width = std::max(1, width);
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_STRIKETHROUGH | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_UNDERLINE;
  parser.enter_block = enter_block;
  parser.leave_block = leave_block;
  parser.enter_span = enter_span;
  parser.leave_span = leave_span;
  parser.text = on_text;
  parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &layout);
  // Blocks without a case of their own do not flush, so text may still wait here.
  layout.flush();
  return std::move(layout.lines);
}

}  // namespace zelvorn::wizard
