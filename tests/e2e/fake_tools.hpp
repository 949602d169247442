// Stand-ins on PATH for programs that take over a terminal or reach other
// machines: `ssh` runs the remote command in a local shell (as the remote
// shell would) and `nano` / `vim` edit the file they are given. Each records
// its arguments, one per line, in "<dir>/<program>.args" (calls separated by
// a line "--- call").
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/process.hpp"

namespace zelvorn::e2e {

class FakeTools {
 public:
  FakeTools() {
    const std::string record = "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$LOG\"; done; echo '--- call' >> \"$LOG\"\n";
    write("ssh",
          "LOG=" + dir_.file("ssh.args") + "\n" + record +
              "if [ -n \"$FAKE_SSH_FAIL\" ]; then echo \"$FAKE_SSH_FAIL\" >&2; exit 255; fi\n"
              "while [ $# -gt 1 ]; do shift; done\n"
              "case \"$1\" in *@*) exit 0;; esac\n"
              "exec /bin/sh -c \"$1\"\n");
    // The editors append a line to the file they are given (the last
    // argument); a `+<line>` argument is only recorded.
    for (const char* editor : {"nano", "vim"}) {
      write(editor, "LOG=" + dir_.file(std::string(editor) + ".args") + "\n" + record +
                        "for f in \"$@\"; do :; done\n"
                        "cp \"$f\" " + dir_.file("edited.yaml") + "\n"
                        "printf 'edited_by: " + editor + "\\n' >> \"$f\"\n");
    }
  }
  // PATH with the fakes first.
  std::string path() const { return dir_.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""); }
  std::string args(const std::string& program) const {
    auto file = dir_.file(program + ".args");
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? testing::read_file(file) : "";
  }
  // The file as the editor received it.
  std::string edited() const { return testing::read_file(dir_.file("edited.yaml")); }
  const std::string& dir() const { return dir_.path(); }

 private:
  void write(const std::string& name, const std::string& body) {
    auto file = dir_.file(name);
    testing::write_file(file, "#!/bin/sh\n" + body);
    ::chmod(file.c_str(), 0755);
  }
  testing::TempDir dir_;
};

}  // namespace zelvorn::e2e
