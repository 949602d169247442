// Completion answers on a small command tree.
#include <gtest/gtest.h>

#include "cli/command.hpp"
#include "commands/generated.hpp"

using namespace zelvorn;

namespace {

// Builds a tree with one example of each thing completion must handle: options with and without a
// value, fixed choices, a switch, a file argument, aliases, a hidden command, and a group filled
// in late.
cli::CommandPtr tree() {
  auto root = cli::make_group("zelvorn", "root");
  root->opt(cli::text_option("--endpoint", "-e", "API endpoint"));
  root->opt(cli::flag_option("--verbose", "-v", "Verbose"));
  auto users = cli::make_group("users", "Users");
  auto list = cli::make_command("list", "List users");
  cli::Option out = cli::option("--output", "-o", "format", cli::Kind::Choice);
  out.choices = {"json", "table"};
  list->opt(out);
  // A switch is offered in two forms, so the cases expect both --check and --no-check.
  cli::Option check = cli::option("--check", "", "check", cli::Kind::Switch);
  list->opt(check);
  auto file = cli::argument("FILE", "a file", cli::Kind::Path);
  list->arg(file);
  users->add(list, {"l"});
  auto secret = cli::make_command("secret", "hidden");
  secret->hidden = true;
  users->add(secret);
  auto iam = cli::make_group("iam", "IAM");
  iam->add(users, {"u"});
  root->add(iam);
  // Built on first selection, like the top-level commands.
  auto lazy = std::make_shared<cli::Command>();
  lazy->name = "lazy";
  lazy->group = true;
  lazy->populate = [](cli::Command& self) { self.add(cli::make_command("inner", "Inner")); };
  root->add(lazy);
  root->add(cli::make_command("__internal", "internal"));
  return root;
}

// Keeps the word of each entry and drops its second part, which the cases do not compare.
std::vector<std::string> words_of(const commands::Completion& c) {
  std::vector<std::string> out;
  for (auto& [w, _] : c.words) out.push_back(w);
  return out;
}

}  // namespace

TEST(Complete, WalksCommandsAliasesAndOptions) {
  struct Case {
    std::vector<std::string> words;
    std::string current;
    std::vector<std::string> expected;
    bool files = false;
  };
  // words are the finished words before the cursor, and current is the one being typed. The hidden
  // "secret" and "__internal" are not offered. After "-o json" the next word is FILE, so files is
  // set; after "a.txt" that one argument is used up and nothing is left. "--endpoint" waits for
  // free text, so no words are offered. After "--", "-x" is a file name and not an option.
  const std::vector<Case> cases{
      {{}, "", {"iam", "lazy", "help"}},
      {{"-e", "http://x", "-v"}, "i", {"iam"}},
      {{"iam"}, "", {"users", "u"}},
      {{"iam", "u"}, "", {"list", "l"}},
      {{"lazy"}, "", {"inner"}},
      {{"iam", "u", "l"}, "--", {"--output", "--check", "--no-check", "--help"}},
      {{"iam", "u", "l"}, "-", {"-o", "--output", "--check", "--no-check", "--help"}},
      {{"iam", "u", "l", "-o"}, "", {"json", "table"}},
      {{"iam", "u", "l", "--output"}, "j", {"json"}},
      {{"iam", "u", "l"}, "--output=t", {"--output=table"}},
      {{"iam", "u", "l", "-o", "json"}, "", {}, true},
      {{"iam", "u", "l", "a.txt"}, "", {}},
      {{"--endpoint"}, "", {}},
      {{"nope"}, "", {}},
      {{"iam", "u", "l", "--"}, "-x", {}, true},
  };
  for (const auto& c : cases) {
    // Completing can fill in the lazy group, so each case gets a fresh tree.
    auto root = tree();
    auto result = commands::complete(*root, c.words, c.current);
    EXPECT_EQ(words_of(result), c.expected) << ::testing::PrintToString(c.words) << " '" << c.current << "'";
    EXPECT_EQ(result.files, c.files) << ::testing::PrintToString(c.words) << " '" << c.current << "'";
  }
}
