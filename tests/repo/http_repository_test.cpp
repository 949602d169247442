// The HTTP element repository reader: URL joining and listing parsing, then
// a repository written by the file-system driver and served by a real nginx
// and by Python's http.server, then hostile, slow and dead servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "cli/errors.hpp"
#include "support/repo_servers.hpp"
#include "jsonschema/load.hpp"
#include "element/http_repository.hpp"

namespace zelvorn::repo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace repotest;

// Holds a "+", which listings write as %2B, and is a development version, so it tests both the
// decoding of links and the filter for stable versions.
const std::string kDev = "1.11.0-dev+20250301093000.a1b2c3d4";

// The message of the ManifestNotFound that `f` throws ("" when it throws none).
std::string not_found_message(const std::function<void()>& f) {
  // Other exceptions pass through and fail the test, so a leaked transport or parse error is not
  // mistaken for the expected message.
  try {
    f();
  } catch (const ManifestNotFound& e) {
    return e.what();
  }
  return "";
}

// ---- URLs, links, text ---------------------------------------------------------------

struct JoinCase {
  std::string base;
  std::vector<std::string> parts;
  std::string expected;
};

TEST(JoinUrl, ResolvesEachPartBelowTheCurrentUrl) {
  const std::vector<JoinCase> cases = {
      {"http://h/zelvorn-elements", {"app"}, "http://h/zelvorn-elements/app"},
      {"http://h/zelvorn-elements/", {"app"}, "http://h/zelvorn-elements/app"},
      {"http://h/zelvorn-elements//", {"app"}, "http://h/zelvorn-elements/app"},
      {"http://h", {"app"}, "http://h/app"},
      {"http://h/r/app", {"1.0.0", "inventory.json"}, "http://h/r/app/1.0.0/inventory.json"},
      {"http://h/r/app", {"1.0.0", "manifests/", "app.yaml"}, "http://h/r/app/1.0.0/manifests/app.yaml"},
      {"http://h/r/app", {kDev}, "http://h/r/app/" + kDev},
      // Path text only: no query, fragment, scheme or escape sneaks in.
      {"http://h/r", {"a b?c#d%2e"}, "http://h/r/a%20b%3Fc%23d%252e"},
      {"http://h/r/app", {"http://other/x"}, "http://h/r/app/http%3A//other/x"},
      {"http://h/r/app", {"caf\xc3\xa9"}, "http://h/r/app/caf%C3%A9"},
      // Dot segments and network paths do resolve; the reader refuses them.
      {"http://h/r/app", {"../../x"}, "http://h/x"},
      {"http://h/r/app", {"//other/x"}, "http://other/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_url(c.base, c.parts), c.expected) << c.base;
}

TEST(JoinUrl, WithinTheBase) {
  // The base itself is within, and a slash at the end of either URL makes no difference.
  EXPECT_TRUE(url_within("http://h/r", "http://h/r"));
  EXPECT_TRUE(url_within("http://h/r/", "http://h/r"));
  EXPECT_TRUE(url_within("http://h/r/app/1.0.0/inventory.json", "http://h/r/"));
  EXPECT_FALSE(url_within("http://h/r-other/x", "http://h/r"));
  EXPECT_FALSE(url_within("http://h/x", "http://h/r"));
  EXPECT_FALSE(url_within("http://other/r/x", "http://h/r"));
}

struct LinksCase {
  std::string html;
  std::vector<std::string> links;
};

TEST(ListingLinks, ReadsQuotedHrefValuesInOrder) {
  // The reader is a plain scan, not an HTML parser. Either kind of quote ends a value, whichever
  // opened it; data-href matches because only the text "href=" is looked for; values that are
  // empty, unquoted, set off by spaces around "=" or never closed give no link.
  const std::vector<LinksCase> cases = {
      {R"(<a href="../">../</a><a href="1.0.0/">1.0.0/</a>)", {"../", "1.0.0/"}},
      {R"(<A HREF='1.0.0/'>x</A> <a hReF="latest/">)", {"1.0.0/", "latest/"}},
      {R"(<a href="">empty</a><a href="x">)", {"x"}},
      {R"(<a href=plain>no quotes</a><a href = "spaced">)", {}},
      {R"(<a href="mixed'>)", {"mixed"}},
      {R"(<link rel=x href="style.css"><a data-href="d">)", {"style.css", "d"}},
      {R"(<a href="a/">a</a><a href="never closed)", {"a/"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_links(c.html), c.links) << c.html;
}

TEST(ListingLinks, HugePagesStayLinear) {
  // Many "href=" openings that never close, then many that do.
  std::string unclosed = "href=\"";
  for (int i = 0; i < 300000; ++i) unclosed += "href=a ";
  // Only the first opening has a quote and nothing closes it, so there is no value at all.
  EXPECT_TRUE(listing_links(unclosed).empty());
  std::string paired;
  for (int i = 0; i < 300000; ++i) paired += "href='a ";
  // The text runs href='a href='a and so on: a value starts at one quote, is "a href=", and ends
  // at the quote of the next opening. Each link thus uses up two openings, and 300000 make 150000.
  EXPECT_EQ(listing_links(paired).size(), 150000u);  // each value ends at the next quote
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "<a href=\"" + std::to_string(i) + "/\">x</a>\n";
  auto links = listing_links(many);
  // ASSERT, because back() on an empty vector would be undefined.
  ASSERT_EQ(links.size(), 200000u);
  EXPECT_EQ(links.back(), "199999/");
}

TEST(DropInvalidUtf8, KeepsWellFormedSequencesOnly) {
  EXPECT_EQ(drop_invalid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  // The literals are split because a hex escape takes in all hex digits that follow: "\xffb" would
  // be a single escape. \xc3 announces a second byte, but "c" is no continuation, so only the \xc3
  // is dropped.
  EXPECT_EQ(drop_invalid_utf8("a\xff" "b\xc3" "c"), "abc");
  EXPECT_EQ(drop_invalid_utf8("\xe2\x82"), "");               // truncated at the end
  EXPECT_EQ(drop_invalid_utf8("\xc0\xaf" "x"), "x");           // overlong form
  EXPECT_EQ(drop_invalid_utf8("\xed\xa0\x80" "y"), "y");       // surrogate
  // The length is given because a plain literal would end at the NUL, which is valid UTF-8 and
  // must be kept.
  EXPECT_EQ(drop_invalid_utf8(std::string("n\0ul", 4)), std::string("n\0ul", 4));
}

TEST(GetVersions, FromAGivenListing) {
  // A listing passed in takes the place of the request, so nothing needs to answer at this
  // address.
  Repository repo("http://127.0.0.1:1/zelvorn-elements");
  const std::string listing =
      R"(<a href="../">../</a><a href="1.0.0/">1.0.0/</a><a href="1.10.0/">1.10.0/</a><a href="latest/">latest/</a>)";
  EXPECT_THAT(repo.get_versions("app", listing), ElementsAre("..", "1.0.0", "1.10.0", "latest"));
  // The third argument drops `latest`, the fourth keeps stable versions only. ".." is no version,
  // so it falls to the fourth and is still there in the next call, which sets only the third.
  EXPECT_THAT(repo.get_versions("app", listing, true, true), ElementsAre("1.0.0", "1.10.0"));
  EXPECT_THAT(repo.get_versions("app", listing, true, false), ElementsAre("..", "1.0.0", "1.10.0"));
  // Links are URL-encoded names: "+" arrives as %2B from both servers.
  EXPECT_THAT(repo.get_versions("app", R"(<a href="1.4.3-dev%2B20250301093000.a1b2c3d4/">)"),
              ElementsAre("1.4.3-dev+20250301093000.a1b2c3d4"));
  // With the stable filter alone, 1.0.0rc1 goes as a pre-release and `latest` as no version, while
  // the local part "+local" does not make a version unstable.
  EXPECT_THAT(repo.get_versions("app", R"(<a href="1.0.0%2Blocal/"><a href="1.0.0rc1/"><a href="latest/">)", false, true),
              ElementsAre("1.0.0+local"));
}

TEST(GetVersions, NoLinksQuotesTheListingShortened) {
  Repository repo("http://127.0.0.1:1/r");
  EXPECT_EQ(not_found_message([&] { repo.get_versions("app", "<p>empty</p>"); }),
            "No version directories found for element 'app' at http://127.0.0.1:1/r/app/, (html: <p>empty</p>)");
  std::string long_page(100000, 'x');
  auto message = not_found_message([&] { repo.get_versions("app", long_page); });
  // The first bracket closes the size note, the second the "(html: " that the message opened. The
  // full size is named although only the start of the page is quoted.
  EXPECT_THAT(message, HasSubstr("… (100000 bytes))"));
  EXPECT_LT(message.size(), 1000u);
}

// ---- a repository served by real web servers -------------------------------------------

// One repository for the whole program, written once.
class SampleRepository {
 public:
  // A function-local static: the repository is written at the first call, shared by all tests that
  // follow, and its scratch directories go when the program ends. Tests must therefore only read
  // from it.
  static SampleRepository& get() {
    static SampleRepository instance;
    return instance;
  }
  const std::string& root() const { return root_.path(); }
  std::string elements() const { return root_ / "zelvorn-elements"; }
  // Reads a stored file straight from disk, as the reference for what the reader fetched over
  // HTTP.
  json file_json(const std::string& rel) const { return jsonschema::parse_json(read_file(elements() + "/" + rel)); }

 private:
  SampleRepository() {
    open_for_reading(root_.path());
    FSRepoDriver driver(root_.path(), "fs_repo", std::make_shared<cli::DummyLogger>());
    driver.init_repo();
    const std::string src = sources_.path();
    auto manifest = [](const std::string& name, const std::string& version, const std::string& extra = "") {
      return "name: " + name + "\nversion: " + version + "\n" + extra;
    };
    // app-extra.yaml stands next to app.yaml here and in 1.10.0, so a manifest picked by the start
    // of its name could be the wrong one.
    push_version(driver, src, "app", "1.0.0",
                 {{"manifests/app.yaml", manifest("app", "1.0.0")},
                  {"manifests/app-extra.yaml", manifest("app-extra", "1.0.0")},
                  {"artifacts/openapi.json", R"({"openapi": "3.0.0", "info": {"title": "app 1.0.0"}})"},
                  {"images/app.raw", "raw"}});
    push_version(driver, src, "app", "1.9.0", {{"manifests/app.yaml", manifest("app", "1.9.0")}});
    push_version(driver, src, "app", kDev, {{"manifests/app.yaml", manifest("app", kDev)}});
    // Pushed with `latest`, so latest/ is a copy of this version. The API description has another
    // file name than in 1.0.0 and comes after notes.txt, so the reader has to search the artifacts
    // for it.
    push_version(driver, src, "app", "1.10.0",
                 {{"manifests/app-extra.yaml", manifest("app-extra", "1.10.0")},
                  {"manifests/app.yaml", manifest("app", "1.10.0", "requirements:\n  core: {}\n")},
                  {"artifacts/notes.txt", "notes"},
                  {"artifacts/app-openapi.yaml", "openapi: 3.0.0\ninfo:\n  title: app 1.10.0\n"}},
                 true);
    // `tool` gets no `latest`, which leaves the choice of a default version to the comparison of
    // the numbers as text.
    push_version(driver, src, "tool", "1.9.0", {{"manifests/tool.yaml", manifest("tool", "1.9.0")}});
    push_version(driver, src, "tool", "1.10.0", {{"manifests/tool.yaml", manifest("tool", "1.10.0")}});
    // Each version of `broken` fails at a different step: 1.0.0 has a list as its manifest, 2.0.0
    // invalid YAML, 3.0.0 an unreadable inventory (overwritten below), 4.0.0 no broken.yaml, and
    // 5.0.0 a good manifest with an invalid API description.
    push_version(driver, src, "broken", "1.0.0", {{"manifests/broken.yaml", "- a\n- b\n"}});
    push_version(driver, src, "broken", "2.0.0", {{"manifests/broken.yaml", "key: [unclosed\n"}});
    push_version(driver, src, "broken", "3.0.0", {{"manifests/broken.yaml", manifest("broken", "3.0.0")}});
    push_version(driver, src, "broken", "4.0.0", {{"manifests/other.yaml", manifest("other", "4.0.0")}});
    push_version(driver, src, "broken", "5.0.0",
                 {{"manifests/broken.yaml", manifest("broken", "5.0.0")},
                  {"artifacts/openapi.yaml", "paths: {unclosed\n"}});
    // Written while all version inventories are still intact; the one of 3.0.0 is spoiled only
    // afterwards.
    write_repository_inventory(driver);
    write_file(elements() + "/broken/3.0.0/inventory.json", "this is not JSON");
  }
  ScratchDir root_;
  ScratchDir sources_;
};

// Returns null when the server program is not installed, which callers turn into a skipped test.
// Both kinds serve the same directory, and anything other than "nginx" starts Python.
std::unique_ptr<StaticServer> start_server(const std::string& kind) {
  const auto& root = SampleRepository::get().root();
  if (kind == "nginx") {
    if (!NginxServer::available()) return nullptr;
    return std::make_unique<NginxServer>(root);
  }
  if (!PythonServer::program()) return nullptr;
  return std::make_unique<PythonServer>(root);
}

class ServedRepository : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    server = start_server(GetParam());
    // GTEST_SKIP() returns from SetUp() and the test body is not run, so the tests can use server
    // and repo without a null check.
    if (!server) GTEST_SKIP() << GetParam() << " is not installed";
    base = server->url() + "/zelvorn-elements";
    repo = std::make_unique<Repository>(base);
  }
  // The parent-directory link nginx puts first in a listing.
  std::vector<std::string> parent() const {
    return GetParam() == "nginx" ? std::vector<std::string>{".."} : std::vector<std::string>{};
  }
  // Puts ".." in front of the expected versions for nginx and leaves them unchanged for Python,
  // whose listing has no parent link.
  std::vector<std::string> with_parent(std::vector<std::string> versions) const {
    auto out = parent();
    out.insert(out.end(), versions.begin(), versions.end());
    return out;
  }

  // Members are destroyed in reverse order, so the reader goes before the server it talks to.
  std::unique_ptr<StaticServer> server;
  std::string base;
  std::unique_ptr<Repository> repo;
};

TEST_P(ServedRepository, VersionsFromTheListing) {
  // Listings are sorted as text: "1.10.0" and "1.11.0-dev..." come before "1.9.0" because "1" is
  // less than "9", and letters follow digits. The reader keeps that order.
  EXPECT_EQ(repo->get_versions("app"), with_parent({"1.0.0", "1.10.0", kDev, "1.9.0", "latest"}));
  EXPECT_EQ(repo->get_versions("app", std::nullopt, true, true), (std::vector<std::string>{"1.0.0", "1.10.0", "1.9.0"}));
  // Leaves out `latest` but not the parent link, unlike the stable filter above.
  EXPECT_EQ(repo->get_element_versions("app"), with_parent({"1.0.0", "1.10.0", kDev, "1.9.0"}));
  EXPECT_EQ(repo->get_element_versions("tool"), with_parent({"1.10.0", "1.9.0"}));
}

TEST_P(ServedRepository, ManifestOfAVersionOrOfTheGreatestVersionText) {
  // "latest" (a copy of 1.10.0) wins over every number.
  EXPECT_EQ(repo->get_manifest("app")["version"], "1.10.0");
  // Without "latest", "1.9.0" is greater than "1.10.0" as text.
  EXPECT_EQ(repo->get_manifest("tool")["version"], "1.9.0");
  // app.yaml, not app-extra.yaml.
  EXPECT_EQ(repo->get_manifest("app", "1.0.0"), json({{"name", "app"}, {"version", "1.0.0"}}));
  // The "+" in this version has to survive the trip through the URL. In the calls without a
  // version the parent link cannot win either, since "." sorts before the digits.
  EXPECT_EQ(repo->get_manifest("app", kDev)["version"], kDev);
  // An empty version means the same as none.
  EXPECT_EQ(repo->get_manifest("app", "")["version"], "1.10.0");
}

TEST_P(ServedRepository, InventoriesAndApiDescriptions) {
  auto [manifest, inventory] = repo->get_element_inventory("app", "1.0.0");
  EXPECT_EQ(manifest["name"], "app");
  EXPECT_EQ(inventory, SampleRepository::get().file_json("app/1.0.0/inventory.json"));
  // Without a version the inventory comes from latest/, the one that the manifest was chosen from
  // as well.
  EXPECT_EQ(repo->get_element_inventory("app").second, SampleRepository::get().file_json("app/latest/inventory.json"));
  EXPECT_EQ(repo->get_manifest_path_from_inventory(inventory, "app", "u"), "app.yaml");

  EXPECT_EQ(repo->openapi_spec("app", "1.0.0")["info"]["title"], "app 1.0.0");
  EXPECT_EQ(repo->openapi_spec("app")["info"]["title"], "app 1.10.0");  // from latest/artifacts/
  // A version without an API description gives an empty object, not an error.
  EXPECT_EQ(repo->openapi_spec("tool", "1.10.0"), json::object());

  EXPECT_THAT(repo->get_all_elements(), ElementsAre("app", "broken", "tool"));
  // The repository inventory has neither `latest` nor a parent link, so this list is the same for
  // both servers.
  EXPECT_THAT(repo->get_element_versions_by_inventory("app"), ElementsAre("1.0.0", "1.10.0", kDev, "1.9.0"));
}

TEST_P(ServedRepository, EveryFailureIsAManifestNotFoundNamingTheUrl) {
  const std::string b = base;
  struct Case {
    std::function<void()> call;
    std::string message;  // exact, or a prefix when it ends in "…"
  };
  // Messages are nested as the calls are: get_manifest() without a version first reads the listing
  // and wraps its error, so "Element not found at" follows "Failed to parse versions for". With a
  // version it goes straight to that version's inventory. The lambdas refer to `b` and to the
  // fixture, so they must run within this test.
  const std::vector<Case> cases = {
      {[&] { repo->get_manifest("missing"); },
       "Failed to parse versions for 'missing' at " + b + "/missing/: Element not found at " + b +
           "/missing/: 404 Client Error: Not Found for url: " + b + "/missing/"},
      {[&] { repo->get_manifest("app", "9.9.9"); },
       "Failed to download or parse inventory at " + b + "/app/9.9.9/inventory.json: 404 Client Error: Not Found for url: " +
           b + "/app/9.9.9/inventory.json"},
      {[&] { repo->get_manifest("broken", "1.0.0"); },
       "Manifest at " + b + "/broken/1.0.0/manifests/broken.yaml is not a YAML mapping"},
      {[&] { repo->get_manifest("broken", "2.0.0"); },
       "Failed to download or parse manifest at " + b + "/broken/2.0.0/manifests/broken.yaml: broken.yaml: invalid YAML at line 2…"},
      {[&] { repo->get_element_inventory("broken", "3.0.0"); },
       "Failed to download or parse inventory at " + b + "/broken/3.0.0/inventory.json: inventory.json: …"},
      {[&] { repo->get_manifest("broken", "4.0.0"); },
       "Manifest 'broken' not found in inventory at " + b + "/broken/4.0.0/inventory.json"},
      {[&] { repo->openapi_spec("broken", "5.0.0"); },
       "Failed to download or parse artifact at " + b + "/broken/5.0.0/artifacts/openapi.yaml: openapi.yaml: …"},
      {[&] { repo->get_versions("missing"); },
       "Element not found at " + b + "/missing/: 404 Client Error: Not Found for url: " + b + "/missing/"},
      {[&] { repo->get_element_versions("missing"); },
       "Element 'missing' not found at " + b + "/missing/: 404 Client Error: Not Found for url: " + b + "/missing/"},
      {[&] { repo->get_element_versions_by_inventory("missing"); },
       "Element 'missing' not found in inventory at " + b + "/inventory.json"},
      {[&] { Repository(b + "/nowhere").get_manifest("app"); },
       "Failed to access repository: " + b + "/nowhere: 404 Client Error: Not Found for url: " + b + "/nowhere"},
      {[&] { Repository(b + "/app").get_all_elements(); },
       "Failed to access repository: " + b + "/app/inventory.json: 404 Client Error: Not Found for url: " + b +
           "/app/inventory.json"},
  };
  for (const auto& c : cases) {
    auto message = not_found_message(c.call);
    // "…" takes three bytes in UTF-8, hence the 3 here and in substr(). Cases with this mark end
    // in a parser's own words, which are not compared.
    if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "…") == 0)
      EXPECT_THAT(message, StartsWith(c.message.substr(0, c.message.size() - 3)));
    else
      EXPECT_EQ(message, c.message);
  }
}

// The server's name becomes part of the test name, so a filter can pick one server.
INSTANTIATE_TEST_SUITE_P(Servers, ServedRepository, ::testing::Values("nginx", "python"),
                         [](const auto& info) { return info.param; });

// Both kinds of listing lead to the same answers.
TEST(ServedRepositories, NginxAndPythonGiveTheSameAnswers) {
  auto nginx = start_server("nginx");
  auto python = start_server("python");
  if (!nginx || !python) GTEST_SKIP() << "nginx or python3 is not installed";
  Repository a(nginx->url() + "/zelvorn-elements");
  Repository b(python->url() + "/zelvorn-elements");
  // Takes the list by value, so the answer that is compared is a changed copy. Only nginx's list
  // needs this.
  auto without_parent = [](std::vector<std::string> v) {
    std::erase(v, "..");
    return v;
  };
  // `broken` is left out because its versions make these calls throw.
  for (const std::string name : {"app", "tool"}) {
    EXPECT_EQ(without_parent(a.get_versions(name)), b.get_versions(name)) << name;
    EXPECT_EQ(a.get_versions(name, std::nullopt, true, true), b.get_versions(name, std::nullopt, true, true));
    EXPECT_EQ(a.get_manifest(name), b.get_manifest(name)) << name;
    EXPECT_EQ(a.get_element_inventory(name), b.get_element_inventory(name)) << name;
    EXPECT_EQ(a.openapi_spec(name), b.openapi_spec(name)) << name;
    EXPECT_EQ(a.get_element_versions_by_inventory(name), b.get_element_versions_by_inventory(name));
    // The versions come from the Python listing, which has no "..": asking for the inventory of
    // ".." would leave the element.
    for (const auto& version : b.get_versions(name, std::nullopt, true, false))
      EXPECT_EQ(a.get_element_inventory(name, version), b.get_element_inventory(name, version)) << version;
  }
  EXPECT_EQ(a.get_all_elements(), b.get_all_elements());
}

// ---- hostile, slow and dead servers -----------------------------------------------------

class ScriptedRepository : public ::testing::Test {
 protected:
  void TearDown() override { server.stop(); }
  // The base lies below /r and not at the root, so that a request outside the repository can be
  // told from one inside by its path.
  std::string base() const { return server.url() + "/r"; }
  ScriptedServer server;
};

TEST_F(ScriptedRepository, SendsItsUserAgent) {
  server.server.Get("/r", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  server.start();
  Repository(base()).check_repo();
  // The list holds one entry, so check_repo() also makes exactly one request.
  EXPECT_THAT(server.agents(), ElementsAre("zelvorn/1.0"));
}

// Links that point outside the repository never make the reader leave it.
TEST_F(ScriptedRepository, HostileLinksNeverLeadOutsideTheBase) {
  // Stands for the place a hostile link points to. It answers any path, so a request that got
  // there would succeed and be recorded.
  ScriptedServer other;
  other.server.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "text/plain"); });
  other.start();
  // Read by the listing handler through a reference and changed for each case, so one server
  // serves them all.
  std::string link;
  server.server.Get("/r", [](const httplib::Request&, httplib::Response& res) { res.set_content("repo", "text/html"); });
  server.server.Get("/r/app/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("<a href=\"" + link + "\">x</a>", "text/html");
  });
  // httplib tries handlers in the order they were added, so this catch-all has to come last.
  server.server.Get("/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();

  const std::string o = other.url();
  const std::string hostport = o.substr(std::string("http://").size());
  const std::string encoded = "127.0.0.1%3A" + hostport.substr(hostport.find(':') + 1);
  struct Case {
    std::string link;
    std::string message;
  };
  // Links are resolved against /r/app/: "../../" ends at the server's root and is refused before a
  // request, and further ".." stop at the root. "%2e%2e" is decoded first and then refused in the
  // same way. A full URL and "?q=1" turn into plain path text below the base, so they are
  // requested and end in a 404.
  const std::vector<Case> cases = {
      {"../../", "Failed to download or parse inventory at " + server.url() + "/inventory.json: " + server.url() +
                     "/inventory.json is outside the repository " + base()},
      {"../../../../etc/", "Failed to download or parse inventory at " + server.url() + "/etc/inventory.json: " +
                               server.url() + "/etc/inventory.json is outside the repository " + base()},
      {"//" + hostport + "/x/", "Failed to download or parse inventory at http://" + encoded +
                                    "/x/inventory.json: http://" + encoded +
                                    "/x/inventory.json is outside the repository " + base()},
      {o + "/x/", "Failed to download or parse inventory at " + base() + "/app/http%3A//" + encoded +
                      "/x/inventory.json: 404 Client Error: Not Found for url: " + base() + "/app/http%3A//" +
                      encoded + "/x/inventory.json"},
      {"%2e%2e/%2e%2e/", "Failed to download or parse inventory at " + server.url() +
                             "/inventory.json: " + server.url() + "/inventory.json is outside the repository " + base()},
      {"?q=1", "Failed to download or parse inventory at " + base() + "/app/%3Fq=1/inventory.json: 404 Client Error: "
               "Not Found for url: " + base() + "/app/%3Fq=1/inventory.json"},
  };
  for (const auto& c : cases) {
    link = c.link;
    EXPECT_EQ(not_found_message([&] { Repository(base()).get_manifest("app"); }), c.message) << c.link;
  }
  // The messages alone do not prove that nothing was sent, so the requests recorded by both
  // servers are checked too.
  EXPECT_TRUE(other.paths().empty());
  for (const auto& path : server.paths()) EXPECT_THAT(path, StartsWith("/r")) << path;
}

TEST_F(ScriptedRepository, ErrorBodiesStayOutOfMessages) {
  server.server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(std::string(100000, 'B') + "SECRET", "text/html");
  });
  server.start();
  // The whole message is compared: the status and the URL are in it, but nothing of the body of
  // more than 100000 bytes.
  auto message = not_found_message([&] { Repository(base()).check_repo(); });
  EXPECT_EQ(message, "Failed to access repository: " + base() + ": 500 Server Error: Internal Server Error for url: " + base());
  // The repository inventory passes errors other than 404 on unchanged.
  try {
    Repository(base()).get_all_elements();
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 500);
  }
}

TEST_F(ScriptedRepository, RepositoryInventoryThatIsNotJson) {
  // The handler refers to this variable, so each assignment below changes the next answer.
  std::string body;
  server.server.Get("/r/inventory.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  server.start();
  const std::string url = base() + "/inventory.json";
  body = "<html>not json</html>";
  EXPECT_THAT(not_found_message([&] { Repository(base()).get_all_elements(); }),
              StartsWith("Failed to download or parse inventory at " + url + ": inventory.json: "));
  // Valid JSON, but `elements` is an array where a mapping is needed. It must be reported as such
  // and not read as a repository without elements.
  body = R"({"elements": [1, 2]})";
  EXPECT_EQ(not_found_message([&] { Repository(base()).get_element_versions_by_inventory("app"); }),
            "Failed to download or parse inventory at " + url + ": no 'elements' mapping in the inventory");
  // Elements and versions are out of order in the document, and both answers come back sorted.
  body = R"({"elements": {"b": {}, "a": {"2.0.0": {}, "1.0.0": {}}}})";
  EXPECT_THAT(Repository(base()).get_all_elements(), ElementsAre("a", "b"));
  EXPECT_THAT(Repository(base()).get_element_versions_by_inventory("a"), ElementsAre("1.0.0", "2.0.0"));
}

TEST_F(ScriptedRepository, VeryLongPagesAreReadUpToTheLimit) {
  std::string listing;
  // 100000 links of up to 27 bytes make about 2.7 MB. That passes with the default limit and
  // exceeds the 1048576 bytes set further down, so the same page serves both checks.
  for (int i = 0; i < 100000; ++i) listing += "<a href=\"1.0." + std::to_string(i) + "/\">x</a>\n";
  // (A media type the test server does not compress.)
  server.server.Get("/r/app/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(listing, "application/octet-stream");
  });
  // A page without end.
  server.server.Get("/r/endless/", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      std::string chunk(16384, 'x');
      // sink.done() is not called, so the answer has no end of its own. The result of write() is
      // passed on, so the handler stops once the client has hung up. At 16384 bytes a chunk, 64
      // chunks fill the small limit and the next one exceeds it.
      return sink.write(chunk.data(), chunk.size());
    });
  });
  server.start();

  EXPECT_EQ(Repository(base()).get_versions("app").size(), 100000u);
  RepositoryOptions small;
  small.max_document_size = 1 << 20;
  EXPECT_EQ(not_found_message([&] { Repository(base(), small).get_versions("app"); }),
            "Element not found at " + base() + "/app/: The answer of " + base() + "/app/ is larger than 1048576 bytes");
  EXPECT_EQ(not_found_message([&] { Repository(base(), small).get_versions("endless"); }),
            "Element not found at " + base() + "/endless/: The answer of " + base() +
                "/endless/ is larger than 1048576 bytes");
}

TEST_F(ScriptedRepository, SlowServerEndsAtTheReadTimeout) {
  server.server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    // Five times the read timeout set below, so the client gives up well before the answer, yet
    // short enough for the handler to finish soon when the server is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("late", "text/html");
  });
  server.start();
  RepositoryOptions quick;
  quick.timeout = 0.3;
  // The timeout is in seconds and strikes at the first request, the check of the repository, so
  // the message names the base and not the element.
  EXPECT_EQ(not_found_message([&] { Repository(base(), quick).get_manifest("app"); }),
            "Failed to access repository: " + base() + ": Read timed out. (read timeout=0.3)");
}

TEST(DeadServer, FailsWithTheRepositoryMessage) {
  // A port that was free a moment ago, so connecting should fail at once. Only the start of each
  // message is compared, because the rest is the connection error.
  const std::string base = "http://127.0.0.1:" + std::to_string(free_port()) + "/r";
  EXPECT_THAT(not_found_message([&] { Repository(base).get_manifest("app"); }),
              StartsWith("Failed to access repository: " + base + ": "));
  // get_versions() does not check the repository first, so its failure names the listing's URL
  // instead of the base.
  EXPECT_THAT(not_found_message([&] { Repository(base).get_versions("app"); }),
              StartsWith("Element not found at " + base + "/app/: "));
  // As with status 500 above, get_all_elements() does not turn this into a ManifestNotFound:
  // callers have to handle transport errors themselves.
  EXPECT_THROW(Repository(base).get_all_elements(), TransportError);
}

}  // namespace
}  // namespace zelvorn::repo
