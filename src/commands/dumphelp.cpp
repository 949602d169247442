// The Markdown help dump: one page per command for the documentation site.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/command.hpp"
#include "cli/errors.hpp"
#include "cli/paths.hpp"
#include "commands/generated.hpp"

namespace fs = std::filesystem;

namespace zelvorn::commands {

// Each entry ends in an empty line and the separator adds another, so two stand between
// neighbours. The spellings of one option share a single Usage code span, one per line.
static std::string options_text(const cli::Command& command) {
  std::string out;
  bool first = true;
  for (const auto& p : params_of(command)) {
    if (!first) out += "\n";
    first = false;
    std::string usage;
    for (size_t i = 0; i < p.opts.size(); ++i) usage += (i ? "\n" : "") + p.opts[i];
    out += "* `" + p.name + "`" + (p.required ? " (REQUIRED)" : "") + ": \n";
    out += "  * Type: " + p.type + " \n";
    out += "  * Default: `" + p.default_text + "`\n";
    out += "  * Usage: `" + usage + "`\n";
    out += "\n";
    out += "  " + p.help + "\n";
    out += "\n";
  }
  return out;
}

std::string help_page(cli::Command& command, const std::string& full_name, const std::string& path) {
  std::string page;
  page += "\n";
  page += "# " + full_name + "\n";
  page += "\n";
  page += command.help + "\n";
  page += "\n";
  page += "## Usage\n";
  page += "\n";
  page += "```console\n" + cli::usage_line(command, path) + "\n```\n";
  page += "\n";
  page += "## Options\n";
  page += options_text(command);
  page += "\n";
  page += "## CLI Help\n";
  page += "\n";
  std::string help = cli::help_text(command, path);
  if (!help.empty() && help.back() == '\n') help.pop_back();
  page += "```console\n" + help + "\n```\n";
  page += "\n";
  return page;
}

std::string help_page_file(const std::string& parent_name, const std::string& name) {
  std::string full = parent_name.empty() ? name : parent_name + "_" + name;
  std::replace(full.begin(), full.end(), ' ', '-');
  // tolower is undefined for negative values, so bytes above 127 have to arrive as unsigned char.
  std::transform(full.begin(), full.end(), full.begin(), [](unsigned char c) { return std::tolower(c); });
  return full + ".md";
}

std::shared_ptr<cli::Command> make_dumphelp_command(RootFactory make_root) {
  auto command = cli::make_command("dumphelp", "tool for creating docs files for cli commands", [make_root](cli::Params&) {
    // The tree is built when the command runs, not when it is registered.
    auto root = make_root();
    fs::path data = fs::path(cli::data_dir());
    // A path written with a trailing slash has an empty filename, and its parent_path is the same
    // directory without the slash. Without this step docs/cli would land inside the data directory
    // instead of beside it.
    if (data.filename().empty()) data = data.parent_path();
    fs::path dir = data.parent_path() / "docs" / "cli";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw CommandError("Cannot create " + dir.string() + ": " + ec.message());
    walk(*root, [&](const Visit& v) {
      std::string full = v.parent_name.empty() ? v.name : v.parent_name + "_" + v.name;
      fs::path file = dir / help_page_file(v.parent_name, v.name);
      // Written beside the page and renamed, so an interrupted dump leaves
      // whole pages only.
      fs::path tmp = file;
      tmp += ".tmp";
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << help_page(*v.command, full, v.path);
        // A failed open leaves the stream in an error state too, so this one check covers both
        // opening and writing. Leaving the block closes the file before the rename.
        if (!out.flush()) throw CommandError("Cannot write " + tmp.string());
      }
      fs::rename(tmp, file);
    });
  });
  command->hidden = true;
  return command;
}

}  // namespace zelvorn::commands
