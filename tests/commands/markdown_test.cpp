/*
 * Compares the complete terminal text that render_markdown returns, once plain and once with
 * colour, so blanks, wrapping and escape codes all count.
 */
#include "commands/markdown.hpp"

#include <gtest/gtest.h>

using zelvorn::commands::render_markdown;

TEST(Markdown, RendersBlocksForTheTerminal) {
  // At width 30 the five-letter title is centred by (30 - 5) / 2 = 12 blanks. A link whose text
  // equals its target is written once.
  std::string text = render_markdown(
      "# Title\n\nSome *words* and **more** words that go on for a while.\n\n## Part\n\n"
      "```bash\nzelvorn init\n```\n\n- one [docs](https://x.example/a)\n- two https://x.example/b\n\n"
      "See [https://x.example/c](https://x.example/c).\n",
      30, false);
  EXPECT_EQ(text,
            "            Title\n"
            "            ═════\n"
            "\n"
            "Some words and more words that\n"
            "go on for a while.\n"
            "\n"
            "Part\n"
            "────\n"
            "\n"
            "    zelvorn init\n"
            "\n"
            "• one docs\n"
            "  (https://x.example/a)\n"
            "• two https://x.example/b\n"
            "\n"
            "See https://x.example/c.\n");
}

TEST(Markdown, ColourWrapsStylesAndKeepsWidth) {
  // Escape codes take no columns; lines are at least 20 columns wide.
  std::string text = render_markdown("**bold** `code` plain words here", 12, true);
  // The requested 12 is raised to 20: the first three words take 15 visible columns, and a fourth
  // would make 21.
  EXPECT_EQ(text, "\033[1mbold\033[0m \033[36mcode\033[0m plain\033[0m\nwords here\033[0m\n");
}
