#include <gtest/gtest.h>

#include "build/dependency.hpp"
#include "build/image_builder.hpp"

namespace zelvorn::build {
namespace {

// Its text names the kind that made it, which lets a test see which factory won. fetch() does
// nothing, so local_path() stays empty.
class FakeDependency : public AbstractDependency {
 public:
  FakeDependency(std::string kind, std::string dst) : kind_(std::move(kind)), dst_(std::move(dst)) {}
  std::string img_dest() const override { return dst_; }
  void fetch(const std::string&) override {}
  std::string str() const override { return kind_ + " -> " + dst_; }

 private:
  std::string kind_;
  std::string dst_;
};

// A kind that accepts entries holding `key` and fails for all others.
DependencyFromConfig accepts(std::string key) {
  // `key` is captured by value because the returned function outlives this call. Refusal is
  // signalled by an exception, and a missing `dst` makes at() throw in the same way.
  return [key](const json& entry, const std::string&) -> std::shared_ptr<AbstractDependency> {
    if (!entry.contains(key)) throw std::invalid_argument("not " + key);
    return std::make_shared<FakeDependency>(key, entry.at("dst").get<std::string>());
  };
}

TEST(FindDependency, FirstRegisteredKindThatAcceptsWins) {
  // Kinds left by another test would be tried first and change the result.
  dependencies_store().clear();
  register_dependency_kind("path", accepts("path"));
  register_dependency_kind("http", accepts("http"));
  // Returning null is another way to decline, without an exception.
  register_dependency_kind("never", [](const json&, const std::string&) { return nullptr; });

  // Registration order decides, not the order of keys in the entry: `http` is written first here,
  // yet `path` wins.
  auto both = find_dependency(json{{"http", 1}, {"path", 1}, {"dst", "/opt/a"}}, ".");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->str(), "path -> /opt/a");
  EXPECT_FALSE(both->local_path());

  auto http = find_dependency(json{{"http", 1}, {"dst", "/opt/b"}}, ".");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->str(), "http -> /opt/b");

  // A kind that accepts but fails on a missing `dst` only moves on.
  EXPECT_EQ(find_dependency(json{{"path", 1}}, "."), nullptr);
  // No registered kind knows `git`, so the result is null and not an exception.
  EXPECT_EQ(find_dependency(json{{"git", 1}, {"dst", "/x"}}, "."), nullptr);

  std::vector<std::string> names;
  for (const auto& kind : dependencies_store()) names.push_back(kind.name);
  EXPECT_EQ(names, (std::vector<std::string>{"path", "http", "never"}));
  dependencies_store().clear();
}

// Writes down the arguments of each step, so one comparison covers both the order of the calls and
// the values passed.
class RecordingBuilder : public DummyImageBuilder {
 public:
  std::vector<std::string> calls;
  void pre_build(const std::string& dir, const Image& image, const Dependencies& deps,
                 const std::optional<std::string>& keys, const std::string& output_dir) override {
    // Dereferences image.name, so the image must have a name. A missing key is written as "-".
    calls.push_back("pre " + dir + " " + *image.name + " " + std::to_string(deps.size()) + " " +
                    keys.value_or("-") + " " + output_dir);
  }
  void build(const std::string& dir, const Image&, const std::optional<std::string>&) override {
    calls.push_back("build " + dir);
  }
  void post_build(const std::string& dir, const Image&) override { calls.push_back("post " + dir); }
};

TEST(ImageBuilder, RunCallsTheThreeStepsInOrder) {
  RecordingBuilder builder;
  Image image;
  image.name = "app";
  // The expected "pre /w app 1 - output" reads as directory, image name, one dependency, no keys,
  // and the output directory run() uses when none is passed.
  builder.run("/w", image, {std::make_shared<FakeDependency>("k", "/d")}, std::nullopt);
  EXPECT_EQ(builder.calls, (std::vector<std::string>{"pre /w app 1 - output", "build /w", "post /w"}));

  // The dummy's own steps must accept a key and an empty dependency list without throwing.
  DummyImageBuilder dummy;
  EXPECT_NO_THROW(dummy.run("/w", image, {}, std::string("key")));
}

}  // namespace
}  // namespace zelvorn::build
