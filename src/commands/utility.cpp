/*
 * Implements small top-level commands that print banners and guides, install shell completion,
 * probe the API and save its OpenAPI document. Completion is the most involved: unless a shell is
 * given, it is inferred from the parent processes through /proc, with `ps` as a fallback. The
 * completion script is then written to the configuration directory and a snippet appended to the
 * shell's startup file. File reads go through `read_text`, and whole-file writes through a wrapper
 * that turns runtime errors into command errors.
 */
#include "commands/utility.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "api/entities.hpp"
#include "api/http.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/paths.hpp"
#include "cli/runner.hpp"
#include "cli/yaml.hpp"
#include "cli/utils.hpp"
#include "wizard/markdown.hpp"
#include "wizard/scenarios.hpp"

namespace fs = std::filesystem;

namespace zelvorn::commands {

using json = nlohmann::ordered_json;

namespace {

// Also used for the /proc files below, where a process that has gone away shows up as an exception
// that the callers catch.
std::string read_text(const fs::path& path) {
  return cli::read_file(path.string(), "No such file or directory: '" + path.string() + "'");
}

fs::path autocomplete_data(const std::string& name) { return fs::path(cli::data_dir()) / "autocomplete" / name; }

// Replaces `path` whole (readers see the old file or the new one).
void write_file_atomically(const fs::path& path, const std::string& text) {
  // The cli:: prefix selects the helper of the same name, not this wrapper. Mode 0644 lets
  // everyone read the file and the owner alone write it.
  try {
    cli::write_file_atomically(path.string(), text, 0644);
  } catch (const std::runtime_error& e) {
    throw CommandError("Cannot write " + path.string() + ": " + e.what());
  }
}

}  // namespace

// ---- hello, introduction, autocomplete_help ------------------------------------------

std::shared_ptr<cli::Command> make_hello_command() {
  return cli::make_command("hello", "Display hello message", [](cli::Params&) {
    if (cli::unicode_output()) {
      std::cout << "\n"
                << "▀▀▜ ▛▀▀ ▌   ▌  ▐ ▞▀▚ ▛▀▚ ▛▖ ▌\n"
                << " ▞  ▛▀  ▌   ▝▖▗▘ ▌ ▐ ▙▄▞ ▌▝▖▌\n"
                << "▙▄▄ ▙▄▄ ▙▄▄  ▝▘  ▚▄▞ ▌ ▚ ▌ ▝▌\n"
                << "\n";
    } else {
      std::cout << "\n"
                << "~~/ /~~ |   |  | /~\\ /~\\ |\\ |\n"
                << " /  |~  |   \\  / | | |_/ | \\|\n"
                << "/__ \\__ |__  \\/  \\_/ | \\ |  |\n"
                << "\n";
    }
  });
}

std::string introduction_text() {
  // The address serves as both link text and target, so it is still visible when the Markdown is
  // shown as plain text.
  auto link = [](const std::string& page) {
    std::string url = wizard::docs_url() + page;
    return "[" + url + "](" + url + ")";
  };
  std::string local = wizard::docs_url() + "zelvorn_core/usage/local_deployment/";
  return "# Welcome to Zelvorn CLI!\n\n"
         "Zelvorn CLI is now installed and ready to use. Next steps:\n\n"
         "## Development\n\n"
         "Initialize a new element in the current directory:\n\n"
         "```bash\nzelvorn init\n```\n\n"
         "Learn more: " + link("zelvorn_core/app-developer-guide/init/") + "\n\n"
         "Build your project as an Zelvorn element:\n\n"
         "```bash\nzelvorn build\n```\n\n"
         "Learn more: " + link("zelvorn_core/app-developer-guide/build/") + "\n\n"
         "## Local Deployment\n\n"
         "To set up a local Zelvorn platform instance:\n\n"
         "Install [dependencies](" + local + "#dependencies) and bootstrap the Zelvorn platform locally:\n\n"
         "```bash\nzelvorn bootstrap -i latest -m core --ssh-public-key /path/to/your/public/key\n```\n\n"
         "Learn more: " + link("zelvorn_core/usage/local_deployment/") + "\n\n"
         "## References\n\n"
         "- **Documentation**: " + link("zelvorn_core/") + "\n"
         "- **Quick Start Guide**: " + link("zelvorn_core/app-developer-guide/") + "\n"
         "- **Local Deployment**: " + link("zelvorn_core/usage/local_deployment/") + "\n\n"
         "Use `zelvorn autocomplete` to enable autocomplete for your shell.\n\n"
         "Use `zelvorn --help` to see all available commands.\n";
}

std::shared_ptr<cli::Command> make_introduction_command() {
  return cli::make_command("introduction", "Display introduction guide", [](cli::Params&) {
    // Lines are wrapped to the terminal but at no more than 100 columns: a width of 80 stays 80,
    // and 200 becomes 100.
    int width = std::min(cli::terminal_width(), 100);
    const bool color = cli::color_enabled(stdout);
    std::string out;
    for (const auto& line : wizard::render_markdown(introduction_text(), width)) out += wizard::to_text(line, color, "") + "\n";
    std::cout << out << "\n";
  });
}

std::shared_ptr<cli::Command> make_autocomplete_help_command() {
  return cli::make_command("autocomplete_help", "Display a autocomplete help", [](cli::Params&) {
    std::cout << read_text(autocomplete_data("autocomplete_help")) << "\n";
  });
}

// ---- autocomplete ------------------------------------------------------------------------

namespace {

// The parent process of `pid` from /proc/<pid>/stat; 0 when unknown.
pid_t parent_of(pid_t pid) {
  try {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The name (second field) is in parentheses and may hold blanks: the
    // fields after it start behind the last ')'.
    auto close = stat.rfind(')');
    // For "812 (tmux: server) S 790 ..." the text after the last ")" is " S 790 ...", so the state
    // is "S" and the parent is 790. Splitting the whole line at blanks would go wrong on the blank
    // inside the name.
    std::istringstream fields(close == std::string::npos ? stat : stat.substr(close + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    // std::stol stops at the first non-digit, so `used` must cover the whole field for the number
    // to count. An empty field makes it throw, which ends in the same result of 0.
    size_t used = 0;
    long parent = std::stol(ppid, &used);
    if (used == ppid.size() && parent > 0) return static_cast<pid_t>(parent);
  } catch (const std::exception&) {
  }
  return 0;
}

std::string process_name(pid_t pid) {
  // Takes in the 0 that `parent_of` returns for an unknown parent, so the two calls can be chained
  // without a check between them.
  if (pid <= 0) return "";
  try {
    return cli::trim(read_text("/proc/" + std::to_string(pid) + "/comm"));
  } catch (const std::exception&) {
    return "";
  }
}

bool completes(const std::string& shell) { return shell == "bash" || shell == "zsh"; }

// Wider than `completes`: it recognises shells that have no completion script, so that a bash
// wrapper started from fish can be traced back to fish.
bool is_shell(const std::string& name) {
  for (const char* shell : {"bash", "zsh", "fish", "sh", "dash", "ksh", "mksh", "tcsh", "csh", "nu", "xonsh", "elvish", "pwsh"}) {
    if (name == shell) return true;
  }
  return false;
}

// Whether the shell `pid` runs a script or a "-c" line for someone else (a
// launcher), rather than being the user's interactive shell: it has a
// script or "-c" and no "-i", and is no login shell.
bool runs_for_someone_else(pid_t pid) {
  std::string cmdline;
  try {
    cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const std::exception&) {
    return false;
  }
  std::vector<std::string> argv;
  // The kernel separates arguments with NUL bytes. "bash\0-c\0ls\0" splits into "bash", "-c" and
  // "ls"; the last NUL adds no empty entry, while an empty argument in the middle is kept.
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  // By convention a login shell's own name starts with "-", as in "-bash". An empty command line
  // gives nothing to judge, so it counts as the user's shell too.
  if (argv.empty() || (!argv[0].empty() && argv[0][0] == '-')) return false;
  bool interactive = false, command = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;
    // Short options can be bundled, so letters are looked for anywhere in the word: "-lc" counts
    // as a command, and "-ic" sets both flags, in which case interactive wins and the result is
    // false.
    if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      interactive = interactive || a.find('i') != std::string::npos;
      command = command || a.find('c') != std::string::npos;
      continue;
    }
    if (a.rfind("--", 0) == 0) continue;
    command = true;  // a script
    break;
  }
  return command && !interactive;
}

}  // namespace

std::string get_shell_process_name() {
  pid_t parent = getppid();
  std::string name = process_name(parent);
  if (!name.empty()) {
    // Started through a launcher (`sh -c`, a wrapper script): the shell
    // is the launcher's parent.
    std::string above = process_name(parent_of(parent));
    // With parent "make" and grandparent "bash" the answer is "bash". With parent "bash", the
    // grandparent replaces it only if that bash is running something for another recognised shell.
    // The search goes no further than one level up.
    if (!completes(name)) {
      if (completes(above)) return above;
    } else if (runs_for_someone_else(parent) && is_shell(above)) {
      // bash or zsh as a launcher that another shell started (fish running
      // a bash wrapper): the user's shell is the one above.
      return above;
    }
    // This may be a name without completion support, which `make_autocomplete_command` then
    // reports to the user.
    return name;
  }
  // Reached when /proc gives no name, as on systems without it. The "=" after comm suppresses the
  // ps header, leaving just the name.
  try {
    auto result = cli::run_command({"ps", "-o", "comm=", "-p", std::to_string(parent)}, false);
    std::string shown = cli::trim(result.out);
    if (result.exit_code == 0 && !shown.empty()) return shown;
  } catch (const std::exception&) {
  }
  return "unknown";
}

std::shared_ptr<cli::Command> make_autocomplete_command() {
  auto command = cli::make_command("autocomplete", "update zelvorn autocomplete for your shell", [](cli::Params& p) {
    std::string shell = p.has("shell") ? p.str("shell") : get_shell_process_name();
    std::string script, snippet, startup;
    if (shell == "bash") {
      script = "zelvorn-complete.bash", snippet = "bashrc-complete", startup = "~/.bashrc";
    } else if (shell == "zsh") {
      script = "zelvorn-complete.zsh", snippet = "zshrc-complete", startup = "~/.zshrc";
    } else {
      // --shell accepts just bash and zsh, so this branch serves detected shells, including
      // "unknown". It prints a message and returns normally, without an error.
      std::cout << "autocomplete not supported for this shell " << shell << "\n";
      return;
    }
    // Both data files are read before anything is written.
    std::string script_text = read_text(autocomplete_data(script));
    std::string snippet_text = read_text(autocomplete_data(snippet));

    fs::path dir = cli::config_dir();
    try {
      // The directory has to exist before the script is written into it.
      cli::create_private_dir(dir.string());
    } catch (const std::runtime_error& e) {
      throw CommandError("Cannot create " + dir.string() + ": " + e.what());
    }
    std::error_code ec;
    // The script is stored under a hidden name, such as ".zelvorn-complete.bash", and is replaced
    // on each run. It is in place before the startup file is touched, so a failure here leaves
    // that file unchanged.
    write_file_atomically(dir / ("." + script), script_text);

    fs::path startup_path = cli::expand_user(startup);
    std::string current;
    if (fs::exists(startup_path, ec)) current = read_text(startup_path);
    // The exact snippet text is the marker for an earlier run, so repeating the command does not
    // append it twice. A missing startup file leaves `current` empty, and append mode then creates
    // the file.
    if (current.find(snippet_text) == std::string::npos) {
      std::ofstream out(startup_path, std::ios::binary | std::ios::app);
      out << snippet_text;
      // Stream writes are buffered and fail silently, so the flush is what brings a full disk or
      // missing permission to light.
      if (!out.flush()) throw CommandError("Cannot write " + startup_path.string());
    }
    std::cout << "autocomplete updated. Restart your shell\n";
  });
  cli::Option shell = cli::option("--shell", "-s", "shell kind", cli::Kind::Choice);
  shell.choices = {"bash", "zsh"};
  command->opt(shell);
  return command;
}

// ---- ready_api ---------------------------------------------------------------------------

std::shared_ptr<cli::Command> make_ready_api_command() {
  return cli::make_command("ready_api", "Check if Zelvorn api is ready to use", [](cli::Params& p) {
    const auto& auth = p.ctx().auth_data;
    std::string endpoint = auth.endpoint.value_or("");
    try {
      // The HTTP client makes one attempt per request; one second each for
      // connecting and for any silence while reading.
      auto client = api::get_user_api_client(auth, api::Timeouts{1, 1});
      // Readiness means that this request does not throw; the answer itself is ignored. Any
      // failure, including one while the client is being set up, ends in the same "not ready"
      // error.
      client.request("GET", endpoint + "/");
    } catch (const std::exception&) {
      throw CommandError("Zelvorn Api (" + endpoint + ") not ready to use");
    }
    std::cout << "Zelvorn Api ready to use\n";
  });
}

// ---- openapi -----------------------------------------------------------------------------

std::shared_ptr<cli::Command> make_openapi_command() {
  auto command = cli::make_command("openapi", "tool for creating openapi spec files", [](cli::Params& p) {
    std::string path = cli::expand_user(p.str("path", "~/.openapi.yaml"));
    // Tested before any request, so an unusable target is reported without a download. The
    // error_code overload keeps a failed lookup from throwing; a path that does not exist yet
    // passes.
    if (std::error_code ec; fs::is_directory(path, ec)) throw UsageError("File '" + path + "' is a directory.");
    json document;
    if (p.has("url")) {
      // A given URL is fetched with a plain HTTP client that is not handed the user's
      // authentication data. Without --url the request goes through the platform's API client, and
      // --url takes precedence over --endpoint.
      api::HttpClient http(api::Timeouts{10, 10});
      api::Request request;
      request.url = p.str("url");
      request.raise_for_status = false;
      auto response = http.request(request);
      // `api::raise_for_status` gets the first chance to throw. The HttpError after it covers any
      // other status outside 200 to 299 that it lets through, so a non-success body is not parsed
      // as the document.
      if (response.status < 200 || response.status >= 300) {
        api::raise_for_status(response.status, response.body);
        throw HttpError(response.status, response.body);
      }
      document = response.json_body();
    } else {
      // A copy, so that the endpoint override stays local to this command and the shared context
      // keeps its own value.
      cli::AuthData auth = p.ctx().auth_data;
      if (p.has("endpoint")) auth.endpoint = p.str("endpoint");
      auto client = api::get_user_api_client(auth);
      document = client.request("GET", client.collection_url("specifications/3.0.3")).json_body();
    }
    // Written once the whole document has been fetched and parsed, so a failed request leaves an
    // earlier file untouched.
    write_file_atomically(path, cli::dump_yaml(document, cli::kListingStyle));
    cli::echo("OpenAPI spec written to " + path, cli::Color::Green);
  });
  command->hidden = true;
  command->opt(cli::text_option("--url", "-u", "openapi url"));
  command->opt(cli::text_option("--endpoint", "-e", ""));
  auto path = cli::argument("PATH", "Path to target file", cli::Kind::Path);
  path.required = false;
  command->arg(path);
  return command;
}

}  // namespace zelvorn::commands
