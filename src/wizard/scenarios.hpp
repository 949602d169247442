// The question tree of `init`: project type, manifest requirements, CI/CD.
#pragma once

#include <optional>
#include <string>

#include "wizard/scenario.hpp"

namespace zelvorn::wizard {

// Documentation site of the platform ("https://…/", ending in "/").
std::string docs_url();
// The placeholder author e-mail address offered by default.
inline constexpr const char* DEFAULT_AUTHOR_EMAIL = "developer@example.com";

// Why `name` cannot name a project (it becomes a file name and a name in
// every generated file): empty, a "/", "..", or a control character.
// Nothing when it can.
std::optional<std::string> project_name_problem(const std::string& name);

class GenericProject : public TemplateScenario {
 public:
  GenericProject();

 protected:
  GenericProject(std::string name, std::string description, std::string template_name, const std::string& heading,
                 const std::string& kind);
};

class PythonProject : public GenericProject {
 public:
  PythonProject();
};

class NodeProjectBase : public GenericProject {
 public:
  explicit NodeProjectBase(std::string version);
  std::string node_version;
};

class Node20Project : public NodeProjectBase {
 public:
  Node20Project() : NodeProjectBase("20") {}
};
class Node22Project : public NodeProjectBase {
 public:
  Node22Project() : NodeProjectBase("22") {}
};
class Node24Project : public NodeProjectBase {
 public:
  Node24Project() : NodeProjectBase("24") {}
};

class ManifestPGConstructorScenario : public TemplateScenario {
 public:
  ManifestPGConstructorScenario();
};

class ManifestConstructorScenario : public TemplateScenario {
 public:
  ManifestConstructorScenario();
  // Picks the manifest template set from the answers (the summary hook).
  void finalize_template();
};

class CICDScenario : public TemplateScenario {
 public:
  CICDScenario(std::string name = "cicd",
               std::string description = "CI/CD pipeline configuration scenario for generating project automation workflows",
               std::string template_name = EMPTY_TEMPLATE)
      : TemplateScenario(std::move(name), std::move(description), std::move(template_name)) {}
};

class GitLabScenario : public CICDScenario {
 public:
  GitLabScenario();
};
class GitHubScenario : public CICDScenario {
 public:
  GitHubScenario();
};
class GitHubAndGitLabScenario : public CICDScenario {
 public:
  GitHubAndGitLabScenario();
};
class NoCICDScenario : public CICDScenario {
 public:
  NoCICDScenario();
};

class PlatformizerScenario : public TemplateScenario {
 public:
  PlatformizerScenario();
  // The root's summary text, naming the files about to be written.
  std::optional<std::string> summary_markdown();
};

class ProjectTypeSelector : public TemplateScenario {
 public:
  ProjectTypeSelector();
};

}  // namespace zelvorn::wizard
