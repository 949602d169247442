// `zelvorn init` on a real terminal: tmux runs the program in a pane of a
// given size, the test types keys and reads the screen.
#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>
#include <wchar.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/process.hpp"

namespace fs = std::filesystem;
using zelvorn::testing::TempDir;
using zelvorn::testing::read_file;
using zelvorn::testing::run_program;
using zelvorn::testing::write_file;

namespace {

// Each Pane runs its own tmux server on a socket in its own temporary directory, so panes don't
// share sessions. Sending keys does not wait for the program to handle them, so a test calls
// wait_for for the expected text before it types the next answer.
class Pane {
 public:
  // Starts `args` of zelvorn in a detached tmux session of width x height;
  // when the program ends, the pane shows its status and the terminal modes.
  Pane(const std::vector<std::string>& args, int width = 100, int height = 50) {
    // The directory name matters: the wizard offers it as the default project name, and the test
    // expects "Project name (project)". Home, script and socket lie beside it, so the project
    // directory holds only what the program writes.
    project_ = dir_.file("project");
    fs::create_directories(project_);
    fs::create_directories(dir_.file("home"));
    // The shell expands PATH before env -i empties the environment, so the caller's other
    // variables can't change the run. The URLs point at the loopback address, which keeps the test
    // off real hosts. ZELVORN_SOURCE_DIR and ZELVORN_EXE are joined to their neighbours here and
    // so must be string literals.
    std::string command = "cd '" + project_ + "' && env -i PATH=\"$PATH\" HOME='" + dir_.file("home") +
                          "' TERM=xterm-256color LANG=C.UTF-8 ZELVORN_RELEASE_FEED_URL=http://127.0.0.1:9/ "
                          "ZELVORN_DOWNLOAD_URL=http://127.0.0.1:9/ ZELVORN_ELEMENT_REPO_URL=http://127.0.0.1:9/zelvorn-elements "
                          "ZELVORN_DATA_DIR='" ZELVORN_SOURCE_DIR "/data' '" ZELVORN_EXE "'";
    // Single quotes pass spaces and "$" through unchanged; an argument must not contain a single
    // quote itself.
    for (auto& a : args) command += " '" + a + "'";
    // The modes are split one per line so that grep -x matches whole words: "echo" but not
    // "echoe". END comes last, so once it shows, status and modes are on the screen too. The sleep
    // keeps the session, and with it the screen, alive for reading.
    command += "; echo \"status=$?\"; stty -a | tr ' ' '\\n' | grep -x -e icanon -e -icanon -e echo -e -echo | "
               "tr '\\n' ' '; echo; echo END; sleep 600";
    write_file(dir_.file("run.sh"), command + "\n");
    socket_ = dir_.file("tmux.sock");
    auto r = tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), "bash",
                   dir_.file("run.sh")});
    // Zero only means that tmux created the session; whether the program runs properly shows on
    // the screen.
    started_ = r.status == 0;
  }
  // Ends the sleeping script as well. The body runs before the members are destroyed, so the
  // socket in dir_ still exists here.
  ~Pane() { tmux({"kill-server"}); }

  bool started() const { return started_; }
  const std::string& project() const { return project_; }
  zelvorn::testing::Result tmux(std::vector<std::string> args) {
    // -u forces UTF-8 output, -S selects the private server and -f /dev/null keeps the user's tmux
    // configuration out.
    args.insert(args.begin(), {"tmux", "-u", "-S", socket_, "-f", "/dev/null"});
    return run_program(args, {.env = {{"TERM", "xterm-256color"}}, .timeout_seconds = 20});
  }
  // -J joins wrapped lines, so text broken at the pane's edge is still found whole. -S -200
  // includes up to 200 lines of scrollback, so earlier prompts remain in the result.
  std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-200"}).out; }
  void keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  // With -l the text is sent literally; otherwise a word such as "Enter" would be pressed as a
  // key.
  void type(const std::string& text) { keys({"-l", text}); }
  // Waits until the screen shows `text` (at least `count` times).
  bool wait_for(const std::string& text, int count = 1, int seconds = 20) {
    // Twenty polls per second: the default of 20 seconds gives 400 tries, plus the time the tmux
    // calls take.
    for (int i = 0; i < seconds * 20; ++i) {
      std::string s = screen();
      int seen = 0;
      for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::string project_, socket_;
  bool started_ = false;
};

// Terminal columns of UTF-8 `text`.
int columns(const std::string& text) {
  // mbstowcs and wcswidth depend on the locale. uselocale switches it for this thread only, and
  // the previous one is put back before returning.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = uselocale(utf8);
  // A character takes at least one byte, so one wide character per byte plus the terminator is
  // enough. "名前" has 6 bytes, becomes 2 wide characters and counts 4 columns.
  std::wstring wide(text.size() + 1, L'\0');
  size_t n = std::mbstowcs(wide.data(), text.c_str(), wide.size());
  // The result is -1 for invalid UTF-8 or an unprintable character.
  int width = n == static_cast<size_t>(-1) ? -1 : wcswidth(wide.c_str(), n);
  uselocale(previous);
  return width;
}

bool have_tmux() { return run_program({"sh", "-c", "command -v tmux"}).status == 0; }

}  // namespace

TEST(InitInteractive, MenusPromptsDefaultsAndDeclinedConfirmation) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Pane pane({"init", "--author-email", "me@example.com"});
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_for("Choose project type")) << pane.screen();
  EXPECT_TRUE(pane.wait_for("❯ generic_project - Generic")) << pane.screen();
  pane.keys({"Down"});
  ASSERT_TRUE(pane.wait_for("❯ python - Python backend")) << pane.screen();
  pane.keys({"Enter"});
  // Project name: a name that cannot be a file name is asked again; an
  // empty answer takes the default, the directory name.
  ASSERT_TRUE(pane.wait_for("Project name (project)")) << pane.screen();
  pane.type("a/b");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Error: the project name must not contain \"/\". Please try again.")) << pane.screen();
  ASSERT_TRUE(pane.wait_for("Project name (project)", 2)) << pane.screen();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Author name (Vintrel developer)")) << pane.screen();
  // Wide characters take two columns each: the box keeps its right edge.
  pane.type("Ada 名前");
  pane.keys({"Enter"});
  // The preset e-mail is shown in its box; the URL has no default: empty stays empty.
  ASSERT_TRUE(pane.wait_for("Project URL")) << pane.screen();
  {
    std::string screen = pane.screen();
    auto at = screen.find("│  Ada 名前");
    ASSERT_NE(at, std::string::npos) << screen;
    std::string line = screen.substr(at, screen.find('\n', at) - at);
    std::string top = screen.substr(screen.rfind('\n', screen.rfind("Author name")) + 1);
    top = top.substr(0, top.find('\n'));
    EXPECT_EQ(columns(line), columns(top)) << line << "\n" << top;
    EXPECT_EQ(line.substr(line.size() - std::string("│").size()), "│") << line;
  }
  EXPECT_NE(pane.screen().find("│  me@example.com"), std::string::npos) << pane.screen();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Project systemd services")) << pane.screen();
  EXPECT_NE(pane.screen().find("List of systemd services that should be managed"), std::string::npos);
  pane.type("api.service");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Python package manager")) << pane.screen();
  pane.keys({"Enter"});  // uv, the first option
  ASSERT_TRUE(pane.wait_for("Choose infrastructure requirements")) << pane.screen();
  ASSERT_TRUE(pane.wait_for("Manifest description")) << pane.screen();
  pane.type("the shop");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Repository (http://127.0.0.1:9/zelvorn-elements)")) << pane.screen();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("The project uses PostgreSQL")) << pane.screen();
  pane.keys({"Enter"});  // False: the database questions are skipped
  ASSERT_TRUE(pane.wait_for("CI/CD configuration")) << pane.screen();
  EXPECT_EQ(pane.screen().find("PostgreSQL database name"), std::string::npos);
  pane.keys({"Down", "Down", "Down"});
  ASSERT_TRUE(pane.wait_for("❯ none - Do not generate")) << pane.screen();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("END")) << pane.screen();
  std::string screen = pane.screen();
  EXPECT_NE(screen.find("status=0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Summary"), std::string::npos) << screen;
  EXPECT_NE(screen.find("icanon echo"), std::string::npos) << screen;
  std::string p = pane.project();
  EXPECT_TRUE(fs::exists(p + "/vintrel/manifests/project.yaml.j2")) << screen;
  EXPECT_FALSE(fs::exists(p + "/.gitlab-ci.yml"));
  std::string yaml = read_file(p + "/vintrel/vintrel.yaml");
  EXPECT_NE(yaml.find("# Author: Ada 名前 <me@example.com>\n"), std::string::npos) << yaml;  // empty URL: none shown
  EXPECT_NE(read_file(p + "/vintrel/images/bootstrap.sh").find("SERVICES=('api.service')"), std::string::npos);
  EXPECT_NE(read_file(p + "/vintrel/manifests/project.yaml.j2").find("description: \"the shop\""), std::string::npos);
}

TEST(InitInteractive, CtrlCInAMenuRestoresTheTerminal) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Pane pane({"init"});
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.wait_for("❯ generic_project")) << pane.screen();
  pane.keys({"Down"});
  // The moved highlight shows that the menu is reading keys when Ctrl-C arrives.
  ASSERT_TRUE(pane.wait_for("❯ python")) << pane.screen();
  pane.keys({"C-c"});
  ASSERT_TRUE(pane.wait_for("END")) << pane.screen();
  std::string screen = pane.screen();
  EXPECT_NE(screen.find("Aborted!"), std::string::npos) << screen;
  EXPECT_NE(screen.find("status=1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("icanon echo"), std::string::npos) << screen;  // cooked mode again
  // Aborting in the first menu must leave nothing behind.
  EXPECT_TRUE(fs::is_empty(pane.project()));
}

TEST(InitInteractive, CtrlCAtAPromptAndANarrowWindow) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // 9 columns: the box is drawn 10 wide; the prompt is cut in the top line.
  Pane pane({"init", "--project-type", "generic_project"}, 9, 40);
  ASSERT_TRUE(pane.started());
  // Title "  Proj" (W - 4 = 6 cells), no room left for rules.
  ASSERT_TRUE(pane.wait_for("╭──  Proj╮")) << pane.screen();
  std::string screen = pane.screen();
  // Two corners and 8 rules make 10 cells, one more than the pane has; the joined capture still
  // shows them in one piece.
  EXPECT_NE(screen.find("╰────────╯"), std::string::npos) << screen;
  pane.keys({"C-c"});
  ASSERT_TRUE(pane.wait_for("END")) << pane.screen();
  screen = pane.screen();
  EXPECT_NE(screen.find("status=1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("icanon"), std::string::npos) << screen;
  // "icanon" is also found inside "-icanon", so the check above needs this one to prove the mode
  // is on.
  EXPECT_EQ(screen.find("-icanon"), std::string::npos) << screen;
}

// Ctrl-C or Ctrl-D in the input line of a box: the box is left whole and
// "Aborted!" follows below its bottom edge.
TEST(InitInteractive, AnAbortAtAPromptEndsTheBoxFirst) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  for (const char* key : {"C-c", "C-d"}) {
    SCOPED_TRACE(key);
    Pane pane({"init", "--project-type", "generic_project"}, 60, 40);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.wait_for("Project name")) << pane.screen();
    pane.keys({key});
    ASSERT_TRUE(pane.wait_for("END")) << pane.screen();
    const std::string screen = pane.screen();
    EXPECT_NE(screen.find("status=1"), std::string::npos) << screen;
    const auto bottom = screen.rfind("╰");
    const auto aborted = screen.find("Aborted!");
    ASSERT_NE(bottom, std::string::npos) << screen;
    ASSERT_NE(aborted, std::string::npos) << screen;
    EXPECT_LT(bottom, aborted) << screen;
    // The bottom edge is drawn whole, on a line of its own.
    const std::string edge_line = screen.substr(bottom, screen.find('\n', bottom) - bottom);
    EXPECT_EQ(edge_line.find("Aborted"), std::string::npos) << screen;
    EXPECT_EQ(columns(edge_line), 59) << edge_line;
    // The input line is untouched too.
    const auto top = screen.rfind("╭", bottom);
    EXPECT_EQ(screen.substr(top, bottom - top).find("Aborted"), std::string::npos) << screen;
  }
}
