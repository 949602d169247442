// Shell completion: the answers of the program, and the shipped scripts in
// real bash (with bash-completion), zsh and fish.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "e2e/sandbox_cli.hpp"

namespace fs = std::filesystem;
using zelvorn::e2e::contains;
using zelvorn::testing::Cli;
using zelvorn::testing::run_program;

namespace {

// Ends in a slash so that a script name can be appended directly. The tests paste the result
// between single quotes in shell code, so the path itself must not contain one.
const std::string SCRIPTS = std::string(ZELVORN_SOURCE_DIR) + "/data/autocomplete/";

// Drops empty lines. The shell tests rely on this: printf '%s\n' with an empty COMPREPLY still
// prints one blank line, which becomes an empty vector here instead of one empty candidate.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool has(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// PATH with the built program first.
std::string path_with_program() {
  // The directory goes in front so that a lookup of the program by name finds the built one before
  // an installed one.
  std::string dir = fs::path(ZELVORN_EXE).parent_path().string();
  const char* path = std::getenv("PATH");
  return dir + ":" + (path ? path : "/usr/bin:/bin");
}

// Asks sh, whose "command -v" exits with 0 only for a name it can resolve. The name is pasted
// unquoted, so pass a single plain word.
bool have(const std::string& program) {
  return run_program({"sh", "-c", "command -v " + program}).status == 0;
}

// A command line split at the cursor. "iam us" becomes words {"iam"} and current "us"; with a
// space after "iam", current is the empty string, which is still a word to complete.
struct Line {
  std::vector<std::string> words;  // before the cursor, program name left out
  std::string current;
};

}  // namespace

TEST(Completion, AnswersFromTheCommandTree) {
  Cli cli;
  // Runs "__complete bash -- <words> <current>" and returns its output lines, the first being the
  // kind of answer: "words" with candidates after it, or "files". The current word is passed even
  // when empty, or the last finished word would be taken for the one being typed. The checks are
  // EXPECT because ASSERT returns without a value and can't be used in a lambda that returns one.
  auto ask = [&](const Line& line) {
    std::vector<std::string> args{"__complete", "bash", "--"};
    args.insert(args.end(), line.words.begin(), line.words.end());
    args.push_back(line.current);
    auto r = cli.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return lines_of(r.out);
  };

  auto top = ask({{}, ""});
  // ASSERT, because the next line indexes the first element.
  ASSERT_FALSE(top.empty());
  EXPECT_EQ(top[0], "words");
  for (const char* word : {"iam", "settings", "hello", "autocomplete", "ready_api", "limits", "q", "c"}) {
    EXPECT_TRUE(has(top, word)) << word;
  }
  // These names must stay out of the offered words, including "__complete", which the program does
  // answer to.
  for (const char* word : {"dumphelp", "openapi", "__complete", "__manpages"}) EXPECT_FALSE(has(top, word)) << word;

  // Whole vectors are compared, so the order of the candidates counts as well as their set.
  EXPECT_EQ(ask({{}, "autoc"}), (std::vector<std::string>{"words", "autocomplete_help", "autocomplete"}));
  // Options of the root, after other options too.
  auto root_options = ask({{"-e", "http://x"}, "--ver"});
  EXPECT_EQ(root_options, (std::vector<std::string>{"words", "--verbose", "--version"}));
  // Any depth, through aliases, with the options of the level reached.
  auto users = ask({{"-e", "http://x", "iam"}, "us"});
  EXPECT_TRUE(has(users, "users")) << ::testing::PrintToString(users);
  auto list_options = ask({{"iam", "users", "list"}, "--"});
  EXPECT_TRUE(has(list_options, "--help"));
  EXPECT_FALSE(has(list_options, "--endpoint")) << "root options belong to the root";
  // Choice values, separate and joined with "=".
  EXPECT_EQ(ask({{"autocomplete", "--shell"}, ""}), (std::vector<std::string>{"words", "bash", "zsh"}));
  EXPECT_EQ(ask({{"autocomplete", "-s"}, "z"}), (std::vector<std::string>{"words", "zsh"}));
  // The joined form answers with the whole word, "--shell=bash", whereas the separate form above
  // answers with the bare value.
  EXPECT_EQ(ask({{"autocomplete"}, "--shell=b"}), (std::vector<std::string>{"words", "--shell=bash"}));
  // A path wants file names.
  EXPECT_EQ(ask({{"--config"}, ""}), (std::vector<std::string>{"files"}));
  // No option precedes the cursor here: the positional argument of get-version, and of sync below,
  // is itself a path.
  EXPECT_EQ(ask({{"get-version"}, ""}), (std::vector<std::string>{"files"}));
  EXPECT_EQ(ask({{"sync"}, ""}), (std::vector<std::string>{"files"}));
  // init's question options, read by init itself, complete like declared ones.
  auto init_options = ask({{"init"}, "--project-t"});
  EXPECT_EQ(init_options, (std::vector<std::string>{"words", "--project-type"}));
  // --force is already on the line and is still expected below, so options that were given are not
  // filtered out.
  auto all_init = ask({{"init", "--force"}, "--"});
  for (const char* option : {"--force", "--project-dir", "--project-name", "--ci-cd", "--gitlab-runner-tag", "--repository"}) {
    EXPECT_TRUE(has(all_init, option)) << option << ::testing::PrintToString(all_init);
  }
  // An unknown command completes nothing.
  EXPECT_EQ(ask({{"no-such-command"}, ""}), (std::vector<std::string>{"words"}));
}

// Every option whose value is a file or directory completes paths.
TEST(Completion, FileAndDirectoryOptionsCompletePaths) {
  Cli cli;
  // Each row holds the words before the cursor and ends with an option still waiting for its
  // value. The command matters as much as the option: -e takes a URL at the root in the test
  // above, but a path after push and deploy.
  const std::vector<std::vector<std::string>> lines = {
      {"build", "-i"}, {"build", "--ssh-public-key"}, {"build", "-c"}, {"build", "--deps-dir"}, {"build", "-o"},
      {"bootstrap", "--stand-spec"}, {"bootstrap", "--realm-spec"}, {"bootstrap", "--ssh-public-key"},
      {"bootstrap", "-i"}, {"bootstrap", "--save-admin-password-file"}, {"push", "-c"}, {"push", "-e"},
      {"deploy", "-e"}, {"deploy", "-c"}, {"-i"}, {"--developer-key-path"}, {"backup", "--config"},
      {"backup-restore", "--target-dir"}, {"realms", "add", "--ssh-public-key"}, {"ee", "ssh", "-i"},
      {"secret", "ssh_keys", "add", "--target_public_key"}, {"init", "--project-dir"}};
  for (auto words : lines) {
    // Puts the row into failure messages, which would otherwise all point at the same line of the
    // loop.
    SCOPED_TRACE(::testing::PrintToString(words));
    std::vector<std::string> args{"__complete", "bash", "--"};
    args.insert(args.end(), words.begin(), words.end());
    args.push_back("");
    auto r = cli.run(args);
    // A bad status ends the whole test, while a wrong answer below is recorded and the remaining
    // rows still run.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"files"}));
  }
  // "help" takes command words, and is offered among them.
  auto r = cli.run({"__complete", "bash", "--", "help", "iam", "us"});
  // The words after "help" are followed as a command path, so "iam us" completes just as it does
  // without "help".
  EXPECT_TRUE(has(lines_of(r.out), "users")) << r.out;
  r = cli.run({"__complete", "bash", "--", "he"});
  EXPECT_TRUE(has(lines_of(r.out), "help")) << r.out;
}

TEST(Completion, DescriptionsForZshAndFish) {
  Cli cli;
  auto r = cli.run({"__complete", "zsh", "--", "hel"});
  ASSERT_EQ(r.status, 0);
  // For zsh a tab and the description follow each word; the bash answers above hold bare words.
  // The raw text is compared, so the tabs, the order and the final newline are all fixed.
  EXPECT_EQ(r.out, "words\nhello\tDisplay hello message\nhelp\tShow the help of a command\n");
}

// bash with bash-completion: the completion function fills COMPREPLY.
TEST(CompletionScripts, Bash) {
  const char* bash_completion = "/usr/share/bash-completion/bash_completion";
  if (!fs::exists(bash_completion)) GTEST_SKIP() << "bash-completion is not installed";
  Cli cli;
  auto complete = [&](const std::string& line) {
    // Sets by hand the variables bash fills on a Tab press, then calls the completion function.
    // "zelvorn iam us" gives three COMP_WORDS and COMP_CWORD 2, as bash counts from 0. read drops
    // a trailing space, so an empty word is added for it: "zelvorn autocomplete --shell " gives
    // four words and COMP_CWORD 3.
    std::string script = std::string("source ") + bash_completion + "\nsource '" + SCRIPTS +
                         "zelvorn-complete.bash'\n"
                         "COMP_LINE=$1; COMP_POINT=${#COMP_LINE}\n"
                         "read -ra COMP_WORDS <<<\"$COMP_LINE\"\n"
                         "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                         "_zelvorn zelvorn\n"
                         "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // The word "bash" after the script becomes $0 and the line becomes $1, so the line needs no
    // quoting inside the script. The two --no options and the sandbox HOME keep the user's startup
    // files from changing the result.
    auto r = run_program({"bash", "--norc", "--noprofile", "-c", script, "bash", line},
                         {.env = {{"HOME", cli.home()}, {"PATH", path_with_program()}}});
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
  };
  EXPECT_EQ(complete("zelvorn hell"), (std::vector<std::string>{"hello"}));
  auto users = complete("zelvorn iam us");
  EXPECT_TRUE(has(users, "users")) << ::testing::PrintToString(users);
  EXPECT_EQ(complete("zelvorn autocomplete --shell "), (std::vector<std::string>{"bash", "zsh"}));
  // Only "zsh" is expected, though the program answers with "--shell=" in front: readline by
  // default breaks words at "=", so just the part after it gets replaced.
  EXPECT_EQ(complete("zelvorn autocomplete --shell=z"), (std::vector<std::string>{"zsh"}));
  auto options = complete("zelvorn iam users list --h");
  EXPECT_EQ(options, (std::vector<std::string>{"--help"}));
  // A path completes file names of the working directory.
  fs::create_directories(cli.home() + "/projects");
  // The cd comes first because relative names are completed from the working directory, where
  // "pro" has to match the directory just created.
  auto files = run_program({"bash", "--norc", "-c",
                            std::string("cd \"$HOME\"; source ") + bash_completion + "; source '" + SCRIPTS +
                                "zelvorn-complete.bash'; COMP_LINE='zelvorn --config pro'; COMP_POINT=${#COMP_LINE};"
                                " COMP_WORDS=(zelvorn --config pro); COMP_CWORD=2; _zelvorn; printf '%s\\n' \"${COMPREPLY[@]}\""},
                           {.env = {{"HOME", cli.home()}, {"PATH", path_with_program()}}});
  EXPECT_EQ(lines_of(files.out), (std::vector<std::string>{"projects"})) << files.err;
  for (const char* line : {"zelvorn build -i pro", "zelvorn bootstrap --stand-spec pro", "zelvorn deploy -e pro"}) {
    // The same setup with the line passed as $1. No line here ends in a space, so no empty word is
    // added: "zelvorn build -i pro" gives COMP_CWORD 3.
    auto keys = run_program({"bash", "--norc", "-c",
                             std::string("cd \"$HOME\"; source ") + bash_completion + "; source '" + SCRIPTS +
                                 "zelvorn-complete.bash'; COMP_LINE=$1; COMP_POINT=${#COMP_LINE};"
                                 " read -ra COMP_WORDS <<<\"$COMP_LINE\"; COMP_CWORD=$((${#COMP_WORDS[@]} - 1));"
                                 " _zelvorn; printf '%s\\n' \"${COMPREPLY[@]}\"",
                             "bash", line},
                            {.env = {{"HOME", cli.home()}, {"PATH", path_with_program()}}});
    EXPECT_EQ(lines_of(keys.out), (std::vector<std::string>{"projects"})) << line << keys.err;
  }
}

// zsh: the completion function runs with compadd and _files recorded.
TEST(CompletionScripts, Zsh) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
  Cli cli;
  auto complete = [&](const std::string& line) {
    std::string script =
        "autoload -Uz compinit && compinit -u -D\n"
        "source '" + SCRIPTS + "zelvorn-complete.zsh'\n"
        "[[ ${_comps[zelvorn]} == _zelvorn ]] || { print -u2 not registered; exit 3; }\n"
        "compadd() { local -a d; zparseopts -D -E l=l d:=d a=a; shift; print -l -- ${(P)1}; }\n"
        "_files() { print FILES; }\n"
        "words=(${(z)1}); [[ $1 == *' ' ]] && words+=('')\n"
        "CURRENT=${#words}\n"
        "_zelvorn\n";
    auto r = run_program({"zsh", "-f", "-c", script, "zsh", line},
                         {.env = {{"HOME", cli.home()}, {"PATH", path_with_program()}}});
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
  };
  EXPECT_EQ(complete("zelvorn hell"), (std::vector<std::string>{"hello"}));
  auto users = complete("zelvorn iam us");
  EXPECT_TRUE(has(users, "users")) << ::testing::PrintToString(users);
  EXPECT_EQ(complete("zelvorn autocomplete -s "), (std::vector<std::string>{"bash", "zsh"}));
  // FILES is printed by the replaced _files, so this shows that path completion was requested, not
  // which names it would list.
  EXPECT_EQ(complete("zelvorn --config "), (std::vector<std::string>{"FILES"}));
  EXPECT_EQ(complete("zelvorn build -i "), (std::vector<std::string>{"FILES"}));
  EXPECT_EQ(complete("zelvorn bootstrap --realm-spec "), (std::vector<std::string>{"FILES"}));
}

// fish: `complete -C` asks fish's own completion machinery.
TEST(CompletionScripts, Fish) {
  if (!have("fish")) GTEST_SKIP() << "fish is not installed";
  Cli cli;
  auto complete = [&](const std::string& line) {
    // fish computes completions for a given line itself, so no cursor variables are set up.
    // Arguments after the script start at $argv[1], with no $0 placeholder as in the bash and zsh
    // calls.
    auto r = run_program({"fish", "--no-config", "-c", "source '" + SCRIPTS + "zelvorn-complete.fish'; complete -C $argv[1]", line},
                         {.env = {{"HOME", cli.home()}, {"PATH", path_with_program()}}});
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
  };
  EXPECT_EQ(complete("zelvorn hell"), (std::vector<std::string>{"hello\tDisplay hello message"}));
  EXPECT_EQ(complete("zelvorn autocomplete --shell "), (std::vector<std::string>{"bash", "zsh"}));
  auto users = complete("zelvorn iam us");
  EXPECT_FALSE(users.empty());
  // Only the first five characters are compared, because fish can append a tab and a description
  // to the word.
  EXPECT_EQ(users[0].substr(0, 5), "users");
  // File options complete the paths of the working directory.
  fs::create_directories(cli.home() + "/projects");
  for (const char* line : {"zelvorn build -i pro", "zelvorn bootstrap --ssh-public-key pro"}) {
    auto r = run_program({"fish", "--no-config", "-c",
                          "cd $HOME; source '" + SCRIPTS + "zelvorn-complete.fish'; complete -C $argv[1]", line},
                         {.env = {{"HOME", cli.home()}, {"PATH", path_with_program()}}});
    // fish marks a directory with a trailing slash, where the bash test expects the bare name.
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{"projects/"})) << line << r.err;
  }
}
