#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/entities.hpp"
#include "api/http.hpp"

namespace zelvorn::api {
namespace {

struct UrlCase {
  std::string base, collection, expected;
};

TEST(FieldsUrl, NamesAreEncodedAndCommasKept) {
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/", {"name", "a b", "x,y", "é&=#"}),
            "/v1/iam/users/?fields=name&fields=a%20b&fields=x,y&fields=%C3%A9%26%3D%23");
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/?project_id=p", {"name"}), "/v1/iam/users/?project_id=p&fields=name");
}

TEST(CollectionUrl, JoinsBaseAndPathAsTexts) {
  std::vector<UrlCase> cases = {
      {"http://host:11010", "/v1/iam/users/", "http://host:11010/v1/iam/users/"},
      {"http://host:11010/", "v1/iam/users/", "http://host:11010/v1/iam/users/"},
      {"http://host:11010", "v1/iam/users/", "http://host:11010/v1/iam/users/"},
      // nothing is removed: both sides' slashes stay
      {"http://host:11010/", "/v1/iam/users/", "http://host:11010//v1/iam/users/"},
      // a path prefix of the endpoint stays in place
      {"http://10.20.0.2/api/core", "/v1/iam/users/", "http://10.20.0.2/api/core/v1/iam/users/"},
  };
  for (const auto& c : cases) EXPECT_EQ(collection_url(c.base, c.collection), c.expected) << c.base << " + " << c.collection;
}

TEST(ResourceUrl, ResolvesTheReferenceAgainstTheCollection) {
  const std::string uuid = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
  std::vector<UrlCase> cases = {
      {"http://host:11010/v1/iam/users/", uuid, "http://host:11010/v1/iam/users/" + uuid},
      // without a trailing "/" the last segment is replaced
      {"http://host:11010/v1/iam/users", uuid, "http://host:11010/v1/iam/" + uuid},
      // the query of the collection URL is dropped
      {"http://host:11010/v1/iam/users/?fields=name", uuid, "http://host:11010/v1/iam/users/" + uuid},
      {"http://host:11010", uuid, "http://host:11010/" + uuid},
      // a reference stays one segment: it cannot climb or add a query
      {"http://h/v1/iam/users/", "../../secret/passwords/x", "http://h/v1/iam/users/..%2F..%2Fsecret%2Fpasswords%2Fx"},
      {"http://h/v1/iam/users/", "..", "http://h/v1/iam/users/%2E%2E"},
      {"http://h/v1/iam/users/", "a?b#c", "http://h/v1/iam/users/a%3Fb%23c"},
      {"http://h/v1/iam/users/", "{6FA459EA-EE8A-3CA4-894E-DB77E160355E}",
       "http://h/v1/iam/users/%7B6FA459EA-EE8A-3CA4-894E-DB77E160355E%7D"},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_url(c.base, c.collection), c.expected) << c.base << " / " << c.collection;
}

TEST(ClientUrls, ResourceAndActionUrls) {
  CollectionBaseClient client("http://host:11010");
  EXPECT_EQ(client.resource_url("/v1/iam/users/", "u1"), "http://host:11010/v1/iam/users/u1");
  EXPECT_EQ(client.action_url("/v1/iam/users/", "reset_password", "u1", true),
            "http://host:11010/v1/iam/users/u1/actions/reset_password/invoke");
  EXPECT_EQ(client.action_url("/v1/iam/users/", "reset_password", "u1", false),
            "http://host:11010/v1/iam/users/u1/actions/reset_password");
  CollectionBaseClient prefixed("http://10.20.0.2/api/core/");
  EXPECT_EQ(prefixed.resource_url("v1/iam/users/", "u1"), "http://10.20.0.2/api/core/v1/iam/users/u1");
}

TEST(EncodeQuery, TypedValues) {
  json filters = {{"name", "a b"},   {"enabled", true}, {"off", false}, {"count", 5},
                  {"ratio", 1.5},    {"whole", 2.0},    {"none", nullptr},
                  {"ids", {"x", 7, nullptr, true}}};
  QueryParams expected = {{"name", "a b"},  {"enabled", "True"}, {"off", "False"}, {"count", "5"},
                     {"ratio", "1.5"}, {"whole", "2.0"},    {"ids", "x"},     {"ids", "7"},
                     {"ids", "True"}};
  EXPECT_EQ(encode_query(filters), expected);
  EXPECT_EQ(encode_params(expected),
            "name=a+b&enabled=True&off=False&count=5&ratio=1.5&whole=2.0&ids=x&ids=7&ids=True");
}

TEST(AppendQuery, KeepsAnExistingQuery) {
  EXPECT_EQ(append_query("http://h/v1/iam/users/?fields=name", {{"name", "x"}}),
            "http://h/v1/iam/users/?fields=name&name=x");
  EXPECT_EQ(append_query("http://h/v1/iam/users/", {{"q", "a&b=c"}}), "http://h/v1/iam/users/?q=a%26b%3Dc");
  EXPECT_EQ(append_query("http://h/x", {}), "http://h/x");
}

TEST(AddFieldsToUrl, AppendsFieldSelection) {
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/", {"name", "status"}), "/v1/iam/users/?fields=name&fields=status");
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/?x=1", {"name"}), "/v1/iam/users/?x=1&fields=name");
  EXPECT_EQ(add_fields_to_url("/v1/iam/users/", {}), "/v1/iam/users/");
}

TEST(MaskUrl, HidesSecretsInLogLines) {
  EXPECT_EQ(mask_url("http://u:pw@h/x?name=a&password=p&refresh_token=r&otp=1"),
            "http://u:***@h/x?name=a&password=***&refresh_token=***&otp=***");
  EXPECT_EQ(mask_url("http://h/v1/iam/users/?fields=name"), "http://h/v1/iam/users/?fields=name");
}

TEST(MaskSecrets, MasksPasswordAndSecretFieldsAtAnyDepth) {
  json body = {{"name", "bob"}, {"password", "pw"}, {"Client_Secret", "s"},
               {"nested", {{"db_password", "x"}, {"port", 5}}}};
  json masked = mask_secrets(body);
  EXPECT_EQ(masked["name"], "bob");
  EXPECT_EQ(masked["password"], "*");
  EXPECT_EQ(masked["Client_Secret"], "*");
  EXPECT_EQ(masked["nested"]["db_password"], "*");
  EXPECT_EQ(masked["nested"]["port"], 5);
}

}  // namespace
}  // namespace zelvorn::api
