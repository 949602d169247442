// Fewer virsh processes: every "sudo virsh …" costs a program start and a
// connection to libvirt, which is most of what a short backup run spends.
// Several commands that change nothing run in one process (virsh runs the
// commands of one argument separated by ';' one after the other), and a run
// may read ahead what it asks again and again before anything changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelvorn::backup {

// What one virsh command printed, or why it failed (the message stand::run_sudo
// throws for it).
struct VirshAnswer {
  bool ok = false;
  std::string out;
  std::string error;
};

// The answers of `commands` (each the arguments after "virsh"), in order,
// from one "sudo virsh" process. When one of them fails, or an argument cannot
// be handed to virsh inside one argument (quotes, backslashes, control
// characters), each command runs as a process of its own instead, so that
// every failure is the command's own. Only for commands that change nothing:
// a command may run twice.
std::vector<VirshAnswer> virsh_queries(const std::vector<std::vector<std::string>>& commands);

// Answers read ahead: virsh_read() takes them while they are fresh, and any
// change made through the default libvirt operations (forget_read_ahead())
// drops them all.
void read_ahead(const std::vector<std::vector<std::string>>& commands);
void forget_read_ahead();
// The output of "sudo virsh <args…>": read ahead, or run now (stand::run_sudo,
// which throws RunException when it fails; a failure read ahead throws the same).
std::string virsh_read(const std::vector<std::string>& args);

// The queries of the default operations, the keys of what is read ahead.
namespace virsh_query {
inline std::vector<std::string> inactive_domains() { return {"list", "--inactive", "--name"}; }
inline std::vector<std::string> domain_xml(const std::string& domain) { return {"dumpxml", domain}; }
inline std::vector<std::string> snapshots(const std::string& domain) { return {"snapshot-list", domain, "--name"}; }
inline std::vector<std::string> checkpoints(const std::string& domain) { return {"checkpoint-list", domain, "--name"}; }
inline std::vector<std::string> checkpoint_xml(const std::string& domain, const std::string& name) {
  return {"checkpoint-dumpxml", domain, name, "--no-domain"};
}
}  // namespace virsh_query

// Drops what was read ahead when it goes (the answers are only good while
// the run that read them holds the domain).
struct ReadAheadScope {
  ReadAheadScope() = default;
  ~ReadAheadScope() { forget_read_ahead(); }
  ReadAheadScope(const ReadAheadScope&) = delete;
  ReadAheadScope& operator=(const ReadAheadScope&) = delete;
};

}  // namespace zelvorn::backup
