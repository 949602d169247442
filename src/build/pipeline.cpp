/*
 * Turns configured elements into files on disk. build() takes the elements in order and hands each
 * to build_element(), which returns early with bare images when there is no manifest, and
 * otherwise fills "<repo>/<name>/<version>" with manifests, artifacts, configs and images, in that
 * order, and saves an inventory of them. Image work goes through build_images(): ask the cache,
 * run the image builder in a temporary directory, convert the raw result, store it back. Problems
 * surface as exceptions that stop the whole build, and the repository inventory is written only
 * after the last element succeeded. A caller narrows the elements with select_element() and
 * fetches dependencies before build(), which does neither itself.
 */
#include "build/pipeline.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "build/dependencies.hpp"
#include "build/errors.hpp"
#include "build/gzip_writer.hpp"
#include "build/image_cache.hpp"
#include "build/process.hpp"
#include "build/text.hpp"
#include "cli/endpoints.hpp"
#include "cli/errors.hpp"
#include "cli/progress.hpp"
#include "cli/pyrepr.hpp"
#include "cli/runner.hpp"
#include "cli/yaml.hpp"
#include "element/manifest.hpp"
#include "jinja/engine.hpp"
#include "element/fs_driver.hpp"
#include "cli/utils.hpp"

namespace fs = std::filesystem;

namespace zelvorn::build {

namespace {

// Touches only A to Z, so the result does not depend on the process locale and other bytes, such
// as UTF-8 sequences, pass through unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The last component of a configured path, checked to be a plain file name.
std::string own_name(const std::string& path, const std::string& what) {
  // Trailing slashes go first, because the filename of "out/site/" would be empty while "out/site"
  // gives "site". The size test keeps a lone "/" from being trimmed to nothing.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = fs::path(trimmed).filename().string();
  check_file_name(name, what);
  return name;
}

// Runs `body`; when it fails, removes `partial` (a half-written output).
template <typename F>
void removing_on_failure(const std::string& partial, F&& body) {
  try {
    body();
  } catch (...) {
    // The error_code overload keeps a failed removal, for example of a file that was never
    // created, from replacing the exception that is being rethrown.
    std::error_code ec;
    fs::remove(partial, ec);
    throw;
  }
}

// Makes a directory path literal inside a glob pattern: "/a[1]" becomes "/a\[1]". A closing
// bracket needs no escape once the opening one has it.
std::string glob_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Only `pattern` may hold wildcards; the directory part is escaped. A glob() that finds nothing or
// fails gives an empty list, which the caller reports as an unmatched pattern.
std::vector<std::string> match_pattern(const std::string& work_dir, const std::string& pattern) {
  glob_t found{};
  std::string full = glob_escape(work_dir) + "/" + pattern;
  int rc = ::glob(full.c_str(), 0, nullptr, &found);
  std::vector<std::string> out;
  if (rc == 0)
    for (size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  ::globfree(&found);
  // glob() orders by the locale's collation; sorting again by bytes gives the same order on
  // machines with different locales.
  std::sort(out.begin(), out.end());
  return out;
}

// libarchive may have no message for a handle, and building a string from a null pointer is
// undefined, hence the fallback text.
std::string archive_failure(struct archive* a, const std::string& what) {
  const char* message = archive_error_string(a);
  return "Unable to archive " + what + ": " + (message ? message : "unknown error");
}

// directory_iterator returns entries in an unspecified order, so sorting by name keeps the layout
// of an archive stable for the same tree.
std::vector<fs::path> sorted_children(const fs::path& dir) {
  std::vector<fs::path> children;
  for (const auto& entry : fs::directory_iterator(dir)) children.push_back(entry.path());
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return children;
}

// Writes a pax tar through two libarchive handles: `disk_` reads metadata of files on disk, `tar_`
// writes the archive. Call add() as often as needed, then close(); the destructor only frees the
// handles and cannot report a failed final write.
class TarWriter {
 public:
  explicit TarWriter(const std::string& path) : path_(path) {
    tar_ = archive_write_new();
    disk_ = archive_read_disk_new();
    if (!tar_ || !disk_) throw ZelvornException("Unable to start the archive writer");
    // Lets libarchive translate numeric owner and group ids into names for the headers.
    archive_read_disk_set_standard_lookup(disk_);
    // Symbolic links are recorded as links, not as the files they point to. add() relies on the
    // same view when it checks the file type with symlink_status().
    archive_read_disk_set_symlink_physical(disk_);
    if (archive_write_set_format_pax(tar_) != ARCHIVE_OK || archive_write_open_filename(tar_, path.c_str()) != ARCHIVE_OK)
      throw ZelvornException(archive_failure(tar_, path));
  }
  ~TarWriter() {
    if (tar_) archive_write_free(tar_);
    if (disk_) archive_read_free(disk_);
  }
  // Writes the end of the archive, so a full disk may show up only here. It must succeed before
  // another program reads the tar.
  void close() {
    if (archive_write_close(tar_) != ARCHIVE_OK) throw ZelvornException(archive_failure(tar_, path_));
  }

  // Adds `source` under `name`, then everything below it in order of name.
  void add(const fs::path& source, const std::string& name) {
    struct archive_entry* entry = archive_entry_new();
    // Frees the entry on each way out, including the throws below.
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> owner(entry, archive_entry_free);
    archive_entry_copy_pathname(entry, name.c_str());
    // The source path is where metadata is read from, while the pathname set above is what the
    // archive stores; they differ because the stored name is relative.
    archive_entry_copy_sourcepath(entry, source.c_str());
    // libarchive's codes are negative and fall with severity, so this lets warnings pass and stops
    // at failures. The -1 and the null stat make libarchive look the file up by its source path.
    if (archive_read_disk_entry_from_file(disk_, entry, -1, nullptr) < ARCHIVE_WARN)
      throw ZelvornException(archive_failure(disk_, source.string()));
    if (archive_write_header(tar_, entry) < ARCHIVE_WARN) throw ZelvornException(archive_failure(tar_, source.string()));
    // The type is taken without following links. A link therefore gets its header and nothing
    // more, and a link to a directory is not descended into, which also rules out endless
    // recursion through link cycles.
    auto status = fs::symlink_status(source);
    if (fs::is_regular_file(status)) {
      std::ifstream in(source, std::ios::binary);
      if (!in) throw ZelvornException("Unable to read " + source.string());
      std::vector<char> buffer(1 << 16);
      // The last read is usually short and sets the end-of-file state, so the byte count decides
      // what is written. A file of 100000 bytes gives 65536, then 34464; an empty file gives 0 and
      // writes no data.
      while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::streamsize n = in.gcount();
        if (n > 0 && archive_write_data(tar_, buffer.data(), static_cast<size_t>(n)) < 0)
          throw ZelvornException(archive_failure(tar_, source.string()));
      }
    } else if (fs::is_directory(status)) {
      for (const auto& child : sorted_children(source)) add(child, name + "/" + child.filename().string());
    }
  }

 private:
  // Kept for the error text of close().
  std::string path_;
  struct archive* tar_ = nullptr;
  struct archive* disk_ = nullptr;
};

}  // namespace

// ---- temporary directories ----------------------------------------------------

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
  // mkdtemp() replaces the six X characters inside this buffer, so after success the string holds
  // the path of the created directory.
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw ZelvornException("Unable to create a temporary directory in " + pattern);
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // A destructor must not throw, so a failed removal is ignored and may leave files behind.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// ---- conversions and archives -------------------------------------------------

std::string convert_image(const std::string& dir, const std::string& name, const std::string& format,
                          cli::AbstractLogger& logger) {
  // The raw file is only read here and stays in place, since several formats can be made from it
  // one after another; build_images() decides when to delete it.
  std::string raw = (fs::path(dir) / (name + ".raw")).string();
  // The programs give no progress of their own that is worth parsing: their
  // output grows as they go.
  auto watched = [](cli::Progress& progress, const std::string& output) {
    // The output does not exist until the external program has created it, so a failed size query
    // counts as 0 bytes. The path is captured by value because the callback is stored for later
    // use.
    progress.watch([output] {
      std::error_code ec;
      const auto size = fs::file_size(output, ec);
      return ec ? std::uintmax_t{0} : size;
    });
  };
  // Already in the wanted format, so no program runs and the caller just gets the name to list.
  if (format == "raw") return name + ".raw";
  if (format == "qcow2") {
    logger.info("Converting " + name + " to qcow2");
    std::string target = (fs::path(dir) / (name + ".qcow2")).string();
    cli::Progress progress(name + ".qcow2");
    watched(progress, target);
    // If qemu-img fails, its incomplete target is deleted, so a later step cannot take it for a
    // finished image.
    removing_on_failure(target, [&] {
      cli::run_command({"qemu-img", "convert", "-f", "raw", "-O", "qcow2", "-c", "-o",
                        "preallocation=off,compression_type=zstd", raw, target});
    });
    progress.finish();
    return name + ".qcow2";
  }
  if (format == "gz") {
    logger.info("Compressing " + name + " to " + name + ".raw.gz");
    // Compression runs in this process, so progress is fed by the callback and measured against
    // the size of the raw file instead of watching the output grow.
    cli::Progress progress(name + ".raw.gz", fs::file_size(raw));
    // The gzip header carries the current time in its 32-bit field, so compressing the same image
    // twice gives files with different bytes.
    gzip_file(raw, (fs::path(dir) / (name + ".raw.gz")).string(),
              {.level = 5, .name = name + ".raw", .mtime = static_cast<uint32_t>(std::time(nullptr))},
              [&](size_t n) { progress.add(n); });
    progress.finish();
    return name + ".raw.gz";
  }
  if (format == "zst") {
    logger.info("Compressing " + name + " to " + name + ".raw.zst");
    std::string target = (fs::path(dir) / (name + ".raw.zst")).string();
    cli::Progress progress(name + ".raw.zst");
    watched(progress, target);
    // Without -f, zstd would not simply replace a target left by an earlier build; -T0 uses as
    // many threads as there are cores.
    removing_on_failure(target, [&] { cli::run_command({"zstd", "-9", "-T0", "-f", "-o", target, raw}); });
    progress.finish();
    return name + ".raw.zst";
  }
  throw ZelvornException("Unsupported image format: " + format);
}

void archive_directory(const std::string& directory, const std::string& target, bool flatten) {
  // The uncompressed tar lives in a scratch directory that disappears on success and on failure,
  // so only the compressed file reaches the target's directory.
  TemporaryDirectory scratch("zelvorn-archive-");
  fs::path source(directory);
  std::string name = own_name(directory, "artifact name");
  std::string tar_path = (fs::path(scratch.path()) / (name + ".tar")).string();
  {
    // The inner block ends the writer's life, after an explicit close(), before zstd opens the
    // tar.
    TarWriter tar(tar_path);
    // For a directory "site" holding "a.txt", flattening stores "a.txt"; otherwise the archive
    // holds "site" and "site/a.txt".
    if (flatten) {
      for (const auto& child : sorted_children(source)) tar.add(child, child.filename().string());
    } else {
      tar.add(source, name);
    }
    tar.close();
  }
  removing_on_failure(target, [&] { cli::run_command({"zstd", "-9", "-T0", "-f", "-o", target, tar_path}); });
}

std::vector<std::string> produce_generated_artifact(const GeneratedArtifact& artifact,
                                                    const std::string& artifacts_dir, cli::AbstractLogger& logger) {
  // Both checks come before the run, so a wrong path or a missing execute permission gives a clear
  // message instead of a failed process start.
  if (!fs::is_regular_file(artifact.script) || ::access(artifact.script.c_str(), X_OK) != 0)
    throw ZelvornException("Artifact script is not executable: " + artifact.script);
  if (!fs::is_directory(artifact.work_dir))
    throw ZelvornException("Artifact work_dir " + artifact.work_dir + " is not a directory");
  logger.info("Running artifact script: " + artifact.script);
  run_streaming({artifact.script}, artifact.work_dir);

  std::vector<std::string> produced;
  fs::create_directories(artifacts_dir);
  // Names are returned in pattern order and, within a pattern, sorted. One file matched by two
  // patterns is copied twice and listed twice, which build_element() then rejects as a duplicate.
  for (const auto& pattern : artifact.patterns) {
    auto matches = match_pattern(artifact.work_dir, pattern);
    // Each pattern must match something, even when others did, so a script that silently skipped
    // an output fails the build.
    if (matches.empty())
      throw ZelvornException("No files matched artifact pattern '" + pattern + "' in " + artifact.work_dir);
    for (const auto& match : matches) {
      std::string name = own_name(match, "artifact name");
      // A directory cannot be listed as a single artifact file, so "site" becomes "site.tar.zst".
      if (fs::is_directory(match)) {
        archive_directory(match, (fs::path(artifacts_dir) / (name + ".tar.zst")).string(), artifact.flatten);
        produced.push_back(name + ".tar.zst");
      } else {
        fs::copy_file(match, fs::path(artifacts_dir) / name, fs::copy_options::overwrite_existing);
        produced.push_back(name);
      }
    }
  }
  return produced;
}

// Keys are made usable as template identifiers: "Web-App.raw.zst" is reachable as
// "web_app_raw_zst" and, without its extension, as "web_app". When two files lead to the same key,
// the later assignment wins.
json image_reference_map(const std::vector<Image>& images, const std::string& name, const std::string& version) {
  std::vector<std::string> files;
  for (const auto& image : images)
    for (const auto& file : image.names()) files.push_back(file);
  auto urn = [&](const std::string& file) {
    return "urn:images:" + ElementInventory::compute_index_entry("images", name, version, file);
  };
  json map = json::object();
  for (const auto& file : files) {
    std::string key = file;
    std::replace(key.begin(), key.end(), '-', '_');
    std::replace(key.begin(), key.end(), '.', '_');
    map[ascii_lower(key)] = urn(file);
  }
  std::optional<std::string> plain;
  // Picks the file that the short key points to: the only one, or the first ending in ".zst" among
  // several. With several files and no ".zst", or with no files, there is no short key.
  if (files.size() == 1) {
    plain = files.front();
  } else {
    for (const auto& file : files)
      if (ends_with(file, ".zst")) {
        plain = file;
        break;
      }
  }
  if (plain) {
    std::string key = *plain;
    // Longer suffixes are tried first and only one is removed. With ".zst" ahead of ".raw.zst",
    // "web.raw.zst" would shorten to "web.raw" instead of "web".
    for (const char* suffix : {".raw.zst", ".raw.gz", ".raw", ".qcow2", ".gz", ".zst"})
      if (ends_with(key, suffix)) {
        key.resize(key.size() - std::string(suffix).size());
        break;
      }
    std::replace(key.begin(), key.end(), '-', '_');
    map[ascii_lower(key)] = urn(*plain);
  }
  return map;
}

// ---- the pipeline -------------------------------------------------------------

SimpleBuilder::SimpleBuilder(std::string config_dir, Dependencies deps, std::vector<Element> elements,
                             std::shared_ptr<AbstractImageBuilder> image_builder, std::string output_dir,
                             std::string version, std::shared_ptr<cli::AbstractLogger> logger)
    : config_dir_(std::move(config_dir)),
      deps_(std::move(deps)),
      elements_(std::move(elements)),
      image_builder_(std::move(image_builder)),
      output_dir_(std::move(output_dir)),
      version_(std::move(version)),
      logger_(std::move(logger)) {
  // log() dereferences this pointer without a test, so a null logger is replaced before anything
  // can use it.
  if (!logger_) logger_ = std::make_shared<cli::DummyLogger>();
  fs::create_directories(output_dir_);
  repo_dir_ = output_dir_;
}

SimpleBuilder SimpleBuilder::from_config(const std::string& config_dir, const json& section,
                                         std::shared_ptr<AbstractImageBuilder> image_builder,
                                         const std::string& output_dir, const std::string& version,
                                         std::shared_ptr<cli::AbstractLogger> logger) {
  // Has to run before the find_dependency() calls below, which look for a kind that accepts the
  // entry.
  register_builtin_dependencies();
  // list_of() returns references, so the fallback list needs a lifetime longer than the call;
  // hence static.
  static const json empty = json::array();
  auto list_of = [&](const char* key) -> const json& {
    // A missing or null key counts as an empty list, while another non-list value is an error. A
    // section that is not an object thus gives no elements and ends in the "No elements found"
    // error.
    if (!section.is_object()) return empty;
    auto it = section.find(key);
    if (it == section.end() || it->is_null()) return empty;
    if (!it->is_array()) throw ConfigError(std::string("Invalid build section: '") + key + "' must be a list");
    return *it;
  };
  Dependencies deps;
  for (const auto& entry : list_of(DEPS_KEY)) {
    auto dependency = find_dependency(entry, config_dir);
    if (!dependency) throw ConfigError("Unable to handle dependency: " + cli::py_repr(entry) + ". Unknown type.");
    deps.push_back(std::move(dependency));
  }
  std::vector<Element> elements;
  for (const auto& entry : list_of(ELEMENTS_KEY)) elements.push_back(Element::from_config(entry, config_dir));
  if (elements.empty()) throw ConfigError("No elements found in configuration");
  return SimpleBuilder(config_dir, std::move(deps), std::move(elements), std::move(image_builder), output_dir,
                       version, std::move(logger));
}

// A non-empty "name" variable wins over the manifest; a non-string value such as 12 is turned into
// text. Otherwise the manifest's own name is read, with "" when it has none. The element must have
// a manifest, because the path is dereferenced; both callers check that first.
std::string SimpleBuilder::element_name(const Element& element, const json& manifest_vars) const {
  if (manifest_vars.is_object()) {
    auto it = manifest_vars.find("name");
    if (it != manifest_vars.end() && !it->is_null()) {
      std::string given = it->is_string() ? it->get<std::string>() : cli::py_str(*it);
      if (!given.empty()) return given;
    }
  }
  // The manifest is read as plain YAML, unrendered: a template that is not
  // YAML before rendering needs the name given as a variable.
  try {
    // The project's own exceptions already explain themselves and pass unchanged. Others, such as
    // parser errors, are wrapped with the manifest path and a hint to give the name by hand.
    return element.name(config_dir_).value_or("");
  } catch (const ZelvornException&) {
    throw;
  } catch (const std::exception& e) {
    throw ConfigError("Unable to read the element name from " + join_config_path(config_dir_, *element.manifest) +
                      ": " + e.what() + " (give it with --manifest-var name=<name>)");
  }
}

// The elements that do not match are dropped from this object for good, so call it before build().
// A "name" in `manifest_vars` applies to all elements with a manifest, so then they all match or
// none does.
bool SimpleBuilder::select_element(const std::string& name, const json& manifest_vars) {
  std::vector<Element> kept;
  for (const auto& element : elements_)
    if (element.manifest && cli::trim(element_name(element, manifest_vars)) == name) kept.push_back(element);
  elements_ = std::move(kept);
  return !elements_.empty();
}

// Runs in configured order, and the first dependency that throws stops the rest.
void SimpleBuilder::fetch_dependency(const std::string& deps_dir) {
  log().important("Fetching dependencies");
  for (const auto& dep : deps_) {
    log().info("Fetching dependency: " + dep->str());
    dep->fetch(deps_dir);
  }
}

void SimpleBuilder::build(const std::optional<std::string>& developer_keys, const json& manifest_vars, bool validate) {
  log().important("Building elements");
  repo_dir_ = output_dir_;
  bool any_manifest = std::any_of(elements_.begin(), elements_.end(), [](const Element& e) { return e.manifest.has_value(); });
  // The repository is set up only if some element has a manifest. In a mixed section the
  // image-only elements also write below the repository's elements path; without manifests, images
  // go straight into the output directory.
  if (any_manifest) {
    repo::FSRepoDriver driver(output_dir_, "fs_repo", logger_);
    driver.init_repo();
    repo_dir_ = driver.elements_path();
  }
  for (const auto& element : elements_) {
    // Image-only elements return nullopt and so do not appear in the repository inventory.
    if (auto inventory = build_element(element, repo_dir_, developer_keys, manifest_vars, validate))
      inventories_.push_back(std::move(*inventory));
  }
  if (!inventories_.empty()) save_repository_inventory(repo_dir_, repository_inventory(inventories_));
}

// Returns the names written to `manifests_dir`. Templates are rendered and lose their last suffix,
// while other files are copied as they are. `variables` must hold "name" and "version" as strings,
// which build_element() sets.
std::vector<std::string> SimpleBuilder::render_manifest(const Element& element, const std::string& manifests_dir,
                                                        const json& variables) const {
  std::string source = join_config_path(config_dir_, *element.manifest);
  std::string file_name = own_name(*element.manifest, "manifest file name");
  fs::create_directories(manifests_dir);
  if (ends_with(file_name, ".jinja2") || ends_with(file_name, ".j2")) {
    // Only the last extension is dropped: "manifest.yaml.j2" is written as "manifest.yaml". The
    // shorter name is checked again because it is a new one; "...j2", for instance, would leave
    // "..".
    std::string output_name = fs::path(file_name).stem().string();
    check_file_name(output_name, "manifest file name");
    std::ifstream in(source, std::ios::binary);
    if (!in) throw FileNotFound("Manifest " + source + " not found");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Works on a copy, so "manifests" and "images" replace user variables of those names for this
    // rendering only.
    json context = variables;
    context["manifests"] = json::array({file_name});
    context["images"] = image_reference_map(element.images, variables.at("name").get<std::string>(),
                                            variables.at("version").get<std::string>());
    jinja::Environment env;
    std::string rendered;
    try {
      rendered = env.render(text, context, source);
    } catch (const ZelvornException&) {
      throw;
    } catch (const std::exception& e) {
      throw ZelvornException(std::string("Unable to render the manifest: ") + e.what());
    }
    std::ofstream out(fs::path(manifests_dir) / output_name, std::ios::binary | std::ios::trunc);
    out << rendered;
    // Closing flushes the buffer, so the check after it also catches write errors that appear only
    // then.
    out.close();
    if (!out) throw ZelvornException("Unable to write " + (fs::path(manifests_dir) / output_name).string());
    return {output_name};
  }
  if (!fs::is_regular_file(source)) throw FileNotFound("Manifest " + source + " not found");
  fs::copy_file(source, fs::path(manifests_dir) / file_name, fs::copy_options::overwrite_existing);
  return {file_name};
}

std::vector<std::string> SimpleBuilder::build_images(const Element& element, const std::string& target_dir,
                                                     const std::optional<std::string>& developer_keys) {
  std::vector<std::string> files;
  for (const auto& image : element.images) {
    if (!image.name) throw ConfigError("Image with profile " + image.profile + " has no name");
    check_file_name(*image.name, "image name");
    fs::create_directories(target_dir);
    // The cache is asked before any building. Without a cache the handle is null, and the image is
    // always built and never stored.
    auto cached = image_cache_ ? image_cache_->open(*image_builder_, image, deps_, developer_keys, target_dir, log())
                               : nullptr;
    if (cached && cached->placed()) {
      files.insert(files.end(), cached->files().begin(), cached->files().end());
      continue;
    }
    // Marks where this image's files begin in the shared list. If the first image gave two files,
    // this is 2 for the second image, and only entries from there on are stored for it.
    size_t first = files.size();
    {
      // The inner block deletes the working directory before conversion starts, so its disk space
      // is free again when the converted copies are written.
      TemporaryDirectory work("zelvorn-image-");
      image_builder_->run(work.path(), image, deps_, developer_keys, target_dir);
    }
    std::string raw = (fs::path(target_dir) / (*image.name + ".raw")).string();
    // The builder must leave "<name>.raw" in the target directory; conversion depends on it, so
    // its absence is reported here.
    if (!fs::is_regular_file(raw)) throw ZelvornException("The image builder left no image " + raw);
    for (const auto& format : image.formats) files.push_back(convert_image(target_dir, *image.name, format, log()));
    // The raw file is the source of the conversions, so it can go only after them, and it stays
    // when "raw" was itself requested.
    if (std::find(image.formats.begin(), image.formats.end(), "raw") == image.formats.end()) fs::remove(raw);
    if (cached) cached->store({files.begin() + static_cast<std::ptrdiff_t>(first), files.end()});
  }
  return files;
}

std::optional<ElementInventory> SimpleBuilder::build_element(const Element& element, const std::string& repo_dir,
                                                             const std::optional<std::string>& developer_keys,
                                                             const json& manifest_vars, bool validate) {
  log().info("Building element: " + element.str());
  if (!element.manifest) {
    build_images(element, repo_dir, developer_keys);
    return std::nullopt;
  }
  json variables = manifest_vars.is_object() ? manifest_vars : json::object();
  // Set after copying the given variables, so a "version" among them cannot differ from the
  // directory and inventory version.
  variables["version"] = version_;
  std::string name = cli::trim(element_name(element, manifest_vars));
  if (name.empty()) throw UsageError("Element name is not provided");
  // A leading brace means the name was read from an unrendered template, such as "{{ name }}", and
  // the real value is not known yet.
  if (name[0] == '{') throw UsageError("Specify manifest name using --manifest-var name=value");
  variables["name"] = name;
  // Name and version become directory names below, so both must be plain file names before any
  // path is built from them.
  check_file_name(name, "element name");
  check_file_name(version_, "element version");

  fs::path element_dir = fs::path(repo_dir) / name / version_;
  fs::create_directories(element_dir);

  CategoryPaths paths;
  // Manifests come first, so a template error ends the build before artifact scripts and image
  // builds spend their time.
  paths.manifests = render_manifest(element, (element_dir / "manifests").string(), variables);

  // Validation reads the rendered files back from disk, so it sees what is delivered rather than
  // the template. A "repository" variable is used in place of the default only when it is a
  // string.
  if (validate) {
    std::string repository = cli::default_element_repository_url();
    if (auto it = variables.find("repository"); it != variables.end() && it->is_string())
      repository = it->get<std::string>();
    for (const auto& file : paths.manifests) {
      json manifest = cli::load_yaml_file((element_dir / "manifests" / file).string());
      deploy::validate_manifest(manifest, repository);
    }
  }

  std::string artifacts_dir = (element_dir / "artifacts").string();
  for (const auto& any : element.artifacts) {
    std::vector<std::string> produced;
    if (const auto* generated = std::get_if<GeneratedArtifact>(&any)) {
      produced = produce_generated_artifact(*generated, artifacts_dir, log());
    } else {
      const auto& artifact = std::get<Artifact>(any);
      // Only the last path component is kept, so "files/a.bin" and "other/a.bin" would both land
      // on "a.bin"; the check after the copy catches that.
      std::string file_name = own_name(artifact.path, "artifact name");
      if (!fs::is_regular_file(artifact.abs_path)) throw FileNotFound("Artifact " + artifact.abs_path + " not found");
      fs::create_directories(artifacts_dir);
      fs::copy_file(artifact.abs_path, fs::path(artifacts_dir) / file_name, fs::copy_options::overwrite_existing);
      produced.push_back(file_name);
    }
    for (const auto& file : produced) {
      // Names are compared across all artifacts of the element. Without this, the inventory would
      // list one file twice while the later copy had replaced the earlier one.
      if (std::find(paths.artifacts.begin(), paths.artifacts.end(), file) != paths.artifacts.end())
        throw ZelvornException("Duplicate artifact name: " + file);
      paths.artifacts.push_back(file);
    }
  }

  for (const auto& config : element.configs) {
    std::string file_name = own_name(config.path, "config file name");
    if (!fs::is_regular_file(config.abs_path)) throw FileNotFound("Config " + config.abs_path + " not found");
    fs::create_directories(element_dir / "configs");
    fs::copy_file(config.abs_path, element_dir / "configs" / file_name, fs::copy_options::overwrite_existing);
    paths.configs.push_back(file_name);
  }

  // Image references in the manifest were computed from the configured names, so the images
  // themselves can be built last.
  paths.images = build_images(element, (element_dir / "images").string(), developer_keys);

  ElementInventory inventory(name, version_, paths);
  // Saved once all files are in place; an element that failed earlier does not get this step.
  inventory.save(element_dir.string());
  return inventory;
}

}  // namespace zelvorn::build
