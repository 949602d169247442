/*
 * Runs real programs through the three ways of starting one: run_command waits and returns the
 * collected output, runsh returns at once and collects when the result is read, and run_foreground
 * leaves our own streams to the program. Small shell scripts stand in for most tools, and a
 * FakeBin directory on the PATH replaces sudo. The later tests send stop signals to the test
 * process itself and use a pseudo-terminal. Environment variables, standard streams and the stop
 * state belong to the whole process, so a test that changes them for its own use has to put them
 * back.
 */
#include "cli/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "cli/errors.hpp"
#include "cli/programs.hpp"
#include "cli/signals.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using zelvorn::FileNotFound;
using zelvorn::RunException;
using zelvorn::cli::CommandResult;
using zelvorn::cli::format_argv;
using zelvorn::cli::run_command;
using zelvorn::cli::runsh;

namespace {

// Takes any standard exception, so a test that also cares about the type has to check it
// separately.
std::string message_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

// A directory with fake programs, removed at the end.
class FakeBin {
 public:
  // Adding a name again replaces the earlier script, which the sudo test uses to turn a working
  // program into a failing one.
  void add(const std::string& name, const std::string& script) {
    std::string path = dir_.file(name);
    // The stream is a temporary and is closed at the end of this statement, so the script is
    // complete before anything can run it.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  const std::string& path() const { return dir_.path(); }

 private:
  zelvorn::testing::TempDir dir_;
};

}  // namespace

TEST(RunCommand, FailingProgramWithCheckNamesTheArgumentList) {
  // The program writes nothing to its error stream, so the text after "Error: " is empty. In the
  // next case the error text keeps its newline.
  EXPECT_EQ(message_of([] { run_command({"false"}); }), "Command failed: ['false']\nError: ");
  try {
    run_command({"sh", "-c", "echo broken >&2; exit 3"});
    FAIL() << "no failure";
  } catch (const RunException& e) {
    EXPECT_EQ(std::string(e.what()), "Command failed: ['sh', '-c', 'echo broken >&2; exit 3']\nError: broken\n");
  }
}

TEST(RunCommand, WithoutCheckReturnsTheExitCode) {
  auto result = run_command({"false"}, false);
  EXPECT_EQ(result.exit_code, 1);
  result = run_command({"sh", "-c", "printf out; printf err >&2; exit 7"}, false);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(result.out, "out");
  EXPECT_EQ(result.err, "err");
}

TEST(RunCommand, KilledBySignalCountsAsNegativeSignal) {
  // The shell kills itself, so there is no exit code to return; signal 9 is reported as -9, which
  // no normal exit can give.
  auto result = run_command({"sh", "-c", "kill -9 $$"}, false);
  EXPECT_EQ(result.exit_code, -9);
}

TEST(RunCommand, LargeOutputOnBothStreamsAtOnce) {
  // 8 MB on each stream, interleaved: a runner that reads one pipe after
  // the other blocks the child forever.
  auto result = run_command(
      {"sh", "-c", "i=0; while [ $i -lt 8 ]; do head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; i=$((i+1)); done"});
  // Eight rounds of 1048576 bytes are 8u << 20, or 8388608 bytes, on each stream.
  EXPECT_EQ(result.out.size(), 8u << 20);
  EXPECT_EQ(result.err.size(), 8u << 20);
}

TEST(RunCommand, InputTextReachesTheProgram) {
  auto result = run_command({"cat"}, true, nullptr, false, std::string("hello\nworld\n"));
  EXPECT_EQ(result.out, "hello\nworld\n");

  // Large input while the program answers with large output.
  std::string big(4u << 20, 'x');
  // 4 MB is more than a pipe holds. If the runner wrote all the input before reading, cat would
  // block on its full output and both sides would wait for each other.
  result = run_command({"sh", "-c", "cat; cat /dev/null >&2"}, true, nullptr, false, big);
  EXPECT_EQ(result.out.size(), big.size());

  // A program that never reads its input does not make us fail or hang.
  result = run_command({"true"}, true, nullptr, false, big);
  // The program ends with its input unread, so writing to it fails with a broken pipe, which must
  // count neither as an error nor end our process.
  EXPECT_EQ(result.exit_code, 0);
}

TEST(RunCommand, ExtraEnvironmentIsAddedToOurs) {
  ::setenv("ZELVORN_RUNNER_INHERITED", "kept", 1);
  ::setenv("ZELVORN_RUNNER_REPLACED", "old", 1);
  // One new variable and one that we already have, to see that the given value wins over the
  // inherited one.
  std::map<std::string, std::string> env{{"ZELVORN_RUNNER_EXTRA", "a b"}, {"ZELVORN_RUNNER_REPLACED", "new"}};
  auto result = run_command(
      {"sh", "-c", "echo \"$ZELVORN_RUNNER_INHERITED/$ZELVORN_RUNNER_EXTRA/$ZELVORN_RUNNER_REPLACED\""}, true, &env);
  EXPECT_EQ(result.out, "kept/a b/new\n");
  // Run again without the map: the extra variable went to that one program and did not stay in our
  // own environment.
  result = run_command({"sh", "-c", "echo \"${ZELVORN_RUNNER_EXTRA:-unset}\""});
  EXPECT_EQ(result.out, "unset\n");
}

TEST(RunCommand, ProgramIsLookedUpOnThePathOfTheGivenEnvironment) {
  FakeBin bin;
  bin.add("zelvorn-fake-tool", "echo fake \"$@\"");
  // The directory is only on the PATH given to the program, not on ours, so a lookup with our own
  // PATH would not find the tool. The system directories stay on it for other programs.
  std::map<std::string, std::string> env{{"PATH", bin.path() + ":/usr/bin:/bin"}};
  auto result = run_command({"zelvorn-fake-tool", "a b", "c"}, true, &env);
  EXPECT_EQ(result.out, "fake a b c\n");
}

TEST(RunCommand, SudoIsPutInFrontOfTheArgumentList) {
  FakeBin bin;
  bin.add("sudo", "echo \"sudo:$*\"");
  std::map<std::string, std::string> env{{"PATH", bin.path() + ":/usr/bin:/bin"}};
  // The fake sudo is first on the PATH and prints its arguments instead of running them, which
  // shows the list that it was given.
  auto result = run_command({"virsh", "pool-build", "default"}, true, &env, true);
  EXPECT_EQ(result.out, "sudo:virsh pool-build default\n");

  bin.add("sudo", "echo denied >&2; exit 1");
  EXPECT_EQ(message_of([&] { run_command({"virsh", "pool-build", "default"}, true, &env, true); }),
            "Command failed: ['sudo', 'virsh', 'pool-build', 'default']\nError: denied\n");
}

TEST(RunCommand, MissingProgramFailsWithFileNotFoundNamingIt) {
  EXPECT_THROW(run_command({"zelvorn-no-such-program-here"}), FileNotFound);
  // Only the quoted program name is looked for, since the rest of the message differs from program
  // to program.
  EXPECT_NE(message_of([] { run_command({"zelvorn-no-such-program-here", "x"}); }).find("'zelvorn-no-such-program-here'"),
            std::string::npos);
  EXPECT_THROW(run_command({"/nonexistent/dir/prog"}), FileNotFound);
}

TEST(RunCommand, ArgumentsAreNeverInterpretedByAShell) {
  // A shell would run id, end the command at the semicolon and expand the star; here all of them
  // reach echo as plain text.
  auto result = run_command({"echo", "$(id)", ";", "*", "'q'"});
  EXPECT_EQ(result.out, "$(id) ; * 'q'\n");
}

TEST(FormatArgv, QuotesItemsLikeLiterals) {
  EXPECT_EQ(format_argv({"sudo", "virsh", "pool-build", "default"}), "['sudo', 'virsh', 'pool-build', 'default']");
  // An item with a single quote is put in double quotes instead of being escaped. Backslashes are
  // doubled, and a newline is shown as \n, so the list stays on one line.
  EXPECT_EQ(format_argv({"it's", "a\\b", "x\ny"}), "[\"it's\", 'a\\\\b', 'x\\ny']");
  EXPECT_EQ(format_argv({}), "[]");
}

TEST(Runsh, RunsThroughTheShellAndCollectsOnFirstRead) {
  auto result = runsh("echo one; echo two >&2; exit 4");
  EXPECT_EQ(result.command, "echo one; echo two >&2; exit 4");
  // Reading the code waits for the end of the program; after that the output, the error text and
  // str() come from what was collected.
  EXPECT_EQ(result.exit_code(), 4);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.output(), "one\n");
  EXPECT_EQ(result.stderr(), "two\n");
  EXPECT_EQ(result.str(), "ShellCommandResult(command=echo one; echo two >&2; exit 4, exit_code=4)");
  // A copy shares what was collected.
  auto copy = result;
  EXPECT_EQ(copy.output(), "one\n");
}

TEST(Runsh, ReturnsAtOnceAndShowsNoCodeWhileRunning) {
  auto start = std::chrono::steady_clock::now();
  auto result = runsh("sleep 0.5; echo done");
  // The limit is below the 0.5 seconds of the sleep, so a call that waited for the program could
  // not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  // str() does not wait, so the code is still empty. Reading the output further down does wait, or
  // "done" would be missing.
  EXPECT_EQ(result.str(), "ShellCommandResult(command=sleep 0.5; echo done, exit_code=)");
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.output(), "done\n");
}

TEST(Runsh, SudoPrefixesTheCommandLine) {
  FakeBin bin;
  bin.add("sudo", "echo \"sudo:$*\"");
  const char* old_path = std::getenv("PATH");
  // Copied before the change, because setenv may make the pointer from getenv invalid.
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);
  auto result = runsh("virsh pool-list --all", true);
  // Read while the changed PATH is still in place, and before any check, so that the old value is
  // restored whatever the result is.
  std::string out = result.output();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(result.command, "sudo virsh pool-list --all");
  EXPECT_EQ(out, "sudo:virsh pool-list --all\n");
}

TEST(Runsh, RaiseOnResult) {
  auto good = runsh("true");
  // Returns the same object, so the call can be put in front of a further read.
  EXPECT_EQ(&good.raise_on_result(), &good);
  auto bad = runsh("echo nope >&2; exit 1");
  // The error text keeps its own newline, which is why the full stop of the message is on a line
  // by itself.
  EXPECT_EQ(message_of([&] { bad.raise_on_result(); }), "Error has occurred during shell command execution: nope\n.");
  EXPECT_THROW(bad.raise_on_result(), RunException);
}

TEST(Runsh, LargeOutputIsCollectedCompletely) {
  auto result = runsh("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2");
  EXPECT_EQ(result.output().size(), 3000000u);
  EXPECT_EQ(result.stderr().size(), 3000000u);
}

// The program's standard streams are ours: here files put in place of them.
TEST(RunForeground, ProgramUsesOurStreamsAndWorkingDirectoryOfChoice) {
  zelvorn::testing::TempDir dir;
  { std::ofstream(dir.file("in")) << "typed\n"; }
  // Duplicates of our real streams, needed to put them back after the run.
  const int saved_in = ::dup(STDIN_FILENO), saved_out = ::dup(STDOUT_FILENO);
  const int in = ::open(dir.file("in").c_str(), O_RDONLY);
  const int out = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Text still in the stdout buffer would otherwise be written after the switch and end up in the
  // program's output file.
  std::fflush(stdout);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  // The program reads "typed" from the first file and writes to the second without the runner
  // passing any data. The only option given is the working directory.
  auto run = zelvorn::cli::run_foreground({"sh", "-c", "read line; echo \"$line in $(pwd)\"; exit 3"}, {dir.path()});
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  // All four can be closed here: the standard streams already refer to the originals again through
  // dup2. The checks come after this, so that their messages go to the real output.
  for (int fd : {saved_in, saved_out, in, out}) ::close(fd);
  EXPECT_EQ(run.spawn_error, 0);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.signal, 0);
  // The canonical path is used because the temporary directory may be reached through a symbolic
  // link that pwd does not show.
  EXPECT_EQ(zelvorn::testing::read_file(dir.file("out")), "typed in " + fs::canonical(dir.path()).string() + "\n");
}

TEST(RunForeground, ReportsSignalsAndProgramsThatCannotStart) {
  // Here a signal has a field of its own, unlike run_command, which returns it as a negative code.
  auto killed = zelvorn::cli::run_foreground({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(killed.signal, SIGTERM);
  auto missing = zelvorn::cli::run_foreground({"zelvorn-no-such-program"});
  // A program that cannot be started is reported as an error number in the result, where
  // run_command throws FileNotFound.
  EXPECT_EQ(missing.spawn_error, ENOENT);
}

// Waits for another process to write its pid: 500 tries, 10 ms apart, so about five seconds. An
// absent or still empty file just means another try; 0 means that no pid came. Only the first pid
// in the file is returned.
pid_t read_pid(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Every program leads its own process group, so that a signal sent to ours
// reaches it only through the runner.
TEST(Runner, ProgramsLeadTheirOwnProcessGroup) {
  // The fifth field of the stat file is the process group. Splitting at blanks works because the
  // name in the second field, "(sh)", has none.
  auto result = run_command({"sh", "-c", "cut -d' ' -f5 /proc/$$/stat; echo $$"});
  std::istringstream lines(result.out);
  long group = 0, pid = 0;
  lines >> group >> pid;
  // A group leader is a process whose group number equals its own pid.
  EXPECT_EQ(group, pid);
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
  std::istringstream shell(runsh("cut -d' ' -f5 /proc/$$/stat; echo $$").output());
  shell >> group >> pid;
  EXPECT_EQ(group, pid);
}

// A stop signal while a program runs: its group gets SIGTERM, then SIGKILL
// after the grace period when it ignores that; the call waits for the group
// (the program's own children too) and ends as an abort. A program started
// after the signal (a step of an undo list) runs to its end.
TEST(Runner, StopSignalStopsTheProgramGroupAndAborts) {
  // Without the handlers the signals sent below would end the test process itself.
  zelvorn::cli::install_stop_handlers();
  // $0 is the pid file, the first argument after the script. The shell starts a child, writes down
  // the child's pid and then its own, and waits, so both members of the group can be checked
  // later.
  const std::string obedient = "sleep 60 & echo $! > \"$0\"; echo $$ >> \"$0\"; wait";
  // Both shells ignore SIGTERM, and the sleep inherits that, so only SIGKILL can end this group.
  const std::string stubborn = "trap '' TERM; sh -c 'trap \"\" TERM; sleep 60' & echo $! > \"$0\"; echo $$ >> \"$0\"; wait";
  struct Case {
    const char* name;
    int signal;
    std::string script;
    int mode;  // 0 run_command, 1 run_foreground, 2 runsh
  };
  const std::vector<Case> cases = {
      {"command, SIGTERM", SIGTERM, obedient, 0},   {"command, SIGINT, ignoring SIGTERM", SIGINT, stubborn, 0},
      {"foreground, SIGHUP", SIGHUP, obedient, 1},  {"foreground, SIGTERM, ignoring it", SIGTERM, stubborn, 1},
      {"shell, SIGINT", SIGINT, obedient, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelvorn::testing::TempDir dir;
    const std::string pids = dir.file("pids");
    // The signal goes to our own process once a pid is in the file, so that it arrives while the
    // program is running. The thread uses local variables by reference and is joined before they
    // go out of scope.
    std::thread signaller([&] {
      read_pid(pids);
      ::kill(::getpid(), c.signal);
    });
    const auto started = std::chrono::steady_clock::now();
    bool aborted = false;
    try {
      if (c.mode == 0) run_command({"sh", "-c", c.script, pids});
      if (c.mode == 1) zelvorn::cli::run_foreground({"sh", "-c", c.script, pids});
      // The script is put in single quotes for the outer shell. This works for obedient, which
      // contains none; stubborn does contain them and is therefore used only with the other two
      // modes, which take an argument list.
      if (c.mode == 2) runsh("sh -c '" + c.script + "' " + pids).exit_code();
    } catch (const zelvorn::Abort&) {
      aborted = true;
    }
    signaller.join();
    EXPECT_TRUE(aborted);
    // Far below the 60 seconds of the sleep, yet with room for the grace period that the stubborn
    // script uses up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The signal that came is remembered, even when SIGTERM or SIGKILL is what ended the program.
    EXPECT_EQ(zelvorn::cli::stop_signal(), c.signal);
    std::ifstream in(pids);
    pid_t pid = 0;
    int count = 0;
    while (in >> pid) {
      ++count;
      // The runner stops waiting for the group soon after SIGKILL.
      EXPECT_TRUE(zelvorn::testing::process_gone_soon(pid)) << pid;
    }
    // Makes sure that both pids were really checked; with an empty file the loop would have tested
    // nothing.
    EXPECT_EQ(count, 2);
    // A clean-up step after the signal is not stopped.
    EXPECT_EQ(run_command({"sh", "-c", "sleep 0.3; echo done"}).out, "done\n");
    // The stop state belongs to the process and would otherwise carry over into the next case and
    // the next test.
    zelvorn::cli::clear_stop_for_testing();
  }
}

// A program of a background group that reads the terminal is stopped by the
// kernel; it is given the terminal and continued, as a shell would do.
TEST(Runner, ProgramReadingTheTerminalGetsIt) {
  int master = -1;
  // The child becomes the leader of a new session with the new terminal as its controlling one, so
  // /dev/tty in the program below refers to it.
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Session leader with the terminal in the foreground, as a login shell's job.
    int code = 3;
    try {
      // The program is in a group of its own and so in the background; its read from the terminal
      // stops it with SIGTTIN until the runner hands the terminal over.
      auto result = run_command({"sh", "-c", "read line < /dev/tty; echo \"got $line\""});
      // The exit code tells the parent what happened: 0 for the right answer, 4 for a wrong one,
      // and 3 if the runner threw. The child leaves with _exit so that it does not go on with the
      // test program's own clean-up.
      code = result.out == "got typed\n" ? 0 : 4;
    } catch (...) {
    }
    ::_exit(code);
  }
  // Gives the program time to reach its read and be stopped, which is the situation under test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string typed = "typed\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1500 && !ended; ++i) {
    // WNOHANG keeps the loop going while the child runs: 1500 rounds with a poll of up to 20 ms
    // each, so it gives up after about 30 seconds at most.
    ended = ::waitpid(child, &status, WNOHANG) == child;
    char buffer[256];
    pollfd fd{master, POLLIN, 0};
    // The terminal echoes what is typed. Reading it here keeps its buffer from filling up, and the
    // poll serves as the pause between rounds.
    if (!ended && ::poll(&fd, 1, 20) > 0) (void)::read(master, buffer, sizeof buffer);
  }
  // A child that hangs is killed and collected, so no process is left over. Its status then shows
  // a signal, and the check for a normal exit fails.
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- missing programs ---------------------------------------------------------

// A program that is not there fails with its name and, for the programs the
// commands run, how to get it; behind sudo the program itself is looked for
// (sudo would only say "command not found").
TEST(RunCommand, AMissingProgramIsNamedWithHowToGetIt) {
  FakeBin bin;
  bin.add("sudo", "exec \"$@\"");
  // With only the fake directory on the PATH, tools that are installed on the machine are not
  // found, so the result is the same everywhere.
  const std::map<std::string, std::string> only_fakes{{"PATH", bin.path()}};
  struct Case {
    std::vector<std::string> argv;
    bool sudo;
    std::string message;
  };
  const std::string apt = ": it is in the Debian package ";
  // The package is found by the last part of the path, while the message keeps the path as given.
  // Behind sudo, a leading VAR=1 is an assignment and is skipped to reach the program. A program
  // that is not known gets no hint.
  const std::vector<Case> cases{
      {{"qemu-img", "info"}, false, "Program 'qemu-img' not found" + apt + "qemu-utils: sudo apt install qemu-utils"},
      {{"zstd", "-9"}, false, "Program 'zstd' not found" + apt + "zstd: sudo apt install zstd"},
      {{"rsync"}, false, "Program 'rsync' not found" + apt + "rsync: sudo apt install rsync"},
      {{"ssh"}, false, "Program 'ssh' not found" + apt + "openssh-client: sudo apt install openssh-client"},
      {{"/nonexistent/virsh", "list"}, true,
       "Program '/nonexistent/virsh' not found" + apt + "libvirt-clients: sudo apt install libvirt-clients"},
      {{"VAR=1", "/nonexistent/genisoimage"}, true,
       "Program '/nonexistent/genisoimage' not found" + apt + "genisoimage: sudo apt install genisoimage"},
      {{"zelvorn-no-such-program"}, false, "Program 'zelvorn-no-such-program' not found"},
  };
  for (const auto& c : cases) {
    try {
      run_command(c.argv, true, &only_fakes, c.sudo);
      ADD_FAILURE() << format_argv(c.argv);
    } catch (const FileNotFound& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  const std::string packer = message_of([&] { run_command({"packer", "--version"}, true, &only_fakes); });
  // rfind with position 0 gives 0 only if the message starts with this text; what follows it is
  // left open.
  EXPECT_EQ(packer.rfind("Program 'packer' not found: install Packer 1.7.0 or later with `zelvorn compute "
                         "hypervisors init --packer` or from Packer's own releases",
                         0),
            0u)
      << packer;
  // A program that is there runs behind the fake sudo as before.
  EXPECT_EQ(run_command({"/bin/sh", "-c", "echo ran"}, true, &only_fakes, true).out, "ran\n");
}

TEST(PackerVersion, ReleasesOlderThanTheBuildNeedsAreRefused) {
  using zelvorn::cli::packer_version_of;
  using zelvorn::cli::require_packer_version;
  // The number is found both on its own and after "Packer v", and the text after it does not
  // matter.
  EXPECT_EQ(packer_version_of("1.9.2\n"), "1.9.2");
  EXPECT_EQ(packer_version_of("Packer v1.10.0\n\nYour version of Packer is out of date!"), "1.10.0");
  EXPECT_EQ(packer_version_of("no release here"), std::nullopt);
  // The parts are compared as numbers: as text, 1.10.3 would sort before 1.7.0 and be refused.
  for (const char* ok : {"1.7.0\n", "1.9.2\n", "Packer v1.10.3\n", "2.0.0"}) EXPECT_NO_THROW(require_packer_version(ok)) << ok;
  // 1.6.99 is still too old, because the minor number decides before the patch number is looked
  // at.
  for (const char* old : {"1.6.6\n", "Packer v1.6.6\n", "0.12.3", "1.6.99"}) {
    const std::string message = message_of([&] { require_packer_version(old); });
    EXPECT_EQ(message.rfind("packer " + *packer_version_of(old) + " is too old: the image build needs Packer 1.7.0 "
                            "or later; install Packer 1.7.0 or later with `zelvorn compute hypervisors init --packer`",
                            0),
              0u)
        << message;
  }
  // Output without a readable release is refused as well, and is not taken for a new enough one.
  EXPECT_THROW(require_packer_version("garbage"), RunException);
}
