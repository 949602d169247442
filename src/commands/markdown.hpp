// Markdown rendered for the terminal: headings, paragraphs wrapped to the
// width, lists, code blocks, emphasis and links (a link shows its address
// after its text unless the text is the address).
#pragma once

#include <string>

namespace zelvorn::commands {

std::string render_markdown(const std::string& markdown, int width, bool color);

}  // namespace zelvorn::commands
