#include "backup/virsh.hpp"

#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "cli/errors.hpp"
#include "cli/runner.hpp"
#include "cli/utils.hpp"
#include "stand/libvirt.hpp"

namespace zelvorn::backup {

namespace {

// An argument virsh takes back unchanged from inside single quotes: no
// quote, no backslash, no control character (nor an empty one).
bool quotable(const std::string& arg) {
  if (arg.empty()) return false;
  for (unsigned char c : arg) {
    if (c == '\'' || c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::vector<VirshAnswer> one_by_one(const std::vector<std::vector<std::string>>& commands) {
  std::vector<VirshAnswer> answers;
  for (const auto& args : commands) {
    std::vector<std::string> argv{"virsh"};
    argv.insert(argv.end(), args.begin(), args.end());
    VirshAnswer answer;
    try {
      answer.out = stand::run_sudo(argv);
      answer.ok = true;
    } catch (const RunException& e) {
      answer.error = e.what();
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

// A word that no output holds: the lines virsh's echo prints between the
// commands.
std::string fresh_marker() {
  std::random_device random;
  return fmt::format("zelvorn-{:08x}{:08x}", random(), random());
}

std::mutex read_ahead_mutex;
std::map<std::vector<std::string>, VirshAnswer> read_ahead_answers;

}  // namespace

std::vector<VirshAnswer> virsh_queries(const std::vector<std::vector<std::string>>& commands) {
  if (commands.size() < 2) return one_by_one(commands);
  for (const auto& args : commands) {
    for (const auto& arg : args) {
      if (!quotable(arg)) return one_by_one(commands);
    }
  }
  const std::string marker = fresh_marker();
  // echo M-0; 'a' 'b'; echo M-1; 'c'; echo M-2 …: the output of command i
  // stands between the lines M-i and M-(i+1).
  std::string line = fmt::format("echo {}-0", marker);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    line += ";";
    for (const auto& arg : commands[i]) line += " '" + arg + "'";
    line += fmt::format("; echo {}-{}", marker, i + 1);
  }
  const cli::CommandResult result = cli::run_command({"virsh", line}, false, nullptr, true);
  // virsh goes on after a failing command and exits with the status of the
  // last one (an echo here): a failure shows only on its error stream, which
  // does not say which command it was.
  if (result.exit_code != 0 || !cli::trim(result.err).empty()) return one_by_one(commands);
  std::vector<VirshAnswer> answers(commands.size());
  std::size_t next = 0;  // the marker looked for
  std::size_t start = 0;
  std::string* section = nullptr;
  while (start < result.out.size()) {
    std::size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    const std::string_view text(result.out.data() + start, end - start);
    if (next <= commands.size() && text == fmt::format("{}-{}", marker, next)) {
      if (next > 0) answers[next - 1].ok = true;
      section = next < commands.size() ? &answers[next].out : nullptr;
      ++next;
    } else if (section) {
      section->append(text);
      section->push_back('\n');
    }
    start = end + 1;
  }
  if (next != commands.size() + 1) return one_by_one(commands);
  return answers;
}

void read_ahead(const std::vector<std::vector<std::string>>& commands) {
  std::vector<VirshAnswer> answers = virsh_queries(commands);
  std::lock_guard lock(read_ahead_mutex);
  for (std::size_t i = 0; i < commands.size(); ++i) read_ahead_answers[commands[i]] = std::move(answers[i]);
}

void forget_read_ahead() {
  std::lock_guard lock(read_ahead_mutex);
  read_ahead_answers.clear();
}

std::string virsh_read(const std::vector<std::string>& args) {
  {
    std::lock_guard lock(read_ahead_mutex);
    if (auto found = read_ahead_answers.find(args); found != read_ahead_answers.end()) {
      if (!found->second.ok) throw RunException(found->second.error);
      return found->second.out;
    }
  }
  std::vector<std::string> argv{"virsh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return stand::run_sudo(argv);
}

}  // namespace zelvorn::backup
