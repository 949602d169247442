// The one failure type of the template engine: syntax errors, undefined
// values that are misused, unknown filters, bad arguments, depth limits.
#pragma once

#include <stdexcept>
#include <string>

namespace zelvorn::jinja {

class TemplateError : public std::runtime_error {
 public:
  explicit TemplateError(std::string message, std::string name = {}, int line = 0);

  const char* what() const noexcept override { return full_.c_str(); }
  // Fills in the template name and line when they are not known yet.
  void locate(const std::string& template_name, int template_line);
  bool located() const { return line > 0; }

  std::string message;  // without the location
  std::string name;     // template name
  int line = 0;         // 1-based line, 0 when unknown

 private:
  void rebuild();
  std::string full_;
};

}  // namespace zelvorn::jinja
