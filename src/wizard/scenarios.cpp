/*
 * Builds the wizard's question trees: project types, the manifest, CI/CD, and two roots that tie
 * them together. The work happens in constructors, which append actions in the order they are to
 * be walked and set defaults, choices and checks. A nested scenario is attached either as a
 * choice, entered when the user picks it, or as a preset result, which is part of the tree from
 * the start. Hooks cover what depends on the answers: they rebuild a welcome text, pick the
 * manifest template, or write the closing summary, so the answers must be in place before a
 * summary hook runs.
 */
#include "wizard/scenarios.hpp"

#include <filesystem>

#include "cli/endpoints.hpp"

namespace zelvorn::wizard {

std::string docs_url() {
  if (const char* env = std::getenv("ZELVORN_DOCS_URL"); env && *env) {
    std::string url = env;
    return url.back() == '/' ? url : url + "/";
  }
  return "https://docs.zelvorn.io/";
}

namespace {

std::string docs_link() {
  std::string url = docs_url() + "zelvorn_core";
  return "[" + url + "](" + url + ")";
}

std::string page(const std::string& path) { return docs_url() + path; }

std::string footer() {
  return "\n\n\n\nAfter generation, you can use the `vintrel` command to \n[build](" +
         page("zelvorn_core/app-developer-guide/build/") + ") \nand [deploy](" +
         page("zelvorn_core/app-developer-guide/deploy/") +
         ") \nthe element.\n\n\nFor more information about Vintrel Core, please visit \n" + docs_link() + "\n";
}

// Shared by the GenericProject constructor and the Node welcome hook, so both produce the same
// wording. The links are resolved when this is called, so a text stored at construction keeps the
// documentation address of that moment.
std::string project_welcome(const std::string& heading, const std::string& kind) {
  return "## " + heading + "\n\nThis scenario generates Vintrel and CI/CD configurations for " + kind +
         ". After generation, you will get three groups of files:\n- Manifest\n- Common Vintrel configuration files "
         "like `vintrel.yaml` and manifests\n- CI/CD configuration\n\nAll files related to the Vintrel "
         "configuration will be placed in the `vintrel` directory. CI/CD configuration will be placed in the root "
         "of the project. " +
         footer();
}

std::string root_welcome() {
  return "## Choose a platformizer for your project!\n\nTo proceed, please select a project type you are working "
         "on.\n\nFor more information about Vintrel Core, please visit " +
         docs_link();
}

// Used as a `default_function`, so the directory is read when the question is asked and not when
// the scenario is built. With the error code, a failed lookup does not throw but yields an empty
// path, hence empty text; the root directory also has an empty file name. project_name_problem
// refuses such a name.
Answer current_directory_name() {
  std::error_code ec;
  return Answer(json(std::filesystem::current_path(ec).filename().string()));
}

std::vector<Answer> booleans() { return {Answer(json(false)), Answer(json(true))}; }

}  // namespace

// ---- project types -----------------------------------------------------------------

std::optional<std::string> project_name_problem(const std::string& name) {
  // The name becomes part of a file path in the summary (`manifests/<name>.yaml.j2`), so
  // separators and parent references are refused. The ".." test matches anywhere: "a..b" is
  // refused, "a.b" passes. The first problem found is the one reported.
  if (name.empty()) return "the project name must not be empty";
  if (name.find('/') != std::string::npos) return "the project name must not contain \"/\"";
  if (name.find("..") != std::string::npos) return "the project name must not contain \"..\"";
  // Bytes are compared unsigned: as signed values, UTF-8 bytes from 0x80 up would be negative,
  // fall below 0x20 and make every non-ASCII name fail.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "the project name must not contain control characters";
  }
  return std::nullopt;
}

GenericProject::GenericProject()
    : GenericProject("generic_project", "Generic language-agnostic project without a specific runtime or framework",
                     "platformizers.languages.common", "Generic project", "a generic project") {}

// Derived project types delegate here, so these four questions come first and their own follow.
// PlatformizerScenario looks up the key "project_name" for its summary, so that key must stay the
// same.
GenericProject::GenericProject(std::string name, std::string description, std::string template_name,
                               const std::string& heading, const std::string& kind)
    : TemplateScenario(std::move(name), std::move(description), std::move(template_name)) {
  welcome = project_welcome(heading, kind);
  auto project_name = add("project_name", "Project name");
  project_name->default_function = current_directory_name;
  project_name->required = true;
  project_name->validate = project_name_problem;
  add("author_name", "Author name")->default_value = Answer("Vintrel developer");
  add("author_email", "Author email")->default_value = Answer(DEFAULT_AUTHOR_EMAIL);
  // Without a default, an unanswered URL stays null, and its text form is "None" rather than
  // empty.
  add("project_url", "Project URL");
}

PythonProject::PythonProject()
    : GenericProject("python", "Python backend project template with Vintrel configuration and CI/CD scaffolding",
                     "platformizers.languages.python", "Python project", "a Python backend project") {
  add("project_systemd_services", "Project systemd services (comma-separated)")->description =
      "List of systemd services that should be managed by the project. Each service should be a valid systemd "
      "service name. For example: `service1,service2,service3`";
  add("project_python_package_manager", "Python package manager")->choices =
      std::vector<Answer>{Answer("uv"), Answer("pip")};
}

// The base is initialised before the member, so `version` is still intact for the strings above
// and may be moved last. A version of "20" gives the name "node20" and the template
// "platformizers.languages.node20".
NodeProjectBase::NodeProjectBase(std::string version)
    : GenericProject("node" + version,
                     "Node.js " + version +
                         " backend project template with Vintrel configuration and CI/CD scaffolding",
                     "platformizers.languages.node" + version, "Node.js " + version + " project",
                     "a Node.js " + version + " project"),
      node_version(std::move(version)) {
  // Works on the scenario passed in instead of capturing `this`, so a copied object would not
  // reach back to the original. The cast requires that the hook is called with the scenario that
  // owns it. It replaces the stored welcome with one built from the current `node_version`.
  welcome_hook = [](Scenario& s) -> std::optional<std::string> {
    auto& self = static_cast<NodeProjectBase&>(s);
    return project_welcome("Node.js " + self.node_version + " project", "a Node.js " + self.node_version + " project");
  };
  // The literals decay to `const char*`, so the three tuples have one common type despite
  // different lengths, which the braced list needs.
  for (auto [key, prompt, what] : {std::tuple{"project_node_install_redis", "Install Redis", "Redis"},
                                   std::tuple{"project_node_install_nginx", "Install Nginx", "Nginx"},
                                   std::tuple{"project_node_install_pm2", "Install PM2", "PM2"}}) {
    auto a = add(key, prompt);
    a->default_value = Answer(json(false));
    a->choices = booleans();
    a->description = std::string("Install ") + what + " as a dependency for the project. This will install " + what +
                     " and configure it to be managed by the project. ";
  }
  add("project_node_packages", "Project packages (comma-separated)")->description =
      "List of packages that should be managed by the project. Each package should be a valid package name. For "
      "example: `package1,package2,package3`";
  auto user = add("project_node_user", "Project user");
  user->default_value = Answer("ubuntu");
  user->description = "User that will be used to run the project services.";
}

// ---- manifest ---------------------------------------------------------------------------

ManifestPGConstructorScenario::ManifestPGConstructorScenario()
    : TemplateScenario("manifest_constructor", "Manifest constructor to prepare a manifest for the project",
                       EMPTY_TEMPLATE) {
  // A "no", which is the default, throws CanceledScenarioError from handle_result and ends this
  // scenario, leaving the questions below unanswered. The stored answer is what finalize_template
  // reads afterwards.
  auto enable = add<ConfirmationAction>("enable_pgsql", "The project uses PostgreSQL");
  enable->default_value = Answer(json(false));
  enable->choices = booleans();
  auto mode = add("pgsql_usage_mode", "Use the communal PG cluster or create your own");
  // The default is the bare word while the choices carry an explanation; finalize_template
  // compares the start of the text, so either form selects the communal cluster.
  mode->default_value = Answer("communal");
  mode->choices = std::vector<Answer>{Answer("communal - The communal PG cluster, other projects can use it"),
                                      Answer("own_cluster - Create your own PG cluster")};
  for (auto [key, prompt] : {std::pair{"pgsql_database_name", "PostgreSQL database name"},
                             std::pair{"pgsql_username", "PostgreSQL username"}}) {
    auto a = add(key, prompt);
    a->default_function = current_directory_name;
    a->required = true;
  }
}

ManifestConstructorScenario::ManifestConstructorScenario()
    : TemplateScenario("manifest_constructor", "Manifest constructor to prepare a manifest for the project", "") {
  // An empty template stands for the scenario's name until the answers pick one.
  welcome =
      "## Choose infrastructure requirements\n\nThis group of questions will help you to choose the right "
      "infrastructure requirements for your project and prepare a manifest based on them.\n\nFor more information "
      "about Vintrel Core, please visit " +
      docs_link();
  auto description = add("manifest_description", "Manifest description");
  // Empty text, not null: the text form is then "" instead of "None".
  description->default_value = Answer("");
  description->description = "**Manifest** is a YAML file that specifies the project's dependencies, infrastructure "
                             "configuration, and other settings. Follow the [developer guide](" +
                             page("zelvorn_core/app-developer-guide/") + ") for more details.";
  auto repository = add("repository", "Repository");
  repository->default_value = Answer(json(cli::default_element_repository_url()));
  repository->description =
      "Choose the repository where the elements will be stored. It can be a local or remote repository. The public "
      "repository is used by default.";
  // Set as a result, not offered as a choice, so flatten() reaches the nested scenario without any
  // answer selecting it.
  add("manifest_constructor_pg", "Manifest PostgreSQL constructor")->result =
      Answer(ScenarioPtr(std::make_shared<ManifestPGConstructorScenario>()));
  // Used for its side effect: it runs after the last question, once the nested PostgreSQL answers
  // exist, and returns nothing so that no summary is shown.
  summary_hook = [](Scenario& s) -> std::optional<std::string> {
    static_cast<ManifestConstructorScenario&>(s).finalize_template();
    return std::nullopt;
  };
}

void ManifestConstructorScenario::finalize_template() {
  // A missing holder, a missing question or a "no" leaves "stateless". With PostgreSQL enabled,
  // "communal - The communal PG cluster..." gives "platformizers.manifests.pgsql_communal", and
  // "own_cluster - ..." gives "platformizers.manifests.pgsql".
  std::string choice = "stateless";
  Action* pg_holder = find("manifest_constructor_pg");
  Scenario* pg = pg_holder && pg_holder->result.is_scenario() ? pg_holder->result.scenario.get() : nullptr;
  Action* enable = pg ? pg->find("enable_pgsql") : nullptr;
  if (enable && enable->result.truthy()) {
    Action* mode = pg->find("pgsql_usage_mode");
    std::string text = mode && !mode->result.is_null() ? mode->result.text() : "";
    // `rfind` with position 0 tests the prefix alone. An unanswered mode became empty text above,
    // does not match, and ends as "pgsql".
    choice = text.rfind("communal", 0) == 0 ? "pgsql_communal" : "pgsql";
  }
  template_name = "platformizers.manifests." + choice;
}

// ---- CI/CD -----------------------------------------------------------------------------

GitLabScenario::GitLabScenario()
    : CICDScenario("gitlab", "Generate GitLab CI/CD configuration (pipeline, image, and runner tag settings)",
                   "cicd.gitlab") {
  auto installations = add("gitlab_zelvorn_installations", "List of installations(comma-separated)");
  installations->description =
      "List of Zelvorn installations (stands) that should be deployed. Each installation should be a valid Zelvorn "
      "installation name. For example: `stage,preprod,prod`";
  // Required but without a default, so the user has to supply the list; the runner tag below is
  // required too but offers one.
  installations->required = true;
  auto tag = add("gitlab_runner_tag", "GitLab runner tag");
  tag->default_value = Answer("vintrel");
  tag->required = true;
  add("gitlab_deploy_mode", "GitLab deploy mode")->choices = std::vector<Answer>{Answer("manual"), Answer("on_success")};
  auto repo = add("gitlab_templates_repo", "Name of templates repository");
  repo->default_value = Answer("ci-templates");
  repo->description = "Name of the GitLab templates repository. For example: `ci-templates`";
}

GitHubScenario::GitHubScenario()
    : CICDScenario("github", "Generate CI/CD configuration targeting GitHub workflows and conventions") {}
GitHubAndGitLabScenario::GitHubAndGitLabScenario()
    : CICDScenario("github+gitlab", "Generate CI/CD configuration for both GitHub and GitLab in a single project") {}
// Declining CI/CD is still a scenario, not a null answer, so it is truthy, has a name and appears
// in flatten().
NoCICDScenario::NoCICDScenario()
    : CICDScenario("none", "Do not generate CI/CD configuration files for this project") {}

// ---- roots ---------------------------------------------------------------------------------

PlatformizerScenario::PlatformizerScenario()
    : TemplateScenario("platformizer_scenario", "Platformizer scenario", "platformizers.empty") {
  welcome = root_welcome();
  // Order matters: the first entry becomes the default. Copying an Answer copies its shared
  // pointer, so the default and the first choice refer to the same scenario object, and answers
  // stored through one are seen through the other.
  std::vector<Answer> types{ScenarioPtr(std::make_shared<GenericProject>()),
                            ScenarioPtr(std::make_shared<PythonProject>()), ScenarioPtr(std::make_shared<Node20Project>()),
                            ScenarioPtr(std::make_shared<Node22Project>()), ScenarioPtr(std::make_shared<Node24Project>())};
  auto type = add("project_type", "Choose project type");
  type->default_value = types.front();
  type->choices = types;
  // Placed between the two choices, so the manifest questions come after the project type and
  // before CI/CD.
  add("manifest_constructor", "Manifest constructor")->result =
      Answer(ScenarioPtr(std::make_shared<ManifestConstructorScenario>()));
  std::vector<Answer> cicd{ScenarioPtr(std::make_shared<GitLabScenario>()), ScenarioPtr(std::make_shared<GitHubScenario>()),
                           ScenarioPtr(std::make_shared<GitHubAndGitLabScenario>()),
                           ScenarioPtr(std::make_shared<NoCICDScenario>())};
  auto ci = add("ci_cd", "CI/CD configuration");
  ci->default_value = cicd.front();
  ci->choices = cicd;
  summary_hook = [](Scenario& s) { return static_cast<PlatformizerScenario&>(s).summary_markdown(); };
}

std::optional<std::string> PlatformizerScenario::summary_markdown() {
  // "None" covers a project type that is not a scenario; text() gives the same word for an
  // unanswered name. With the name "shop" the manifest line reads
  // `vintrel/manifests/shop.yaml.j2`.
  std::string project = "None";
  if (Action* type = find("project_type"); type && type->result.is_scenario()) {
    if (Action* name = type->result.scenario->find("project_name")) project = name->result.text();
  }
  const std::string dir = "vintrel";
  return "## Summary\n\n- Vintrel configuration -> `" + dir + "/vintrel.yaml`\n- Manifest for " + project + " -> `" +
         dir + "/manifests/" + project + ".yaml.j2`\n- Image provisioning script -> `" + dir +
         "/images/install.sh`\n- Node bootstrap script -> `" + dir +
         "/images/bootstrap.sh`\n\nPlease check files and adjust them to your needs.\n\n#### Next steps\n\nTo [build](" +
         page("zelvorn_core/app-developer-guide/build/") +
         ") the element use command\n\n```bash\n vintrel build .\n```\n\n#### Docs\n\nFor more information about "
         "Vintrel Core, please visit " +
         docs_link();
}

// A smaller root than PlatformizerScenario: it asks for the project type alone, with two types on
// offer and no manifest, CI/CD or summary hook.
ProjectTypeSelector::ProjectTypeSelector()
    : TemplateScenario("project_type_selector", "Project type selector to chose a project type") {
  welcome = root_welcome();
  std::vector<Answer> types{ScenarioPtr(std::make_shared<GenericProject>()),
                            ScenarioPtr(std::make_shared<PythonProject>())};
  auto type = add("project_type", "Choose project type");
  type->default_value = types.front();
  type->choices = types;
}

}  // namespace zelvorn::wizard
