/*
 * Checks the command line helpers group by group: text conversion, UUIDs, sizes and names, URLs,
 * key and configuration lookup, waiting, driver loading and tracer detection. Tables of inputs and
 * expected values drive the pure functions, while those that read files get a TempDir that lives
 * for one test. Error texts are compared through message_of, and on_terminal lends wait_for a
 * pseudo-terminal, because its output differs on and off a terminal. Several tests change the
 * environment, the working directory or standard output of the whole process, so they must not run
 * at the same time as others in one process.
 */
#include "cli/utils.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>

#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace zelvorn;
using namespace zelvorn::cli;

namespace {

// A body that does not throw yields a marker text, so a missing error shows up as a readable
// mismatch. Exceptions not derived from std::exception pass through to the caller.
std::string message_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

// A temporary directory with a helper to write files below it.
class TempDir : public zelvorn::testing::TempDir {
 public:
  // Names must be relative: with std::filesystem, an absolute right-hand side would replace the
  // directory instead of being joined to it.
  fs::path operator/(const std::string& name) const { return fs::path(path()) / name; }
  std::string str() const { return path(); }
  void write(const std::string& name, const std::string& text) const {
    // An ofstream does not create directories, so a name such as "vintrel/vintrel.yaml" needs its
    // parent made first. The temporary stream closes at the end of its statement, so the text is
    // on disk when write returns.
    fs::create_directories((*this / name).parent_path());
    std::ofstream(*this / name) << text;
  }
};

}  // namespace

// ---- conversion -------------------------------------------------------------

struct ConversionCase {
  std::string text;
  json expected;
};

TEST(ConvertToNearestType, Table) {
  // Text that does not convert whole comes back unchanged instead of raising an error: "1e" lacks
  // its exponent, "1e999" exceeds a double, and "[1,2" is cut JSON. ".5" and "5." count as reals
  // although JSON itself forbids both, and a quoted string keeps its quotes.
  const std::vector<ConversionCase> cases = {
      {"true", true},
      {"TRUE", true},
      {"False", false},
      {"1", 1},
      {"-42", -42},
      {"+7", 7},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"-2.5E-1", -0.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"0x10", "0x10"},
      {"1e", "1e"},
      {"nan", "nan"},
      {"inf", "inf"},
      {"1e999", "1e999"},
      {"[1,2]", json::array({1, 2})},
      {"{\"a\": 1}", json{{"a", 1}}},
      {"[1,2", "[1,2"},
      {"[not json]", "[not json]"},
      {"{bad}", "{bad}"},
      {"\"quoted\"", "\"quoted\""},
      {"", ""},
      {"x=y", "x=y"},
      {"ACTIVE", "ACTIVE"},
  };
  for (const auto& c : cases) {
    json got = convert_to_nearest_type(c.text);
    EXPECT_EQ(got, c.expected) << "input: '" << c.text << "'";
    // The json type compares numbers by value across kinds, so 1 equals 1.0 and the check above
    // would accept a wrong kind. The int literals in the table are stored as signed integers, so
    // "1" must come back signed too. Elements inside an array are not compared by kind.
    EXPECT_EQ(got.type(), c.expected.type()) << "input: '" << c.text << "' gave " << got.dump();
  }
  // Integers stay integers (not reals), also beyond 32 bits.
  EXPECT_TRUE(convert_to_nearest_type("12345678901").is_number_integer());
  // A decimal point decides for a real even when the value is whole.
  EXPECT_TRUE(convert_to_nearest_type("1.0").is_number_float());
}

TEST(ConvertInputMultiply, ConvertsEachValue) {
  // The split is at the first '=', so "d=x=y" gives key d with value "x=y", and "e=" gives an
  // empty string. Comparing the dump also checks the key order, which ordered_json keeps as
  // inserted.
  json got = convert_input_multiply({"a=1", "b=true", "c=[1,2]", "d=x=y", "e="});
  EXPECT_EQ(got.dump(), R"({"a":1,"b":true,"c":[1,2],"d":"x=y","e":""})");
}

TEST(ConvertInputMultiply, LaterKeyReplacesEarlierValue) {
  // The key a keeps its first position and only its value changes, hence a before b in the dump.
  json got = convert_input_multiply({"a=1", "b=2", "a=3"});
  EXPECT_EQ(got.dump(), R"({"a":3,"b":2})");
}

TEST(ConvertInputMultiply, ItemWithoutEqualsIsAUsageError) {
  // One malformed item fails the whole call, even after a good one.
  EXPECT_THROW(convert_input_multiply({"a=1", "broken"}), UsageError);
  EXPECT_EQ(message_of([] { convert_input_multiply({"broken"}); }),
            "Invalid variable format: 'broken'. Expected 'key=value'.");
}

// ---- UUIDs --------------------------------------------------------------------

TEST(IsValidUuid, Cases) {
  // Braces, the urn:uuid: prefix, upper case and missing hyphens are accepted. The rejected near
  // misses have one digit too few, one too many, or a character that is not hexadecimal; the last
  // one has the right length of 32, so counting characters is not enough.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"6fa459ea-ee8a-3ca4-894e-db77e160355e", true},
      {"{6FA459EA-EE8A-3CA4-894E-DB77E160355E}", true},
      {"6fa459eaee8a3ca4894edb77e160355e", true},
      {"urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e", true},
      {"my-project", false},
      {"", false},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355", false},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355e0", false},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355g", false},
      {"6fa459eaee8a3ca4894edb77e160355_", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_valid_uuid(text), expected) << text;
  EXPECT_TRUE(is_valid_uuid(json("6fa459eaee8a3ca4894edb77e160355e")));
  // A JSON value that is not a string, here a number and a null, is simply no UUID and raises no
  // error.
  EXPECT_FALSE(is_valid_uuid(json(12345)));
  EXPECT_FALSE(is_valid_uuid(json()));
}

TEST(CanonicalUuid, LowerCaseHyphenated) {
  EXPECT_EQ(canonical_uuid("{6FA459EA-EE8A-3CA4-894E-DB77E160355E}"), "6fa459ea-ee8a-3ca4-894e-db77e160355e");
  EXPECT_EQ(canonical_uuid("6FA459EAEE8A3CA4894EDB77E160355E"), "6fa459ea-ee8a-3ca4-894e-db77e160355e");
  EXPECT_EQ(canonical_uuid("my-project"), std::nullopt);
}

TEST(NewUuid4, IsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = new_uuid4();
    ASSERT_EQ(id.size(), 36u);
    // An id equal to its own canonical form is already lower case and hyphenated.
    EXPECT_EQ(canonical_uuid(id), id);
    // The version digit follows 8 + 1 + 4 + 1 = 14 characters, and the variant digit comes 5
    // later, at index 19. The variant's top two bits are 10, which leaves 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// ---- sizes and names ------------------------------------------------------------

TEST(HumanReadableSize, Table) {
  // Units step by 1024, so 1023 is still in bytes and 1536 is 1.5 KB, shown as "2 KB" with no
  // decimals. TB is the last unit, so larger sizes grow in number instead: 2048 TB stays as it is.
  const std::vector<std::tuple<double, int, std::string>> cases = {
      {0, 2, "0.00 B"},
      {512, 2, "512.00 B"},
      {1023, 2, "1023.00 B"},
      {1024, 2, "1.00 KB"},
      {1536, 2, "1.50 KB"},
      {1536, 0, "2 KB"},
      {1048576, 1, "1.0 MB"},
      {3.5 * 1024 * 1024 * 1024, 2, "3.50 GB"},
      {1024.0 * 1024 * 1024 * 1024, 2, "1.00 TB"},
      {2048.0 * 1024 * 1024 * 1024 * 1024, 2, "2048.00 TB"},
  };
  for (const auto& [size, places, expected] : cases) EXPECT_EQ(human_readable_size(size, places), expected) << size;
}

TEST(InstallationNames, Table) {
  EXPECT_EQ(installation_net_name("dev"), "dev-net");
  EXPECT_EQ(installation_boot_net_name("dev"), "dev-boot-net");
  EXPECT_EQ(installation_bootstrap_name("dev"), "dev-bootstrap");
  EXPECT_EQ(installation_name_from_bootstrap("dev-bootstrap"), "dev");
  // Each "-bootstrap" is removed, not just the one at the end.
  EXPECT_EQ(installation_name_from_bootstrap("a-bootstrap-b-bootstrap"), "a-b");
  EXPECT_EQ(installation_name_from_bootstrap("plain"), "plain");
}

TEST(CurrentDirName, LastComponentOfTheWorkingDirectory) {
  TempDir dir;
  fs::create_directories(dir / "my-project");
  auto old = fs::current_path();
  fs::current_path(dir / "my-project");
  std::string name = current_dir_name();
  // The working directory belongs to the whole process, so it is put back before the check and
  // later tests start where this one did.
  fs::current_path(old);
  EXPECT_EQ(name, "my-project");
}

// ---- URLs ---------------------------------------------------------------------

TEST(GetBaseUrl, SchemeAndNetworkLocation) {
  // Path, query and fragment are dropped. The scheme is lowered, user information is kept, and no
  // default port is added.
  EXPECT_EQ(get_base_url("http://10.20.0.2:11010/api/core?x=1#f"), "http://10.20.0.2:11010");
  EXPECT_EQ(get_base_url("HTTPS://user@host/"), "https://user@host");
  EXPECT_EQ(get_base_url("http://host"), "http://host");
}

// Only names the machine answers itself (no name server is asked).
TEST(GetIpFromUrl, ResolvesTheHostName) {
  EXPECT_EQ(get_ip_from_url("http://127.0.0.1:8080/x"), "127.0.0.1");
  EXPECT_EQ(get_ip_from_url("http://user:pw@127.0.0.1/"), "127.0.0.1");
  std::string local = get_ip_from_url("http://localhost:80/");
  // The machine's own host table decides whether localhost gives the IPv4 or the IPv6 loopback
  // address.
  EXPECT_TRUE(local == "127.0.0.1" || local == "::1") << local;
  EXPECT_EQ(message_of([] { get_ip_from_url("/just/a/path"); }), "Invalid URL: no hostname found");
  EXPECT_THROW(get_ip_from_url("no-scheme"), InvalidValue);
}

// ---- developer keys -------------------------------------------------------------

TEST(GetKeysByPathOrEnv, ExplicitThenEnvironmentThenFallback) {
  TempDir dir;
  dir.write("explicit.pub", "ssh-rsa EXPLICIT");
  dir.write("fallback.pub", "ssh-rsa FALLBACK");
  std::string explicit_path = (dir / "explicit.pub").string();
  std::string fallback_path = (dir / "fallback.pub").string();

  ::setenv(ENV_VTR_DEV_KEYS, "ssh-rsa FROMENV", 1);
  // The explicit path wins although the variable is set.
  EXPECT_EQ(get_keys_by_path_or_env(explicit_path, fallback_path), "ssh-rsa EXPLICIT");
  // The variable holds the key text itself, not a path to it.
  EXPECT_EQ(get_keys_by_path_or_env(std::nullopt, fallback_path), "ssh-rsa FROMENV");
  ::setenv(ENV_VTR_DEV_KEYS, "", 1);
  // An empty variable counts as unset, so the lookup goes on to the fallback file.
  EXPECT_EQ(get_keys_by_path_or_env(std::nullopt, fallback_path), "ssh-rsa FALLBACK");
  ::unsetenv(ENV_VTR_DEV_KEYS);
  // No result is returned only when there is no source at all; a path that is given but cannot be
  // used, as below, is an error.
  EXPECT_EQ(get_keys_by_path_or_env(std::nullopt, std::nullopt), std::nullopt);

  EXPECT_EQ(message_of([&] { get_keys_by_path_or_env(dir.str()); }), "Invalid path to the developer keys: " + dir.str());
  EXPECT_THROW(get_keys_by_path_or_env(std::nullopt, (dir / "missing").string()), InvalidValue);
}

TEST(GetKeysByPathOrEnv, ExpandsTheHomeDirectory) {
  TempDir home;
  home.write("keys.pub", "ssh-ed25519 HOME");
  const char* old = std::getenv("HOME");
  // The pointer from getenv may become invalid with the next setenv, so the value is copied first.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.str().c_str(), 1);
  // No shell is involved here, so the function itself has to replace "~" with HOME.
  auto keys = get_keys_by_path_or_env(std::string("~/keys.pub"));
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(keys, "ssh-ed25519 HOME");
}

// ---- build configuration ----------------------------------------------------------

TEST(GetZelvornConfig, FirstExistingCandidateWins) {
  TempDir dir;
  EXPECT_EQ(message_of([&] { get_zelvorn_config(dir.str()); }), "zelvorn configuration file not found");
  // The candidates are added from lowest to highest priority, so each new file must take over from
  // those already there.
  dir.write("vintrel/vintrel.yaml", "from: vintrel\n");
  EXPECT_EQ(get_zelvorn_config(dir.str()).first["from"], "vintrel");
  dir.write("zelvorn/zelvorn.yaml", "from: nested\n");
  EXPECT_EQ(get_zelvorn_config(dir.str()).first["from"], "nested");
  dir.write("zelvorn.yaml", "from: top\n");
  auto [config, path] = get_zelvorn_config(dir.str());
  EXPECT_EQ(config["from"], "top");
  EXPECT_EQ(path, (dir / "zelvorn.yaml").string());
}

// ---- wait_for -------------------------------------------------------------------

// What `body` writes to standard output while that is a terminal.
std::string on_terminal(const std::function<void()>& body) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("no pseudo-terminal");
  struct termios mode {};
  ::tcgetattr(slave, &mode);
  // With output processing on, the terminal would turn "\n" into "\r\n" and the expected strings
  // would not match.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written
  ::tcsetattr(slave, TCSANOW, &mode);
  // Text still buffered from before belongs to the real standard output, so it must leave before
  // the descriptor is switched. The flush after the body likewise sends its text to the
  // pseudo-terminal before the switch back.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  // Nothing reads the master until the body returns, so its output must fit in the terminal's
  // buffer. The body must also catch its own exceptions, because the descriptors are restored by
  // plain statements after it.
  body();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);
  std::string out;
  char buffer[4096];
  pollfd ready{master, POLLIN, 0};
  // With the slave closed, Linux makes the read fail once the buffer is drained, so n <= 0 is the
  // normal end. The 100 ms limit keeps the loop from waiting forever.
  while (::poll(&ready, 1, 100) > 0) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  return out;
}

TEST(WaitFor, ConditionThatHoldsPrintsOkAtOnce) {
  // The "\r" returns to the start of the line, so the second text overwrites the first.
  EXPECT_EQ(on_terminal([] { wait_for([] { return true; }, 1.0, 0.5, "Checking"); }), "Checking ... \rChecking ... ok\n");
}

TEST(WaitFor, SpinsUntilTheConditionHolds) {
  int calls = 0;
  // The first two calls fail and draw "-" and "\"; the third succeeds and draws "ok" over them.
  EXPECT_EQ(on_terminal([&] { wait_for([&] { return ++calls == 3; }, 5.0, 0.01, "T"); }),
            "T ... \rT ... -\rT ... \\\rT ... ok\n");
}

// Off a terminal a long wait is two lines, not a pile of spinner frames;
// a time-out leaves the error a line of its own on a terminal too.
TEST(WaitFor, OffATerminalOneLineAtTheStartAndOneAtTheEnd) {
  int calls = 0;
  ::testing::internal::CaptureStdout();
  // The 49 failed attempts before the fiftieth call leave no trace in the output.
  wait_for([&] { return ++calls == 50; }, 5.0, 0.001, "Waiting for element web");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Waiting for element web ... \nWaiting for element web ... ok\n");
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(wait_for([] { return false; }, 0.0, 0.01, "Never"), TimeoutError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Never ... \n");
  const std::string shown = on_terminal([] {
    try {
      wait_for([] { return false; }, 0.0, 0.01, "Never");
    } catch (const TimeoutError&) {
    }
  });
  // Even a zero time-out draws one spinner frame, and the newline after it keeps the error text
  // off that line.
  EXPECT_EQ(shown, "Never ... \rNever ... -\n");
}

TEST(WaitFor, TimesOut) {
  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  std::string message;
  try {
    wait_for([] { return false; }, 0.2, 0.05, "Never");
  } catch (const TimeoutError& e) {
    message = e.what();
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "Timeout after 0.2 seconds");
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
  // The upper bound is loose on purpose of slow machines; the lower one is the real promise.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  EXPECT_EQ(message_of([] {
              ::testing::internal::CaptureStdout();
              // GoogleTest allows one capture of standard output at a time, so the capture is
              // ended before the exception goes on to message_of.
              try {
                wait_for([] { return false; }, 0.0, 0.01, "Never");
              } catch (...) {
                ::testing::internal::GetCapturedStdout();
                throw;
              }
            }),
            "Timeout after 0.0 seconds");
}

// ---- drivers --------------------------------------------------------------------

namespace {
struct EchoDriver {
  json params;
};
}  // namespace

TEST(Drivers, RegistryAndDriverFiles) {
  // The factory returns a shared_ptr<void>, which carries no type to check against, so
  // load_driver_as must name the type that was really built. Registration is not undone here; the
  // separate group name keeps it apart from other drivers.
  register_driver("zelvorn.test.drivers", "echo", [](const json& params) -> std::shared_ptr<void> {
    return std::make_shared<EchoDriver>(EchoDriver{params});
  });
  EXPECT_EQ(message_of([] { load_from_entry_point("zelvorn.test.drivers", "nope"); }),
            "No class 'nope' found in entry points zelvorn.test.drivers");
  // The name is looked up within its group, so "echo" is unknown in another one.
  EXPECT_THROW(load_from_entry_point("zelvorn.other", "echo"), CommandError);

  TempDir dir;
  dir.write("with-params.yaml", "driver:\n  echo:\n    path: /srv/backups\n    keep: 3\n");
  auto driver = load_driver_as<EchoDriver>((dir / "with-params.yaml").string(), "zelvorn.test.drivers");
  EXPECT_EQ(driver->params.dump(), R"({"path":"/srv/backups","keep":3})");

  // A driver key with nothing after it is null in YAML; the factory still receives an empty
  // object.
  dir.write("null-params.yaml", "driver:\n  echo:\n");
  driver = load_driver_as<EchoDriver>((dir / "null-params.yaml").string(), "zelvorn.test.drivers");
  EXPECT_EQ(driver->params, json::object());

  dir.write("no-driver.yaml", "other: 1\n");
  EXPECT_EQ(message_of([&] { load_driver((dir / "no-driver.yaml").string(), "zelvorn.test.drivers"); }),
            "Driver not specified in the configuration file");
  std::string missing = (dir / "missing.yaml").string();
  EXPECT_EQ(message_of([&] { load_driver(missing); }), "Configuration file " + missing + " not found");
  EXPECT_THROW(load_driver(missing), FileNotFound);
  dir.write("unknown.yaml", "driver:\n  tape: {}\n");
  EXPECT_THROW(load_driver((dir / "unknown.yaml").string()), CommandError);
}

TEST(IsDebugging, SeesATracer) {
  if (is_debugging()) GTEST_SKIP() << "the suite runs under a debugger";
  // A child that asks to be traced by us reports what it sees.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // PTRACE_TRACEME makes the parent the tracer. The child answers by exit status: 2 for not
    // permitted, 1 for tracer seen, 0 for not seen. It leaves by _exit, so it neither flushes
    // buffers copied from the parent nor runs the rest of the suite.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    ::_exit(is_debugging() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "tracing is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 1);
}
