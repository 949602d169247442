// The image cache behind the pipeline, with the Packer builder and the fake
// `packer`: hits give the same output without Packer and say what a build
// says, every input rebuilds exactly its image, damaged and interrupted
// entries are misses that never leave a damaged file in the output, a store
// that cannot happen says why, the size limit removes the least recently
// used entry.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>

#include "build/image_cache.hpp"
#include "build/packer.hpp"
#include "build/pipeline.hpp"
#include "build_support.hpp"
#include "cli/errors.hpp"
#include "cli/yaml.hpp"
#include "fake_packer.hpp"

using namespace zelvorn::buildtest;
using namespace zelvorn::build;
using json = nlohmann::ordered_json;

namespace {

// Two images that differ in each setting, so a test can change an input of one alone: a names no
// profile, envs or override. Tests edit this text by searching it, so fragments such as
// `MODE=prod`, `cpus: 2` and `'raw, gz'` must stay, and b must stay the last line with its
// indentation, because the size limit test cuts the text there.
const std::string kSection = R"(
deps:
  - {path: {src: common}, dst: /opt/common}
elements:
  - manifest: app.yaml
    images:
      - {script: a.sh, name: a, format: 'raw, gz'}
      - {script: b.sh, name: b, profile: debian_12, format: qcow2, envs: ['MODE=prod'], override: {cpus: 2}}
)";

// Maps each path relative to `root` to the whole content, so two trees compare with ==. Empty
// directories leave no trace in the result.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = read_file(entry.path());
  return files;
}

// Changes the first occurrence only. It throws when there is none, because a case that silently
// changed nothing would test nothing.
void replace(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from + " in the text");
  text.replace(at, from.size(), to);
}

// Flips (up to) 9 bytes in the middle of `file`: the same size, another content.
void damage(const fs::path& file) {
  // Opened for both reading and writing: output mode alone would truncate the file, and the size
  // has to stay.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const auto size = static_cast<std::streamoff>(fs::file_size(file));
  // The 9-byte log "log of a\n" gives count 9 and middle 0, so all of it is flipped. A file of 64
  // MiB (67108864 bytes) is changed from offset 33554427 on.
  const std::streamoff count = std::min<std::streamoff>(9, size);
  const std::streamoff middle = (size - count) / 2;
  char bytes[9];
  f.seekg(middle);
  f.read(bytes, count);
  // The complement differs from the byte whatever it was, which holds for images of zeros too.
  // Damaging the same file twice would restore it.
  for (char& c : bytes) c = static_cast<char>(~c);
  // The read moved the position past the bytes, and a file stream needs a seek between reading and
  // writing.
  f.seekp(middle);
  f.write(bytes, count);
  // A stream that has failed stays failed, so this one check covers the seeks and the read as well
  // as the write.
  if (!f) throw std::runtime_error("unable to damage " + file.string());
}

// Reads the events of the inotify descriptor `watch` (closing it at the
// end) until `trigger` holds for one, then kills `child`; whether it did.
// `seen` gets the name of every event.
bool kill_on_event(pid_t child, int watch, std::string& seen,
                   const std::function<bool(uint32_t mask, const std::string& name)>& trigger) {
  bool killed = false;
  // The kernel fills this with records of varying length that are read in place through a struct
  // pointer, hence the alignment.
  alignas(struct inotify_event) char buffer[4096];
  while (!killed) {
    struct pollfd p{watch, POLLIN, 0};
    // A timeout of 60 seconds, or an error, ends the wait with `killed` still false, so a build
    // that never raises the event fails the test instead of hanging it.
    if (::poll(&p, 1, 60000) <= 0) break;
    ssize_t n = ::read(watch, buffer, sizeof buffer);
    // One read can return several events. The rest of the buffer is still walked after the kill,
    // so `seen` is complete for it, while the `killed` check keeps the signal to one.
    for (char* at = buffer; n > 0 && at < buffer + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(at);
      std::string name = event->len ? event->name : "";
      seen += name + "\n";
      if (!killed && trigger(event->mask, name)) {
        ::kill(child, SIGKILL);
        killed = true;
      }
      // `len` counts the name with its padding, so this lands exactly on the next record.
      at += sizeof(struct inotify_event) + event->len;
    }
  }
  ::close(watch);
  // The child is not reaped here. The caller has to call waitpid in both cases, and without a kill
  // that call waits until the build ends by itself.
  return killed;
}

// Counts record.json along with the stored files. The size limit test builds its exact limits from
// this sum.
uint64_t tree_bytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

// Gives each test its own project, Packer data, cache and temporary directory. The tests change
// `section`, `keys`, `use_cache`, the environment or the files, call build(), and compare the
// names it returns with those they expect; the log of the last build and the cache directory show
// the rest.
class ImageCacheTest : public ::testing::Test {
 protected:
  ImageCacheTest() {
    // A copy, because a test appends to one of the profiles and must not touch the source tree.
    fs::copy(std::string(ZELVORN_SOURCE_DIR) + "/data/packer", data / "packer", fs::copy_options::recursive);
    write_file(project / "a.sh", "#!/bin/sh\necho a\n");
    write_file(project / "b.sh", "#!/bin/sh\necho b\n");
    write_file(project / "common/x.txt", "x");
    write_file(project / "app.yaml", "name: app\nversion: '1'\n");
  }

  std::string out() const { return project / "output"; }

  // Builds the section into a fresh output directory (with `fresh`; else
  // into the one there is), the dependencies fetched into a fresh
  // directory, with the cache unless `use_cache` is off; returns the images
  // Packer built.
  std::vector<std::string> build(bool refresh = false, bool fresh = true) {
    if (fresh) fs::remove_all(out());
    // A new logger per build, so logged() sees the lines of the latest build only.
    logger = std::make_shared<RecordingLogger>();
    // The cache object is new in every call too. A hit can therefore come only from what an
    // earlier build left on disk.
    auto image_cache = std::make_shared<ImageCache>(ImageCacheOptions{.dir = cache.path(), .refresh = refresh});
    auto builder = SimpleBuilder::from_config(project.path(), zelvorn::cli::parse_yaml(section),
                                              std::make_shared<PackerBuilder>(logger), out(), "1.0.0", logger);
    if (use_cache) builder.set_image_cache(image_cache);
    // Goes away when build() returns, so a later hit cannot rest on dependency files fetched
    // earlier.
    TemporaryDirectory deps("zelvorn-deps-");
    builder.fetch_dependency(deps.path());
    builder.build(keys, json::object(), false);
    return logged("important: Build image: ");
  }
  // Returns what follows `prefix` on the lines that begin with it, in the order they were logged.
  // rfind with position 0 matches at the start of the line only.
  std::vector<std::string> logged(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& line : logger->lines)
      if (line.rfind(prefix, 0) == 0) names.push_back(line.substr(prefix.size()));
    return names;
  }
  // Counts the build calls the fake packer recorded, a check independent of the log. The count
  // runs over the whole test, so compare it before and after a build.
  size_t packer_builds() const {
    std::string calls = packer.calls();
    size_t n = 0;
    for (size_t at = 0; (at = calls.find("|build ", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  // The entries of the cache: image name -> entry directory.
  std::map<std::string, fs::path> entries() const {
    std::map<std::string, fs::path> found;
    // Names come from record.json, since the directory names don't show the image. Dot names are
    // skipped, which leaves out the `.tmp-` directories. Two entries for the same image, as after
    // a changed script, collapse into one here, so size() counts image names. A record that isn't
    // valid JSON makes this throw.
    for (const auto& entry : fs::directory_iterator(cache.path())) {
      std::string name = entry.path().filename().string();
      if (entry.is_directory() && name[0] != '.' && fs::exists(entry.path() / "record.json"))
        found[json::parse(read_file(entry.path() / "record.json")).at("image").get<std::string>()] = entry.path();
    }
    return found;
  }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache.path()))
      if (entry.path().filename().string().rfind(".tmp-", 0) == 0) names.push_back(entry.path().filename().string());
    return names;
  }

  // The order of these members matters: the environment variables below take their values from
  // `packer`, `data` and `tmp`, which must be constructed first. Destruction runs in reverse, so
  // the directories outlive the variables that name them.
  ScratchDir project, data, cache, tmp;
  FakePacker packer;
  ScopedEnv path{"PATH", packer.path_env()}, data_dir{"ZELVORN_DATA_DIR", data.path()}, tmpdir{"TMPDIR", tmp.path()};
  // Given no value, so that a MODE or packer version set on the host doesn't change what the tests
  // build.
  ScopedEnv mode{"MODE", std::nullopt}, version{"FAKE_PACKER_VERSION", std::nullopt};
  // Parsed again by each build(), so a test can edit it between two builds.
  std::string section = kSection;
  bool use_cache = true;
  std::optional<std::string> keys;
  std::shared_ptr<RecordingLogger> logger;
};

using Names = std::vector<std::string>;

}  // namespace

TEST(ImageCacheSize, SuffixesAreBinaryMultiples) {
  struct Case {
    const char* text;
    uint64_t bytes;
  } cases[] = {{"20G", 20ULL << 30}, {"500M", 500ULL << 20}, {"10GiB", 10ULL << 30}, {"64k", 64ULL << 10},
               {"1T", 1ULL << 40},   {"1024", 1024},          {"1.5G", 3ULL << 29},    {" 7 MB ", 7ULL << 20},
               {"0", 0},             {"12B", 12}};
  // A suffix means the same with B, iB or neither, and fractions are allowed: 1.5G is 1.5 * 2^30 =
  // 3 * 2^29 = 1610612736 bytes.
  for (const auto& c : cases) EXPECT_EQ(parse_cache_size(c.text), c.bytes) << c.text;
  // Spaces around the text and before the suffix pass above, but one inside the suffix does not. A
  // sign, an exponent and a suffix without a number are refused as well.
  for (const char* bad : {"", "G", "ten", "10X", "-1", "10 G B", "1e9"})
    EXPECT_THROW(parse_cache_size(bad), zelvorn::InvalidValue) << bad;
}

TEST(ImageCacheCopy, CopiesExactlyWithTheDigestAndNeverOverwrites) {
  ScratchDir dir;
  std::string content;
  // The bytes repeat only every 251 positions. As 251 is an odd prime, a block of a power-of-two
  // size that was copied twice or to the wrong place would show.
  for (unsigned i = 0; i < 300000; ++i) content += static_cast<char>((i * 7919u) % 251u);
  write_file(dir / "from", content);
  const std::string digest = copy_file_hashed(dir / "from", dir / "to", 0600);
  EXPECT_EQ(read_file(dir / "to"), content);
  EXPECT_EQ(fs::status(dir / "to").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(digest, file_digest(dir / "to"));
  // The destination exists now, so the copy must fail, and the next line checks that the failed
  // attempt left its content alone.
  EXPECT_THROW(copy_file_hashed(dir / "from", dir / "to"), zelvorn::ZelvornException);
  EXPECT_EQ(read_file(dir / "to"), content);

  // XXH3-128 in its canonical (big-endian) hex form: the empty input's
  // published digest; one byte changed changes it.
  write_file(dir / "empty", "");
  EXPECT_EQ(copy_file_hashed(dir / "empty", dir / "empty-copy"), "99aa06d3014798d86001c324468d497f");
  // Flips a single bit halfway through the 300000 bytes; the length stays the same, so only the
  // content can change the digest.
  content[150000] ^= 1;
  write_file(dir / "other", content);
  EXPECT_NE(file_digest(dir / "other"), digest);
  EXPECT_EQ(file_digest(dir / "other").size(), 32u);

  // A file of several slices of the copy, its end in the middle of one.
  std::string large;
  // A fixed seed gives the same bytes on every run. The top 8 bits are taken because the low bits
  // of such a generator repeat after short cycles; the first step gives x = 1015568748 and so the
  // byte 60.
  uint32_t x = 1;
  for (size_t i = 0; i < (20u << 20) + 12345; ++i) {
    x = x * 1664525u + 1013904223u;
    large += static_cast<char>(x >> 24);
  }
  write_file(dir / "large", large);
  const std::string large_digest = copy_file_hashed(dir / "large", dir / "large-copy");
  // Compared inside EXPECT_TRUE, so a failure doesn't print two strings of 20 MB.
  EXPECT_TRUE(read_file(dir / "large-copy") == large);
  EXPECT_EQ(large_digest, file_digest(dir / "large"));
}

TEST(ImageCacheAge, TheHitLineSaysWhenTheEntryWasBuilt) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{-5, "built just now"},           {0, "built just now"},           {59, "built just now"},
               {60, "built 1 minute ago"},       {119, "built 1 minute ago"},     {120, "built 2 minutes ago"},
               {3599, "built 59 minutes ago"},   {3600, "built 1 hour ago"},      {86399, "built 23 hours ago"},
               {86400, "built 1 day ago"},       {3 * 86400 + 5, "built 3 days ago"}, {400 * 86400, "built 400 days ago"}};
  // Ages round down to the largest full unit: 119 seconds are 1 minute, 86399 are 23 hours, 3 *
  // 86400 + 5 are 3 days. Days are the largest unit, and a negative age, as after the clock was
  // set back, counts as just now.
  for (const auto& c : cases) EXPECT_EQ(built_ago(c.seconds), c.text) << c.seconds;
}

TEST(ImageCacheKey, BuildersWithoutInputsAreNotCached) {
  ScratchDir dir;
  DummyImageBuilder dummy;
  RecordingLogger log;
  Image image = Image::from_config(json::parse(R"({"script": "s.sh", "name": "x"})"), dir.path());
  ImageCache cache(ImageCacheOptions{.dir = dir / "cache"});
  // A null result means that the image isn't cached. It comes before anything is written, so even
  // the cache directory isn't created.
  EXPECT_EQ(cache.open(dummy, image, {}, std::nullopt, dir.path(), log), nullptr);
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

TEST_F(ImageCacheTest, SecondBuildIsServedFromTheCacheByteForByte) {
  EXPECT_EQ(build(), (Names{"a", "b"}));
  auto first = snapshot(out());
  ASSERT_TRUE(first.count("zelvorn-elements/app/1.0.0/images/a.raw.gz"));
  ASSERT_TRUE(first.count("zelvorn-elements/app/1.0.0/images/b.qcow2"));
  EXPECT_EQ(packer_builds(), 2u);

  EXPECT_EQ(build(), Names{});
  EXPECT_EQ(packer_builds(), 2u);
  // snapshot() compares whole contents, so a hit must restore the files beside the images too,
  // down to the byte.
  EXPECT_EQ(snapshot(out()), first);  // the images, the builder's log files, the inventories
  auto used = logged("important: Using cached image ");
  ASSERT_EQ(used.size(), 2u);
  EXPECT_TRUE(std::regex_match(used[0], std::regex(R"(a \([0-9a-f]{12}, built just now\))"))) << used[0];
  EXPECT_TRUE(std::regex_match(used[1], std::regex(R"(b \([0-9a-f]{12}, built just now\))"))) << used[1];
  EXPECT_TRUE(logged("warning: ").empty()) << logger->text();

  // The record names every input with its digest, and the files with their
  // sizes and digests.
  auto found = entries();
  ASSERT_EQ(found.size(), 2u);
  json record = json::parse(read_file(found["a"] / "record.json"));
  // Ties the 12 digits of the log line to the entry: they are the start of its directory name.
  EXPECT_EQ(used[0], "a (" + found["a"].filename().string().substr(0, 12) + ", built just now)");
  EXPECT_EQ(record["images"], json({"a.raw", "a.raw.gz"}));
  EXPECT_EQ(record["files"]["a.log"]["size"], 9);  // "log of a\n"
  // The digests are computed again from the stored files, so the record is checked against the
  // disk and not against itself.
  for (const auto& [file, stored] : record["files"].items())
    EXPECT_EQ(stored["xxh3_128"], file_digest(found["a"] / file)) << file;
  // a names no profile, yet ubuntu_24 is recorded. The developer keys are listed although this
  // test sets none, so their absence is an input as well.
  for (const char* input : {"profile ubuntu_24/ubuntu-24.pkr.hcl", "profile ubuntu_24/plugins.pkr.hcl", "main.pkr.hcl",
                            "overrides.auto.pkrvars.hcl", "environment", "override", "packer --version", "script",
                            "dependency 0 /opt/common", "developer keys", "formats"})
    EXPECT_TRUE(record["inputs"].contains(input)) << input << "\n" << record.dump(2);
  // Compared as text, so the format of the timestamps must sort in the order of time.
  EXPECT_GE(record["last_used"].get<std::string>(), record["built"].get<std::string>());
}

TEST_F(ImageCacheTest, EachInputRebuildsExactlyTheImagesItGoesInto) {
  // Holds the variables set by the cases until the test ends. A ScopedEnv local to a lambda would
  // be gone before the build that has to see it.
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  struct Case {
    const char* what;
    std::function<void()> change;
    Names rebuilt;
  };
  // The changes add up, so the order matters. Restoring a's script rebuilds nothing because the
  // entry of the first build still matches, and that works only while no other input has changed
  // in between. The host's MODE=dev comes after the default MODE=test and replaces it, which
  // rebuilds b alone, as only b names MODE.
  std::vector<Case> cases{
      {"one byte of a's script", [&] { write_file(project / "a.sh", "#!/bin/sh\necho A\n"); }, {"a"}},
      {"a's script as it was", [&] { write_file(project / "a.sh", "#!/bin/sh\necho a\n"); }, {}},
      {"a dependency file", [&] { write_file(project / "common/x.txt", "y"); }, {"a", "b"}},
      {"a new file in a dependency", [&] { write_file(project / "common/sub/new", ""); }, {"a", "b"}},
      {"an env default", [&] { replace(section, "MODE=prod", "MODE=test"); }, {"b"}},
      {"an env value of the host", [&] { envs.push_back(std::make_unique<ScopedEnv>("MODE", "dev")); }, {"b"}},
      {"the override", [&] { replace(section, "cpus: 2", "cpus: 4"); }, {"b"}},
      {"b's profile", [&] {
         std::ofstream(data / "packer/debian_12/debian-12.pkr.hcl", std::ios::app) << "\n# changed\n";
       }, {"b"}},
      {"a's formats", [&] { replace(section, "'raw, gz'", "'gz'"); }, {"a"}},
      {"the developer keys", [&] { keys = "ssh-ed25519 AAAA dev\n"; }, {"a", "b"}},
      {"the packer version", [&] { envs.push_back(std::make_unique<ScopedEnv>("FAKE_PACKER_VERSION", "1.10.0")); },
       {"a", "b"}},
  };
  EXPECT_EQ(build(), (Names{"a", "b"}));
  for (const auto& c : cases) {
    c.change();
    EXPECT_EQ(build(), c.rebuilt) << c.what;
    // The second build must be served wholly from the cache, which shows that the rebuild was
    // stored under the new inputs.
    EXPECT_EQ(build(), Names{}) << "built again with nothing changed after: " << c.what;
  }
  // Only gz was asked for: the cached image holds no raw file either.
  EXPECT_EQ(snapshot(out()).count("zelvorn-elements/app/1.0.0/images/a.raw"), 0u);
  EXPECT_EQ(snapshot(out()).count("zelvorn-elements/app/1.0.0/images/a.raw.gz"), 1u);
}

TEST_F(ImageCacheTest, CorruptEntryIsAMissAndIsReplaced) {
  struct Case {
    const char* what;
    // Gets the entry directory of a. Inside the lambdas `damage` means the function at the top,
    // not this member.
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"bytes changed, the size kept", [](const fs::path& e) { damage(e / "a.raw"); }},
      {"the log beside the image changed", [](const fs::path& e) { damage(e / "a.log"); }},
      {"a digest changed in the record",
       [](const fs::path& e) {
         json record = json::parse(read_file(e / "record.json"));
         // 32 digits like a real digest, so only the comparison with the file can find it wrong.
         record["files"]["a.raw.gz"]["xxh3_128"] = std::string(32, '0');
         write_file(e / "record.json", record.dump());
       }},
      {"a file cut short", [](const fs::path& e) { fs::resize_file(e / "a.raw.gz", 10); }},
      {"a file missing", [](const fs::path& e) { fs::remove(e / "a.log"); }},
      {"an unreadable record", [](const fs::path& e) { write_file(e / "record.json", "{\"key\": "); }},
      {"no record", [](const fs::path& e) { fs::remove(e / "record.json"); }},
  };
  EXPECT_EQ(build(), (Names{"a", "b"}));
  auto good = snapshot(out());
  for (const auto& c : cases) {
    // Taken before the damage, as entries() needs a readable record.json to find the entry.
    const std::string prefix = entries().at("a").filename().string().substr(0, 12);
    c.damage(entries().at("a"));
    EXPECT_EQ(build(), Names{"a"}) << c.what;
    EXPECT_EQ(logged("warning: "), Names{"Cached image a (" + prefix + ") is damaged; rebuilding"}) << c.what;
    EXPECT_EQ(logged("important: Using cached image ").size(), 1u) << c.what;  // b
    // Served from the cache again: the rebuild replaced the damaged entry instead of leaving it to
    // be found each time.
    EXPECT_EQ(build(), Names{}) << c.what;
    auto now = snapshot(out());
    EXPECT_EQ(now.size(), good.size()) << c.what;
    EXPECT_EQ(now["zelvorn-elements/app/1.0.0/images/a.raw"], good["zelvorn-elements/app/1.0.0/images/a.raw"]);
  }
}

TEST_F(ImageCacheTest, DamagedEntryGivesWhatABuildWithoutTheCacheGives) {
  section = R"(
elements:
  - manifest: app.yaml
    images: [{script: a.sh, name: a, format: 'raw, qcow2'}, {script: b.sh, name: b, format: raw}]
)";
  // The reference comes from builds that never touch the cache.
  use_cache = false;
  EXPECT_EQ(build(), (Names{"a", "b"}));
  const auto uncached = snapshot(out());
  const std::string qcow2 = "zelvorn-elements/app/1.0.0/images/a.qcow2";
  ASSERT_TRUE(uncached.count(qcow2));
  use_cache = true;
  // The cache is still empty, so both images are built and stored. The output must equal the
  // reference already here, before any hit.
  EXPECT_EQ(build(), (Names{"a", "b"}));
  EXPECT_EQ(snapshot(out()), uncached);

  damage(entries().at("a") / "a.qcow2");
  const std::string prefix = entries().at("a").filename().string().substr(0, 12);
  // Four calls by now, two without the cache and two with it. Repairing a must add exactly one.
  const size_t builds = packer_builds();
  EXPECT_EQ(build(), Names{"a"});
  EXPECT_EQ(packer_builds(), builds + 1);
  EXPECT_EQ(logged("warning: "), Names{"Cached image a (" + prefix + ") is damaged; rebuilding"});
  EXPECT_EQ(logged("important: Using cached image ").size(), 1u);  // b alone
  EXPECT_EQ(snapshot(out()), uncached);
  // The refreshed entry holds what the build gave, with the digests of it.
  const fs::path entry = entries().at("a");
  EXPECT_EQ(read_file(entry / "a.qcow2"), uncached.at(qcow2));
  json record = json::parse(read_file(entry / "record.json"));
  for (const auto& [file, stored] : record["files"].items())
    EXPECT_EQ(stored["xxh3_128"], file_digest(entry / file)) << file;
  EXPECT_EQ(build(), Names{});
  EXPECT_EQ(snapshot(out()), uncached);
}

TEST_F(ImageCacheTest, KilledWhilePlacingADamagedEntryLeavesNoDamagedFile) {
  // A large image, so that placing it takes a while.
  ScopedEnv zeros("FAKE_PACKER_ZEROS", std::to_string(64 << 20));
  // Without a manifest the image goes directly into the output directory, which is the one watched
  // below.
  section = "elements:\n  - images: [{script: a.sh, name: a, format: raw}]\n";
  EXPECT_EQ(build(), Names{"a"});
  const std::string good = read_file(out() + "/a.raw");
  damage(entries().at("a") / "a.raw");
  fs::remove_all(out());
  // The directory must exist before it can be watched.
  fs::create_directories(out());

  // The watch is set up before the fork, so no event of the child can be missed.
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, out().c_str(), IN_MODIFY | IN_ACCESS), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must leave through _exit on every path. Returning or throwing would run the rest
    // of the test and the destructors of the fixture in a second process.
    try {
      // `fresh` is off because removing the output directory would remove the watched directory
      // with it.
      build(false, false);
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  // Kill the build once the damaged image is being written (or, after a
  // reflink, read back) under its temporary name.
  std::string seen;
  bool killed = kill_on_event(child, watch, seen, [](uint32_t, const std::string& name) { return name == ".a.raw.cached"; });
  int status = 0;
  ::waitpid(child, &status, 0);
  // Asserted only after waitpid, so a failure leaves no child behind.
  ASSERT_TRUE(killed) << seen;
  // `killed` says that the signal was sent; the exit status says that it arrived before the build
  // was over.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the build ended before it was killed\n" << seen;
  // Only hidden names may remain. An image gets its real name after its content was checked, so a
  // kill before that can't leave a damaged a.raw.
  for (const auto& entry : fs::directory_iterator(out()))
    EXPECT_EQ(entry.path().filename().string()[0], '.') << entry.path() << " placed from a damaged entry";

  // The next build into the same directory finds the damage, builds, and
  // leaves the good image and nothing hidden.
  EXPECT_EQ(build(false, false), Names{"a"});
  // The entry is still the damaged one, as the killed run had no time to replace it, so the
  // warning comes now.
  EXPECT_EQ(logged("warning: ").size(), 1u) << logger->text();
  EXPECT_EQ(read_file(out() + "/a.raw"), good);
  for (const auto& entry : fs::directory_iterator(out()))
    EXPECT_NE(entry.path().filename().string(), ".a.raw.cached");
  EXPECT_EQ(build(), Names{});
  EXPECT_EQ(read_file(out() + "/a.raw"), good);
}

TEST_F(ImageCacheTest, AHitGivesTheWarningsOfTheBuild) {
  ScopedEnv unset("CACHE_TEST_UNSET", std::nullopt);
  // Causes two warnings: the optional dependency has no path while its variable is unset, and the
  // override asks for another img_format.
  section = R"(
deps:
  - {path: {env: CACHE_TEST_UNSET}, dst: /opt/bundle, optional: true}
elements:
  - images: [{script: a.sh, name: a, format: raw, override: {img_format: qcow2}}]
)";
  EXPECT_EQ(build(), Names{"a"});
  const Names warned = logged("warning: ");
  EXPECT_EQ(warned, (Names{"Dependency /opt/bundle has no local path and will be skipped",
                           "Packer uses only 'raw' format. The output will be converted to the specified format."}));
  EXPECT_EQ(build(), Names{});
  EXPECT_EQ(logged("warning: "), warned);
  // The warnings follow the hit line, as they follow the start of a build.
  ASSERT_GE(logger->lines.size(), 3u);
  auto hit = std::find_if(logger->lines.begin(), logger->lines.end(),
                          [](const std::string& l) { return l.rfind("important: Using cached image a (", 0) == 0; });
  ASSERT_NE(hit, logger->lines.end()) << logger->text();
  // Counts from the hit line on. As the log holds two warnings in all, none of them came before
  // it.
  EXPECT_EQ(std::count_if(hit, logger->lines.end(), [](const std::string& l) { return l.rfind("warning: ", 0) == 0; }), 2)
      << logger->text();
}

TEST_F(ImageCacheTest, AStoreThatCannotHappenSaysWhyOnce) {
  // Held by pointer so that the variable can be ended in the middle of the test.
  auto subdir = std::make_unique<ScopedEnv>("FAKE_PACKER_SUBDIR", "extra");
  section = "elements:\n  - images: [{script: a.sh, name: a, format: raw}]\n";
  const Names why{"Image a not cached: the build left the directory 'extra' beside the image; only plain files are "
                  "stored"};
  // Two runs, as the reason must be given in each build that can't store, once per build.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(build(), Names{"a"}) << run;  // nothing was stored: built every time
    EXPECT_EQ(logged("warning: "), why) << run;
    // A failed store costs only the cache entry: the output keeps everything the build left.
    EXPECT_TRUE(fs::exists(out() + "/extra/x")) << run;
    EXPECT_TRUE(entries().empty()) << run;
    EXPECT_TRUE(temporaries().empty()) << run;
  }
  subdir.reset();
  EXPECT_EQ(build(), Names{"a"});
  EXPECT_TRUE(logged("warning: ").empty()) << logger->text();
  EXPECT_EQ(build(), Names{});
}

TEST_F(ImageCacheTest, NoCacheBuildsAgainAndRefreshesTheEntry) {
  EXPECT_EQ(build(), (Names{"a", "b"}));
  std::string built = json::parse(read_file(entries()["a"] / "record.json"))["built"];
  // A refresh doesn't read the entries but still stores, as the newer `built` time below and the
  // hits of the last build show.
  EXPECT_EQ(build(true), (Names{"a", "b"}));
  EXPECT_EQ(logged("important: Using cached image ").size(), 0u);
  EXPECT_EQ(entries().size(), 2u);
  // The comparison is strict, so the timestamps must be fine enough to tell two builds in quick
  // succession apart.
  EXPECT_GT(json::parse(read_file(entries()["a"] / "record.json"))["built"].get<std::string>(), built);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(build(), Names{});
}

TEST_F(ImageCacheTest, BuildKilledWhileStoringLeavesNoEntryAndTheNextBuildWorks) {
  // A large image, so that storing it takes a while.
  ScopedEnv zeros("FAKE_PACKER_ZEROS", std::to_string(96 << 20));
  section = R"(
elements:
  - images: [{script: a.sh, name: a, format: raw}, {script: b.sh, name: b, format: raw}]
)";
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Moves into the cache are watched only for `seen`, which then shows in a failure message
  // whether an entry was put in place. The kill waits for a creation.
  ASSERT_GE(::inotify_add_watch(watch, cache.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      build();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  // Kill the build the moment it starts writing the first entry.
  std::string seen;
  bool killed = kill_on_event(child, watch, seen, [](uint32_t mask, const std::string& name) {
    return (mask & IN_CREATE) && name.rfind(".tmp-", 0) == 0;
  });
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(killed) << seen;
  ASSERT_TRUE(WIFSIGNALED(status)) << "the build ended before it was killed\n" << seen;
  EXPECT_TRUE(entries().empty()) << seen;
  // The killed run had no chance to clean up, so its temporary directory is still there. The next
  // build has to remove it.
  EXPECT_EQ(temporaries().size(), 1u);

  EXPECT_EQ(build(), (Names{"a", "b"}));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(build(), Names{});
  EXPECT_EQ(fs::file_size(out() + "/a.raw"), fs::file_size(entries()["a"] / "a.raw"));
}

TEST_F(ImageCacheTest, SizeLimitRemovesTheLeastRecentlyUsedEntries) {
  EXPECT_EQ(build(), (Names{"a", "b"}));  // a stored first, then b
  // Drops the line of b. The inputs of a stay the same, so its entry is hit.
  section = kSection.substr(0, kSection.find("      - {script: b.sh"));
  EXPECT_EQ(build(), Names{});  // a used again: now b is the least recently used
  auto found = entries();
  ASSERT_EQ(found.size(), 2u);
  // Measured after the hit above, since a hit may rewrite the record with a new time of use.
  uint64_t a = tree_bytes(found["a"]), b = tree_bytes(found["b"]);
  // Temporary entries: one of a run that is gone, one of this (live) process.
  std::string key(64, 'f');
  // A child that exits at once and is reaped leaves a process id that no longer belongs to a
  // running process.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  fs::create_directories(cache / (".tmp-" + key + "-" + std::to_string(gone)));
  fs::create_directories(cache / (".tmp-" + key + "-" + std::to_string(::getpid())));

  // A total exactly at the limit is kept. One byte less, below, forces an entry out, and it must
  // be b although b was stored last.
  ImageCache(ImageCacheOptions{.dir = cache.path(), .max_size = a + b}).evict();
  EXPECT_EQ(entries().size(), 2u);  // everything fits
  ImageCache(ImageCacheOptions{.dir = cache.path(), .max_size = a + b - 1}).evict();
  EXPECT_EQ(entries().count("a"), 1u);
  EXPECT_EQ(entries().count("b"), 0u);
  // Only the directory whose name ends in the id of a live process remains, since a running build
  // may still be writing to it.
  EXPECT_EQ(temporaries(), Names{".tmp-" + key + "-" + std::to_string(::getpid())});
  fs::remove_all(cache / temporaries().front());

  section = kSection;
  EXPECT_EQ(build(), Names{"b"});
  // A limit of 0 means that nothing is kept, not that there is no limit.
  ImageCache(ImageCacheOptions{.dir = cache.path(), .max_size = 0}).evict();
  EXPECT_TRUE(entries().empty());
}
