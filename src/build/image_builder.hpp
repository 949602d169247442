// The contract of image builders: three steps that turn one Image into a raw
// image file in the output directory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build/dependency.hpp"
#include "build/element.hpp"

namespace zelvorn::build {

using Dependencies = std::vector<std::shared_ptr<AbstractDependency>>;

// A named input of an image build and its text (see cache_inputs).
using BuildInput = std::pair<std::string, std::string>;

class AbstractImageBuilder {
 public:
  virtual ~AbstractImageBuilder() = default;

  // Prepares the empty working directory `image_dir` for building `image`
  // with the fetched `deps` and the developer public keys (text or nullopt);
  // the image is to be written into `output_dir`.
  virtual void pre_build(const std::string& image_dir, const Image& image, const Dependencies& deps,
                         const std::optional<std::string>& developer_keys,
                         const std::string& output_dir) = 0;
  virtual void build(const std::string& image_dir, const Image& image,
                     const std::optional<std::string>& developer_keys) = 0;
  virtual void post_build(const std::string& image_dir, const Image& image) = 0;

  // What this builder feeds into the image besides the script, the fetched
  // dependencies, the developer keys and the formats, each input by name,
  // with every per-run path left out: the image cache keys on them. Empty
  // (the default) when the builder's images must not be cached.
  virtual std::vector<BuildInput> cache_inputs(const Image& image, const Dependencies& deps,
                                               const std::optional<std::string>& developer_keys) {
    return {};
  }

  // The warnings the build of `image` gives before it starts (pre_build
  // shows them); a cache hit shows them too, so that it says what a build
  // would have said.
  virtual std::vector<std::string> warnings(const Image& image, const Dependencies& deps) const { return {}; }

  // pre_build, build and post_build, in this order.
  virtual void run(const std::string& image_dir, const Image& image, const Dependencies& deps,
           const std::optional<std::string>& developer_keys,
           const std::string& output_dir = "output");
};

// Does nothing in each step; the base of real builders.
class DummyImageBuilder : public AbstractImageBuilder {
 public:
  void pre_build(const std::string&, const Image&, const Dependencies&,
                 const std::optional<std::string>&, const std::string&) override {}
  void build(const std::string&, const Image&, const std::optional<std::string>&) override {}
  void post_build(const std::string&, const Image&) override {}
};

}  // namespace zelvorn::build
