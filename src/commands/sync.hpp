// `sync`: copies a project's git working tree to the machines of a running
// element with rsync over SSH, through a temporary key pair registered with
// the platform for the duration of the copy.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zelvorn::cli {
struct Command;
}

namespace zelvorn::commands {

std::shared_ptr<cli::Command> make_sync_command();

// The rsync command line for one machine. The address must be an IP address
// and the user a plain login name; InvalidValue otherwise, so that no value
// from the platform or the command line can turn into an option or another
// destination.
std::vector<std::string> rsync_command(const std::string& private_key, const std::string& source,
                                       const std::string& user, const std::string& ip,
                                       const std::string& target_dir);

}  // namespace zelvorn::commands
