// The element build pipeline: one build section of the configuration turned
// into elements (rendered manifests, artifacts, configs, converted images and
// inventories) inside a file-system element repository, or into bare images
// when no element of the section has a manifest.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build/element.hpp"
#include "build/image_builder.hpp"
#include "element/inventory.hpp"
#include "cli/console.hpp"

namespace zelvorn::build {

class ImageCache;

class SimpleBuilder {
 public:
  static constexpr const char* DEPS_KEY = "deps";
  static constexpr const char* ELEMENTS_KEY = "elements";

  // Creates `output_dir` (with missing parents) when it does not exist.
  SimpleBuilder(std::string config_dir, Dependencies deps, std::vector<Element> elements,
                std::shared_ptr<AbstractImageBuilder> image_builder, std::string output_dir = "output",
                std::string version = "0.0.0", std::shared_ptr<cli::AbstractLogger> logger = nullptr);

  // Reads a build section: "Unable to handle dependency: <entry>. Unknown
  // type." for a dependency no kind accepts, "No elements found in
  // configuration" for a section without elements.
  static SimpleBuilder from_config(const std::string& config_dir, const json& section,
                                   std::shared_ptr<AbstractImageBuilder> image_builder,
                                   const std::string& output_dir = "output", const std::string& version = "0.0.0",
                                   std::shared_ptr<cli::AbstractLogger> logger = nullptr);

  // Images are looked up in and stored into `cache` (none by default).
  void set_image_cache(std::shared_ptr<ImageCache> cache) { image_cache_ = std::move(cache); }
  // Keeps the elements with a manifest whose name is `name`; whether any is left.
  bool select_element(const std::string& name, const json& manifest_vars);
  void fetch_dependency(const std::string& deps_dir);
  void build(const std::optional<std::string>& developer_keys, const json& manifest_vars, bool validate);
  // The element's inventory, or nullopt for an image-only element.
  std::optional<ElementInventory> build_element(const Element& element, const std::string& repo_dir,
                                                const std::optional<std::string>& developer_keys,
                                                const json& manifest_vars, bool validate);

  const std::vector<Element>& elements() const { return elements_; }
  const Dependencies& deps() const { return deps_; }
  const std::vector<ElementInventory>& inventories() const { return inventories_; }
  const std::string& output_dir() const { return output_dir_; }
  const std::string& repo_dir() const { return repo_dir_; }

 private:
  cli::AbstractLogger& log() const { return *logger_; }
  std::string element_name(const Element& element, const json& manifest_vars) const;
  std::vector<std::string> render_manifest(const Element& element, const std::string& manifests_dir,
                                           const json& variables) const;
  std::vector<std::string> build_images(const Element& element, const std::string& target_dir,
                                        const std::optional<std::string>& developer_keys);

  std::string config_dir_;
  Dependencies deps_;
  std::vector<Element> elements_;
  std::shared_ptr<AbstractImageBuilder> image_builder_;
  std::shared_ptr<ImageCache> image_cache_;
  std::string output_dir_;
  std::string version_;
  std::shared_ptr<cli::AbstractLogger> logger_;
  std::vector<ElementInventory> inventories_;
  std::string repo_dir_;
};

// The map handed to manifest templates as `images`: a key per image file
// (plus one without extension) to "urn:images:<index key>".
json image_reference_map(const std::vector<Image>& images, const std::string& name, const std::string& version);

// Converts "<dir>/<name>.raw" to one format; returns the produced file name.
std::string convert_image(const std::string& dir, const std::string& name, const std::string& format,
                          cli::AbstractLogger& logger);

// Writes a pax tar of `directory` (itself, or with `flatten` its entries at
// the archive root) compressed by `zstd -9 -T0` to `target`.
void archive_directory(const std::string& directory, const std::string& target, bool flatten);

// Runs a script artifact and copies or archives what its patterns match into
// `artifacts_dir`; returns the produced names in order.
std::vector<std::string> produce_generated_artifact(const GeneratedArtifact& artifact,
                                                    const std::string& artifacts_dir, cli::AbstractLogger& logger);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& prefix = "zelvorn-");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zelvorn::build
