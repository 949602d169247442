// The version ordering: fixed cases, and a differential run against the
// packaging library of the system's Python over a few hundred generated
// version texts.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/version.hpp"

namespace zelvorn::cli {
namespace {

// Gives the tests a parsed value in a single expression. Text that parse rejects throws, so gtest
// fails the running test instead of an empty optional being dereferenced.
Version v(const std::string& text) {
  auto parsed = Version::parse(text);
  if (!parsed) throw std::invalid_argument("not a version: " + text);
  return *parsed;
}

TEST(Version, EqualityIgnoresTrailingZerosPrefixAndCase) {
  EXPECT_EQ(v("3.1"), v("3.1.0"));
  EXPECT_EQ(v("v3.1.0"), v("3.1"));
  EXPECT_EQ(v(" V1.0RC1 "), v("1.0rc1"));
  // A label without a number counts as number zero, here and in the rc case below.
  EXPECT_EQ(v("1.2.4-dev"), v("1.2.4.dev0"));
  EXPECT_EQ(v("1.2.4-rc"), v("1.2.4rc0"));
  EXPECT_EQ(v("1.0alpha1"), v("1.0a1"));
  EXPECT_EQ(v("1.0-preview2"), v("1.0rc2"));
  // A dash and a bare number right after the release are the short spelling of a post-release.
  EXPECT_EQ(v("1.0-1"), v("1.0.post1"));
  EXPECT_EQ(v("1.0dev-"), v("1.0.dev0"));  // a separator may close a segment
  EXPECT_EQ(v("1.0.post-"), v("1.0.post0"));
  // The local part takes part in equality, although it adds nothing to the release number.
  EXPECT_NE(v("1.0+local"), v("1.0"));
}

TEST(Version, OrderWithinOneRelease) {
  // Strictly ascending, and just neighbours are compared, so a new entry must go exactly in its
  // place. A text local segment sorts below a numeric one (1.0+abc.1 before 1.0+1), 1.10 follows
  // 1.0.1 because components compare as numbers, and epoch 1 outranks any release without one.
  const std::vector<std::string> ascending{
      "1.0.dev0", "1.0.dev1", "1.0a1.dev1", "1.0a1", "1.0a2", "1.0b1", "1.0rc1", "1.0rc1.post1",
      "1.0",      "1.0+abc",  "1.0+abc.1",  "1.0+1", "1.0.post1.dev1", "1.0.post1", "1.0.1", "1.10",
      "1!0.1"};
  for (size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(v(ascending[i - 1]), v(ascending[i])) << ascending[i - 1] << " < " << ascending[i];
  }
  // Both sides are the same dev version, so the local part decides, and its first segment settles
  // it before the second is looked at.
  EXPECT_LT(v("1.4.3-dev+20250301093000.a1b2c3d4"), v("1.4.3-dev+20250302000000.00000000"));
  EXPECT_LT(v("1.4.3-rc+20250301093000.a1b2c3d4"), v("1.4.3"));
  // The release is compared before any suffix: 1.4.4-dev wins over 1.4.3-rc although its local
  // number is far smaller.
  EXPECT_LT(v("1.4.3-rc+20991231000000.ffffffff"), v("1.4.4-dev+20000101000000.00000000"));
}

TEST(Version, StableAndNormalForm) {
  EXPECT_FALSE(v("1.0").is_prerelease());
  EXPECT_FALSE(v("1.0.post1").is_prerelease());
  EXPECT_TRUE(v("1.0.post1").is_postrelease());
  EXPECT_TRUE(v("1.0.dev1").is_devrelease());
  EXPECT_TRUE(v("1.2.3-rc+20250301093000.a1b2c3d4").is_prerelease());
  // Step by step: V is dropped, 02 becomes 2, ALPHA.3 becomes a3, _post-4 becomes .post4 and .DEV5
  // becomes .dev5. In the local part the letters are lowered, the dash turns into a dot and 01
  // loses its zero.
  EXPECT_EQ(v("V1.02-ALPHA.3_post-4.DEV5+Ubuntu-01.x").str(), "1.2a3.post4.dev5+ubuntu.1.x");
  EXPECT_EQ(v("0!1.0").str(), "1.0");
  // These components are larger than a 64-bit integer can hold, so they must be kept and compared
  // without overflow. The next check differs in the last digit alone.
  EXPECT_EQ(v("99999999999999999999999.1").str(), "99999999999999999999999.1");
  EXPECT_LT(v("99999999999999999999998"), v("99999999999999999999999"));
  EXPECT_EQ(v("1.2.3").release(), (std::vector<long long>{1, 2, 3}));
  // Blanks are accepted around a version but not inside it, and a separator may close a labelled
  // segment but not the bare release: 1.0dev- parses while 1.0- does not.
  for (const char* bad : {"", "latest", "1.0-", "1..0", "1.0+", "1.0+a..b", "1.0 rc1", "v", "a1", "1.0_", "--1.0"}) {
    EXPECT_FALSE(Version::parse(bad)) << bad;
  }
}

// ---- differential run -----------------------------------------------------------

constexpr const char* kPython = "/usr/bin/python3";

// Decides by exit status. A failed import and a missing interpreter both give a non-zero status,
// so either one leads to the skip.
bool oracle_available() {
  return std::system((std::string(kPython) + " -c 'import packaging.version' >/dev/null 2>&1").c_str()) == 0;
}

// Joins one random pick from each list, then appends fixed corner cases. A text need not be valid,
// since the test asks whether both sides judge it alike.
std::vector<std::string> generated_versions() {
  // Repeated empty entries weight the draw: three of these seven prefixes are empty, so short
  // forms turn up as well as full ones.
  const std::vector<std::string> prefixes{"", "", "", "v", "V", " ", "\tv"};
  const std::vector<std::string> epochs{"", "", "", "", "1!", "0!", "2!"};
  const std::vector<std::string> releases{"1", "1.0", "1.0.0", "1.2", "1.10", "2", "0.9.9", "1.0.0.0", "01.2",
                                          "1.2.3", "0", "10.0.1"};
  const std::vector<std::string> pres{"", "", "", "a", "a1", "alpha2", "b", "beta1", "-rc", "rc1", ".c2",
                                      "pre", "preview3", "_rc.4", "RC1", "-a-0"};
  const std::vector<std::string> posts{"", "", "", ".post1", "-1", "post", "-r2", ".rev3", "_post_5", "POST2"};
  const std::vector<std::string> devs{"", "", "", ".dev", ".dev2", "-dev", "dev1", "_DEV_3"};
  const std::vector<std::string> locals{"", "", "", "", "+local", "+1", "+abc.5", "+20250301093000.a1b2c3d4",
                                        "+ABC-1_x", "+1.a", "+a.1", "+01", "+1.0"};
  // The seed is fixed and the standard defines the mt19937 sequence, so a failing run can be
  // repeated with the same build.
  std::mt19937 rng(20250301);
  auto pick = [&](const std::vector<std::string>& list) { return list[rng() % list.size()]; };
  std::vector<std::string> out;
  for (int i = 0; i < 400; ++i) {
    out.push_back(pick(prefixes) + pick(epochs) + pick(releases) + pick(pres) + pick(posts) + pick(devs) +
                  pick(locals));
  }
  // Some of these are certain to be rejected, such as latest, 1..0 and 1.0+a..b, which helps the
  // test below reach its minimum of invalid texts.
  for (const char* extra : {"1.2.3-dev+20250301093000.a1b2c3d4", "1.2.3-rc+20250301093000.a1b2c3d4", "latest",
                            "1.0-", "1..0", "1.0+", "1.0 dev", "v", "", "1.0+a..b", "1.0.", "1.0a1-1",
                            "1.0a.-1", "1.0a-", "1.0-r", "1.0rev", "1.0.0-1-dev", "3.1", "3.1.0", "v3.1.24",
                            "3.1.24rc1", "1!1.0", "1.0c", "1.0pre", "1.0-dev.1", "1.0.post.dev", " 1.0 ",
                            "1.0\n", "1.0+ab_cd-ef.gh", "1.0++a", "1.0-+a"}) {
    out.push_back(extra);
  }
  return out;
}

// Parses the same list on both sides and compares validity, pre-release flag, normal form and
// order. Texts are identified by their index, so duplicates stay distinct.
TEST(VersionOracle, AgreesWithThePackagingLibrary) {
  if (!oracle_available())
    GTEST_SKIP() << "the oracle is missing: /usr/bin/python3 with the 'packaging' module (python3-packaging)";

  const auto versions = generated_versions();
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/zelvorn-version-oracle-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir_template));
  const std::filesystem::path dir(dir_template);
  {
    // The enclosing block closes both streams, and so flushes them, before Python opens the files.
    std::ofstream input(dir / "input.json");
    input << nlohmann::json(versions).dump();
    std::ofstream script(dir / "oracle.py");
    // A rejected text is kept as None so that positions still match the input. The sorted list
    // holds indexes, not versions.
    script << R"(import json, sys
from packaging.version import Version, InvalidVersion
texts = json.load(open(sys.argv[1]))
parsed = []
for t in texts:
    try:
        parsed.append(Version(t))
    except InvalidVersion:
        parsed.append(None)
valid = [i for i, p in enumerate(parsed) if p is not None]
json.dump({
    "valid": [p is not None for p in parsed],
    "prerelease": [p is not None and p.is_prerelease for p in parsed],
    "normal": [str(p) if p is not None else None for p in parsed],
    "sorted": sorted(valid, key=lambda i: parsed[i]),
}, open(sys.argv[2], "w"))
)";
  }
  const std::string command = std::string(kPython) + " " + (dir / "oracle.py").string() + " " +
                              (dir / "input.json").string() + " " + (dir / "output.json").string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream output(dir / "output.json");
  const auto oracle = nlohmann::json::parse(output);
  // The answer is already parsed into memory, so the directory can go before the checks, some of
  // which end the test early.
  std::filesystem::remove_all(dir);

  std::vector<std::optional<Version>> parsed;
  std::vector<size_t> valid;
  size_t invalid_count = 0;
  for (size_t i = 0; i < versions.size(); ++i) {
    parsed.push_back(Version::parse(versions[i]));
    const bool ok = parsed.back().has_value();
    // Must stop the test on a mismatch: for a text that Python rejects, the normal form is null
    // and reading it as a string below would throw.
    ASSERT_EQ(ok, oracle["valid"][i].get<bool>()) << "'" << versions[i] << "'";
    if (ok) {
      valid.push_back(i);
      EXPECT_EQ(parsed.back()->is_prerelease(), oracle["prerelease"][i].get<bool>()) << versions[i];
      EXPECT_EQ(parsed.back()->str(), oracle["normal"][i].get<std::string>()) << versions[i];
    } else {
      ++invalid_count;
    }
  }
  // Keeps the run from passing for want of material if the generator changes.
  EXPECT_GT(valid.size(), 300u);
  EXPECT_GT(invalid_count, 5u);

  // Python's sorted is stable, so this sort must be too. Equal versions such as 3.1 and 3.1.0 then
  // keep their input order on both sides and the index lists can be compared position by position.
  std::stable_sort(valid.begin(), valid.end(), [&](size_t a, size_t b) { return *parsed[a] < *parsed[b]; });
  const auto expected = oracle["sorted"].get<std::vector<size_t>>();
  ASSERT_EQ(valid.size(), expected.size());
  for (size_t i = 0; i < valid.size(); ++i) {
    ASSERT_EQ(valid[i], expected[i]) << "position " << i << ": got '" << versions[valid[i]] << "', oracle has '"
                                     << versions[expected[i]] << "'";
  }
}

}  // namespace
}  // namespace zelvorn::cli
