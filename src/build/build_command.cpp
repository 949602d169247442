/*
 * Defines the build command and runs it from option checks to finished artifacts. Checks that can
 * refuse the options come first, then the configuration is read and checked, one builder is made
 * for each build section, and the builders fetch their dependencies and build in turn. The output
 * directory is the delicate part: it may be deleted under --force, so its path is checked before
 * anything else touches it, and with --element it is removed only once the element is known to
 * exist. The builders share one packer builder, one logger and one image cache.
 */
#include "build/build_command.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "build/config.hpp"
#include "build/element.hpp"
#include "build/image_cache.hpp"
#include "build/packer.hpp"
#include "build/pipeline.hpp"
#include "build/text.hpp"
#include "element/version.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/utils.hpp"
#include "element/schema.hpp"

namespace fs = std::filesystem;

namespace zelvorn::build {

namespace {

constexpr const char* kHelp =
    "Build a Zelvorn element. The command build all images, manifests and other artifacts required for the "
    "element. The manifest in the project may be a raw YAML file or a template using Jinja2 templates. For "
    "Jinja2 templates, the following variables are available by default: \n\n- {{ version }}: version of the "
    "element \n\n- {{ name }}: name of the element \n\n- {{ manifests }}: list of manifests \n\n\n\nAdditional "
    "variables can be passed using the --manifest-var options.";

// Step 3/11: an existing output directory stops the build without --force
// (returns false) and is removed with it.
bool prepare_output_dir(const std::string& output_dir, bool force) {
  // The caller has already seen that the directory exists. A false result is a normal end of the
  // command with a notice, not an error.
  if (!force) {
    cli::echo("The '" + output_dir + "' directory already exists. Use '--force' flag to remove current artifacts "
              "and new build.",
              cli::Color::Yellow);
    return false;
  }
  fs::remove_all(output_dir);
  return true;
}

// Whether `inner` is `outer` or lies below it (both canonical).
bool within(const fs::path& inner, const fs::path& outer) {
  // Paths are compared component by component, not as text: /a/b/c lies within /a/b, but /a/bc
  // does not, since "bc" and "b" differ as components. The four-iterator form stops at the shorter
  // path.
  auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return mismatch.first == outer.end();
}

// `--force` deletes the output directory with everything in it, so it must
// never be a directory that holds the project, the working directory, the
// home directory or the root. Checked before anything is changed.
void check_output_dir(const std::string& output_dir, const std::string& project_dir) {
  std::error_code ec;
  // The directory need not exist yet, so the weak form is used: it resolves links in the part that
  // exists and normalizes the rest. A link to a protected directory is thus compared by its
  // target.
  const fs::path output = fs::weakly_canonical(fs::absolute(output_dir), ec);
  if (ec) throw UsageError("Invalid value for '-o' / '--output-dir': " + output_dir + ": " + ec.message());
  std::vector<fs::path> protected_dirs{fs::current_path(), fs::path("/")};
  if (auto project = fs::weakly_canonical(fs::absolute(project_dir), ec); !ec) protected_dirs.push_back(project);
  if (const char* home = std::getenv("HOME"); home && *home)
    if (auto canonical = fs::weakly_canonical(home, ec); !ec) protected_dirs.push_back(canonical);
  // The test asks whether the protected directory lies inside the output, not the reverse. With
  // the project in /home/u/proj, an output of /home/u is refused, while /home/u/proj/output is
  // accepted.
  for (const auto& dir : protected_dirs) {
    if (within(dir, output))
      throw UsageError("Invalid value for '-o' / '--output-dir': '" + output_dir + "' is or contains " +
                       (dir == "/" ? std::string("the root directory")
                                   : "the project, working or home directory " + dir.string()) +
                       "; it would be deleted by '--force'.");
  }
}

// The keys of the `-i` files, each trimmed and ended by a line break.
std::string key_file_keys(const std::vector<std::string>& key_files) {
  // The result is empty only when no file was given, since an empty file throws. run_build relies
  // on this to tell whether it should look for other keys.
  std::string keys;
  for (const auto& file : key_files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw InvalidValue("Unable to read the public key file " + file);
    std::stringstream content;
    content << in.rdbuf();
    const std::string key = cli::trim(content.str());
    // An empty file given on purpose must not quietly fall back to other keys.
    if (key.empty())
      throw UsageError("Invalid value for '-i' / '--ssh-public-key': File '" + file + "' is empty.");
    // Trimming first and adding one line break keeps keys from separate files on separate lines,
    // even when a file lacks its final newline.
    keys += key + "\n";
  }
  return keys;
}

// The early returns are ordinary ends with a message; failures leave as exceptions. The numbered
// steps depend on their order, above all the two places where the output directory may be removed.
void run_build(cli::Params& p) {
  std::string project_dir = p.str("project_dir", ".");
  std::string output_dir = p.str("output_dir", "output");
  bool force = p.flag("force");
  bool validate = p.flag("validate");
  auto element = p.get("element");
  auto key_files = p.list("ssh_public_key");
  for (const auto& file : key_files)
    if (!fs::is_regular_file(file))
      throw UsageError("Invalid value for '-i' / '--ssh-public-key': File '" + file + "' does not exist.");

  check_output_dir(output_dir, project_dir);
  // The key files are read before the output directory can be removed, so an unreadable or empty
  // key file does not cost the user the old artifacts.
  const std::string given_keys = key_file_keys(key_files);

  // 1. Manifest variables.
  json manifest_vars = cli::convert_input_multiply(p.list("manifest_var"));
  auto image_cache = ImageCache::from_environment(p.flag("no_cache"));
  // 2-3. The output directory.
  bool output_existed = fs::exists(output_dir);
  // A full build clears the directory now. With --element this waits until a section has accepted
  // the name, so a mistyped element leaves the old output in place.
  if (!element && output_existed && !prepare_output_dir(output_dir, force)) return;
  // 4. Developer keys.
  std::optional<std::string> fallback_key_path;
  // The fallback key is optional: if the context cannot supply its path, the build goes on without
  // one.
  try {
    fallback_key_path = p.ctx().developer_key_path;
  } catch (const std::exception&) {
  }
  // Keys given with -i replace the other sources altogether; they are not merged with them.
  auto keys = given_keys.empty() ? cli::get_keys_by_path_or_env(std::nullopt, fallback_key_path)
                                 : std::optional<std::string>(given_keys);
  // 5. The build configuration.
  ZelvornConfig config;
  try {
    // The exception is raised again so that the message names the project directory that was
    // searched.
    config = get_zelvorn_config(project_dir, p.str("zelvorn_cfg_file", "zelvorn.yaml"));
  } catch (const FileNotFound&) {
    throw FileNotFound("Zelvorn configuration file not found in " + project_dir);
  }
  // 6. Schema check, after the checks whose own messages say more.
  check_build_config(config.data);
  deploy::validate_zelvorn_config(config.data);
  // 7. Build sections.
  std::vector<std::string> sections;
  // Any top-level key that begins with "build" counts, so "build" and "build_extra" are both
  // sections, taken in the order of the file.
  if (config.data.is_object())
    for (const auto& item : config.data.items())
      if (item.key().rfind("build", 0) == 0) sections.push_back(item.key());
  if (sections.empty()) {
    cli::echo("No builds found in the configuration", cli::Color::Yellow);
    return;
  }
  // 8. Version.
  std::string version = get_project_version(project_dir);
  // 9-10. Builders.
  auto logger = std::make_shared<cli::ClickLogger>();
  auto image_builder = std::make_shared<PackerBuilder>(logger);
  std::vector<SimpleBuilder> builders;
  for (const auto& section : sections) {
    // The builders are all made before the first one builds, so a section that cannot be read
    // stops the command before any image is started.
    auto builder = SimpleBuilder::from_config(config.dir(), config.data.at(section), image_builder, output_dir,
                                              version, logger);
    // A section that does not hold the wanted element is dropped; the check after the loop reports
    // the case where no section held it.
    if (element && !builder.select_element(*element, manifest_vars)) continue;
    builder.set_image_cache(image_cache);
    builders.push_back(std::move(builder));
  }
  if (element && builders.empty()) throw ZelvornException("Element '" + *element + "' not found in the configuration");
  // 11. The output directory of a single element.
  if (element && output_existed && !prepare_output_dir(output_dir, force)) return;
  // 12. Build, once packer is known to be recent enough for the images.
  for (const auto& builder : builders)
    if (std::any_of(builder.elements().begin(), builder.elements().end(),
                    [](const Element& e) { return !e.images.empty(); })) {
      // One check is enough because the builders share this packer builder. A build whose elements
      // have no images skips it and so does not need packer.
      image_builder->check_version();
      break;
    }
  auto deps_dir = p.get("deps_dir");
  for (auto& builder : builders) {
    fs::create_directories(builder.output_dir());
    // The scratch directory is declared inside the loop and before the fetch, so it outlives the
    // build of this section and is not shared with the next one. With --deps-dir the fetched files
    // go to the user's directory instead.
    TemporaryDirectory scratch("zelvorn-build-");
    builder.fetch_dependency(deps_dir ? *deps_dir : scratch.path());
    builder.build(keys, manifest_vars, validate);
  }
  // Eviction comes after the last build, so images this run still needs are not dropped midway.
  // The cache pointer may be empty.
  if (image_cache) image_cache->evict();
}

}  // namespace

// The handler reads the options by name with underscores, so --output-dir arrives as output_dir;
// renaming an option here needs the same change in run_build. The defaults for the output
// directory and the configuration file are stated in both places and must agree.
std::shared_ptr<cli::Command> make_build_command() {
  auto command = cli::make_command("build", kHelp, run_build);
  command->opt(cli::path_valued(cli::text_option("--zelvorn-cfg-file", "-c", "Name of the project configuration file", "zelvorn.yaml")))
      .opt(cli::path_valued(cli::text_option("--deps-dir", "", "Directory where dependencies will be fetched")))
      .opt([] {
        auto o = cli::option("--output-dir", "-o", "Directory where output artifacts will be stored", cli::Kind::Path);
        o.default_value = "output";
        return o;
      }())
      .opt([] {
        auto o = cli::option("--ssh-public-key", "-i",
                             "Path to a public SSH key file to inject into the VM. Can be specified multiple times. If "
                             "not provided, no key will be injected.",
                             cli::Kind::Multi);
        o.metavar = "FILE";
        o.path_value = true;
        return o;
      }())
      .opt([] {
        auto o = cli::flag_option("--force", "-f", "Rebuild if the output already exists");
        // Defaults are held as text, also for flags, and show_default makes the help print them.
        o.default_value = "false";
        o.show_default = true;
        return o;
      }())
      .opt(cli::text_option("--element", "-e", "Name of the element to build. Builds all elements when omitted"))
      .opt(cli::option("--manifest-var", "",
                       "Additional variables to pass to the manifest template. The format is 'key=value'. For "
                       "example: --manifest-var key1=value1 --manifest-var key2=value2",
                       cli::Kind::Multi))
      .opt(cli::flag_option("--no-cache", "", "Build every image even when the image cache holds it, and refresh "
                            "its cached copy"))
      .opt([] {
        auto o = cli::option("--validate", "", "Validate the manifest after building", cli::Kind::Switch);
        o.default_value = "true";
        o.show_default = true;
        return o;
      }());
  cli::Argument project_dir;
  project_dir.name = "PROJECT_DIR";
  // When the argument is left out, run_build falls back to the current directory.
  project_dir.required = false;
  project_dir.kind = cli::Kind::Path;
  command->arg(project_dir);
  return command;
}

}  // namespace zelvorn::build
