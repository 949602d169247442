/*
 * Builds the description afresh on each call, using ordered_json so that keys keep the order
 * written here.
 */
#include "sandbox/openapi.hpp"

namespace zelvorn::sandbox {

nlohmann::ordered_json openapi_document() {
  using json = nlohmann::ordered_json;
  // Each listed path gets a single GET operation with a bare 200 response; the summary is the one
  // part that differs.
  auto list = [](const std::string& summary) {
    return json{{"get", {{"summary", summary}, {"responses", {{"200", {{"description", "OK"}}}}}}}};
  };
  return json{{"openapi", "3.0.3"},
              {"info", {{"title", "Zelvorn sandbox API"}, {"version", "1.0.0"}}},
              {"servers", json::array({json{{"url", "/"}}})},
              {"paths",
               {{"/v1/iam/users/", list("List users")},
                {"/v1/em/elements/", list("List elements")},
                {"/v1/secret/ssh_keys/", list("List SSH keys")}}},
              {"tags", json::array({json{{"name", "iam"}}, json{{"name", "em"}}})}};
}

}  // namespace zelvorn::sandbox
