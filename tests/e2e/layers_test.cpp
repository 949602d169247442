// The folders of src/ form layers in the order of ZELVORN_SUBSYSTEMS (the
// top-level CMakeLists.txt): a folder includes its own headers and those of
// folders listed before it, never one listed after it. The same holds for the
// tests' own folders, which mirror src/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error, so callers see a text in which
// nothing matches.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The words of `set(ZELVORN_SUBSYSTEMS …)`, bottom layer first.
std::vector<std::string> subsystems(const fs::path& root) {
  const std::string text = read_all(root / "CMakeLists.txt");
  std::smatch m;
  // The capture runs to the first closing parenthesis and may span several lines. Without a match
  // the list is empty, layer_of then answers -1 for each path, and scan counts no files.
  if (!std::regex_search(text, m, std::regex(R"re(set\(ZELVORN_SUBSYSTEMS\s+([^)]*)\))re"))) return {};
  std::istringstream words(m[1].str());
  std::vector<std::string> out;
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

// The layer of a path below src/ or tests/ ("commands/resources/em.cpp" is
// in commands/resources, not commands); -1 outside every layer.
int layer_of(const std::string& relative, const std::vector<std::string>& order) {
  int best = -1;
  std::size_t best_length = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::string& folder = order[i];
    // The slash keeps a folder from claiming a longer name that starts alike: "cli" does not match
    // "client/x.hpp". The longest match wins wherever it stands in the list: for
    // "commands/resources/z.hpp", commands/resources (18 characters) beats commands (8).
    if (relative.compare(0, folder.size() + 1, folder + "/") == 0 && folder.size() > best_length) {
      best = static_cast<int>(i);
      best_length = folder.size();
    }
  }
  return best;
}

struct Scan {
  std::size_t files = 0;
  std::vector<std::string> violations;  // "<file>:<line>: …"
};

Scan scan(const fs::path& root) {
  Scan result;
  const auto order = subsystems(root);
  const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const char* top : {"src", "tests"}) {
    if (!fs::is_directory(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      const std::string relative = fs::relative(entry.path(), root / top).generic_string();
      const int own = layer_of(relative, order);
      if (own < 0) continue;  // src/main, the test support, end-to-end tests
      ++result.files;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        // A path outside the listed folders gives -1, which is never above `own`, so such an
        // include passes, as does one within the same folder.
        const int theirs = layer_of(m[1].str(), order);
        if (theirs > own)
          result.violations.push_back(std::string(top) + "/" + relative + ":" + std::to_string(number) + ": " +
                                      order[own] + " includes " + m[1].str() + ", which is listed after it");
      }
    }
  }
  return result;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // scan reads it.
  std::ofstream(path) << text;
}

}  // namespace

TEST(SourceLayers, NoFolderIncludesOneListedAfterIt) {
  const Scan result = scan(ZELVORN_SOURCE_DIR);
  // An empty scan has no violations either; this floor keeps a wrong root or an unread folder list
  // from passing.
  EXPECT_GT(result.files, 100u) << "the sources were not found under " << ZELVORN_SOURCE_DIR;
  std::string report;
  for (const auto& v : result.violations) report += v + "\n";
  EXPECT_TRUE(result.violations.empty()) << report;
}

TEST(SourceLayers, TheCheckNamesFileAndLine) {
  // The process id keeps concurrent runs apart, and the removal below clears what an earlier run
  // with the same id may have left.
  const fs::path root = fs::temp_directory_path() / ("zelvorn-layers-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // The layers become cli 0, api 1, commands/resources 2, build 3 and commands 4. The nested
  // folder stands apart from its parent, so a match on the shorter prefix would give wrong
  // results.
  write(root / "CMakeLists.txt", "set(ZELVORN_SUBSYSTEMS\n  cli api commands/resources build\n  commands)\n");
  write(root / "src/cli/a.hpp", "#include \"cli/b.hpp\"\n");
  write(root / "src/build/x.cpp", "#include \"api/y.hpp\"\n#include \"commands/resources/z.hpp\"\n");
  write(root / "src/commands/resources/z.cpp", "// one\n  #  include \"build/x.hpp\"\n");
  write(root / "src/commands/u.cpp", "#include \"commands/resources/z.hpp\"\n#include \"build/x.hpp\"\n");
  // Layer 1 may include layer 0 but not layer 4, so only the second line is reported. The included
  // files need not exist: scan judges the path alone.
  write(root / "tests/api/t.cpp", "#include \"cli/a.hpp\"\n#include \"commands/v.hpp\"\n");
  write(root / "src/main/m.cpp", "#include \"commands/u.hpp\"\n");
  const Scan result = scan(root);
  // The tree goes before the assertions, so a failed ASSERT leaves nothing behind.
  fs::remove_all(root);
  EXPECT_EQ(result.files, 5u);  // src/main is above every layer
  // The flags make the check work both ways: a violation missing from the map fails at once, and
  // an entry never reported stays false and fails at the end.
  std::map<std::string, bool> expected{
      {"src/commands/resources/z.cpp:2: commands/resources includes build/x.hpp, which is listed after it", false},
      {"tests/api/t.cpp:2: api includes commands/v.hpp, which is listed after it", false}};
  for (const auto& v : result.violations) {
    ASSERT_TRUE(expected.count(v)) << "unexpected: " << v;
    expected[v] = true;
  }
  for (const auto& [v, seen] : expected) EXPECT_TRUE(seen) << "missed: " << v;
}
