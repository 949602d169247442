// The root command `zelvorn`: global options, settings, realm and context
// selection, value resolution and the release update check.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelvorn::cli {
struct Command;
}

namespace zelvorn::app {

extern const char* const version_info;  // "3.1.24"
extern const char* const PKG_NAME;      // "zelvorn"

// One top-level command: built only when a run selects it (or lists it).
struct TopLevel {
  std::string name;
  std::vector<std::string> aliases;
  std::string help;
  bool hidden = false;
  bool group = false;
  std::function<std::shared_ptr<cli::Command>()> make;
};

// The root group with its global options and the given top-level commands.
std::shared_ptr<cli::Command> make_root(const std::vector<TopLevel>& table);
// Runs the program; returns the exit status.
int main(const std::vector<TopLevel>& table, int argc, char** argv);

// Turns core dumps off for this process and keeps its memory from other
// processes of the user (main does this first).
void no_core_dumps();

// Release update check (used by the root callback and `latest`).
// Returns false when a newer release exists, true otherwise.
bool check_latest_version(bool echo_on_latest = false);
bool should_check_version();
void save_last_check_time();
std::string release_feed_url();
std::string download_url();
std::string last_check_file();

}  // namespace zelvorn::app
