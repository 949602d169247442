/*
 * Turns text from options, URLs, key files and the environment into checked values, and answers
 * small questions about the process. The text parsers return nullopt for input that is not theirs,
 * so convert_to_nearest_type can try them in order and fall back to the text itself. Both URL
 * functions start from split_url, and the UUID functions share hex_only, so one set of parsing
 * rules applies to each group. Bad input and failed lookups surface as exceptions for the caller
 * to report. The code keeps no changing state of its own; wait_for relies on the process-wide stop
 * note of signals.hpp.
 */
#include "cli/utils.hpp"

#include <unistd.h>

#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cli/signals.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/paths.hpp"
#include "cli/pyrepr.hpp"
#include "cli/yaml.hpp"

namespace fs = std::filesystem;

namespace zelvorn::cli {

using json = nlohmann::ordered_json;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative char values,
// which bytes above 0x7f can be.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Empty text is refused, so a lone "+" or "-" does not count as an integer once its sign is
// stripped.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// [+-] digits
std::optional<json> parse_integer(const std::string& text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (!all_digits(body)) return std::nullopt;
  // from_chars accepts a leading "-" but no "+", so the sign is put back only here. Parsing it
  // together with the digits lets the lowest value, -9223372036854775808, fit; one below that
  // overflows, gives nullopt and is then taken by parse_real.
  if (negative) {
    std::string with_sign = "-" + std::string(body);
    long long value = 0;
    auto [end, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), value);
    if (ec == std::errc() && end == with_sign.data() + with_sign.size()) return json(value);
    return std::nullopt;
  }
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  // Values that fit are stored as signed, so ordinary numbers have one JSON type.
  // 9223372036854775808 stays unsigned, and 18446744073709551616 overflows even that and ends up
  // as a real.
  if (value <= static_cast<unsigned long long>(INT64_MAX)) return json(static_cast<long long>(value));
  return json(value);
}

// [+-] (digits [. digits] | . digits) [(e|E) [+-] digits], finite.
std::optional<json> parse_real(const std::string& text) {
  // The grammar is checked by hand because strtod alone would also take "inf", "nan", "0x10" and
  // leading white space. "5." and ".5" pass; "." and "1e" do not.
  size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t int_start = i;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  size_t int_digits = i - int_start;
  size_t frac_digits = 0;
  if (i < n && text[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    frac_digits = i - frac_start;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  double value = std::strtod(text.c_str(), nullptr);
  // "1e400" matches the grammar but overflows to infinity, which JSON cannot represent, so it is
  // left to stay text.
  if (!std::isfinite(value)) return std::nullopt;
  return json(value);
}

// Only strips decoration and does not validate; the callers check what remains. The words are
// removed wherever they occur, before the braces are looked at, so both "urn:uuid:{...}" and
// "{urn:uuid:...}" reduce to bare digits. The match is case-sensitive, and hyphen positions are
// not checked.
std::string hex_only(const std::string& text) {
  std::string value = text;
  for (const char* word : {"urn:", "uuid:"}) {
    size_t pos;
    while ((pos = value.find(word)) != std::string::npos) value.erase(pos, std::strlen(word));
  }
  if (!value.empty() && value.front() == '{') value.erase(0, 1);
  if (!value.empty() && value.back() == '}') value.pop_back();
  value.erase(std::remove(value.begin(), value.end(), '-'), value.end());
  return value;
}

struct UrlParts {
  std::string scheme, netloc;
};

// Splits like the common URL parser: a scheme only when the text before the
// first ":" is a valid scheme, a network location only after "//".
UrlParts split_url(const std::string& url) {
  UrlParts parts;
  std::string rest = url;
  auto colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool valid = std::all_of(url.begin(), url.begin() + static_cast<long>(colon), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (valid) {
      parts.scheme = lower(url.substr(0, colon));
      rest = url.substr(colon + 1);
    }
  }
  if (rest.rfind("//", 0) == 0) {
    // The search starts at 2 to skip the leading slashes. For "//h:80?x" the end is 6, so four
    // characters, "h:80", are taken.
    auto end = rest.find_first_of("/?#", 2);
    parts.netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  }
  return parts;
}

std::string hostname_of(const std::string& netloc) {
  std::string host = netloc;
  // The last "@" ends the user information, so an "@" inside a password does not cut the host
  // short.
  auto at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(at + 1);
  // An IPv6 address contains colons itself, so the brackets delimit it instead of the port's
  // colon: in "[::1]:8080" the "]" is at 4, and three characters from 1 give "::1".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    auto colon = host.find(':');
    if (colon != std::string::npos) host = host.substr(0, colon);
  }
  return lower(host);
}

std::string read_key_file(const std::string& path) {
  std::string expanded = expand_user(path);
  std::error_code ec;
  // The error_code overload makes a failed lookup count as "not a file" instead of throwing a
  // filesystem error. The messages show the path as the user typed it, before expansion.
  if (!fs::is_regular_file(expanded, ec)) {
    throw InvalidValue(fmt::format("Invalid path to the developer keys: {}", path));
  }
  return read_file(expanded, fmt::format("Invalid path to the developer keys: {}", path));
}

}  // namespace

// ---- values -------------------------------------------------------------------

json convert_to_nearest_type(const std::string& text) {
  std::string lowered = lower(text);
  if (lowered == "true") return true;
  if (lowered == "false") return false;
  // Integers go first because parse_real would accept "5" too and turn it into 5.0.
  if (auto integer = parse_integer(text)) return *integer;
  if (auto real = parse_real(text)) return *real;
  if (text.size() >= 2 && ((text.front() == '[' && text.back() == ']') ||
                           (text.front() == '{' && text.back() == '}'))) {
    // Parsing without exceptions returns a discarded value on bad syntax, so text such as "{name}"
    // falls through and is kept unchanged.
    auto parsed = json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && (parsed.is_array() || parsed.is_object())) return parsed;
  }
  return text;
}

json convert_input_multiply(const std::vector<std::string>& items) {
  json result = json::object();
  for (const auto& item : items) {
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c".
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      throw UsageError(fmt::format("Invalid variable format: '{}'. Expected 'key=value'.", item));
    }
    result[item.substr(0, eq)] = convert_to_nearest_type(item.substr(eq + 1));
  }
  return result;
}

// ---- UUIDs --------------------------------------------------------------------

bool is_valid_uuid(const std::string& text) {
  std::string hex = hex_only(text);
  return hex.size() == 32 &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool is_valid_uuid(const json& value) {
  // The type test must come first, since get_ref throws when the value is not a string.
  return value.is_string() && is_valid_uuid(value.get_ref<const std::string&>());
}

std::optional<std::string> canonical_uuid(const std::string& text) {
  if (!is_valid_uuid(text)) return std::nullopt;
  std::string hex = lower(hex_only(text));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
}

std::string new_uuid4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random source available");
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, 10: 0xff turns into 0x4f and 0xbf. The remaining 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  // Dereferencing is sound because 16 bytes always print as 32 hexadecimal digits, which
  // canonical_uuid accepts.
  return *canonical_uuid(hex);
}

// ---- texts and paths ----------------------------------------------------------

std::string trim(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return "";
  // A kept character exists by now, so the second search cannot fail. For "  ab " first is 2 and
  // last is 3, giving length 2.
  return std::string(text.substr(first, text.find_last_not_of(chars) - first + 1));
}

std::string human_readable_size(double size, int decimal_places) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  size_t unit = 0;
  // The bound on unit keeps sizes past the last step in TB, so 2048 TB prints as "2048.00 TB".
  // 1536 is divided once and prints as "1.50 KB".
  while (size >= 1024.0 && unit + 1 < std::size(units)) {
    size /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.{}f} {}", size, std::max(decimal_places, 0), units[unit]);
}

std::string current_dir_name() {
  std::string path = fs::current_path().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  // In the root directory the path is "/", and the part after its slash is empty.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- installation names -------------------------------------------------------

std::string installation_net_name(const std::string& name) { return name + "-net"; }
std::string installation_boot_net_name(const std::string& name) { return name + "-boot-net"; }
std::string installation_bootstrap_name(const std::string& name) { return name + "-bootstrap"; }

std::string installation_name_from_bootstrap(const std::string& bootstrap_name) {
  static const std::string suffix = "-bootstrap";
  std::string name = bootstrap_name;
  // Each pass searches again from the start, so repeated suffixes and ones in the middle go too:
  // "a-bootstrap-b" becomes "a-b".
  size_t pos;
  while ((pos = name.find(suffix)) != std::string::npos) name.erase(pos, suffix.size());
  return name;
}

// ---- URLs ---------------------------------------------------------------------

std::string get_ip_from_url(const std::string& url) {
  std::string host = hostname_of(split_url(url).netloc);
  if (host.empty()) throw InvalidValue("Invalid URL: no hostname found");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    throw ZelvornException(fmt::format("Failed to resolve hostname {}: {}", host, ::gai_strerror(rc)));
  }
  char text[INET6_ADDRSTRLEN] = {};
  // The family selects which sockaddr layout to read. The pointer refers into the result list, so
  // the text must be written before the list is freed.
  const void* address = found->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  ::inet_ntop(found->ai_family, address, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

std::string get_base_url(const std::string& url) {
  auto parts = split_url(url);
  return parts.scheme + "://" + parts.netloc;
}

// ---- files --------------------------------------------------------------------

std::optional<std::string> get_keys_by_path_or_env(const std::optional<std::string>& path,
                                                   const std::optional<std::string>& fallback) {
  // A given path is final: if it cannot be read the error propagates, and neither the environment
  // nor the fallback is tried.
  if (path) return read_key_file(*path);
  const char* env = std::getenv(ENV_VTR_DEV_KEYS);
  // The variable holds the key text itself, whereas both path arguments name files.
  if (env && *env) return std::string(env);
  if (fallback) return read_key_file(*fallback);
  return std::nullopt;
}

std::pair<json, std::string> get_zelvorn_config(const std::string& project_dir, const std::string& file_name) {
  std::error_code ec;
  // file_name applies to the first two candidates only. The first existing one decides: if it
  // fails to load, that error is raised and later candidates are not tried.
  for (const auto& candidate : {fs::path(project_dir) / file_name, fs::path(project_dir) / "zelvorn" / file_name,
                                fs::path(project_dir) / "vintrel" / "vintrel.yaml"}) {
    if (fs::exists(candidate, ec)) return {load_yaml_file(candidate.string()), candidate.string()};
  }
  throw FileNotFound("zelvorn configuration file not found");
}

json load_spec() { return load_yaml_file((fs::path(data_dir()) / "spec" / "zelvorn_spec.yaml").string()); }

// ---- waiting ------------------------------------------------------------------

void wait_for(const std::function<bool()>& predicate, double timeout, double step, const std::string& title) {
  static const char spinner[] = {'-', '\\', '|', '/'};
  const std::string label = (title.empty() ? std::string("Waiting") : title) + " ... ";
  // Off a terminal (a log, a pipe) the spinner would pile up frame after
  // frame: there the wait is one line when it starts and one when it ends.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  auto start = std::chrono::steady_clock::now();
  std::fputs((label + (terminal ? "" : "\n")).c_str(), stdout);
  std::fflush(stdout);
  size_t turn = 0;
  // The predicate runs before the time check, so it is tried at least once even with a zero
  // timeout. The limit is only tested between polls, so a slow predicate can overrun it.
  while (!predicate()) {
    if (terminal) {
      std::fputs(("\r" + label + spinner[turn++ % 4]).c_str(), stdout);
      std::fflush(stdout);
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed.count() > timeout) {
      if (terminal) std::fputs("\n", stdout);  // the error goes on a line of its own
      std::fflush(stdout);
      throw TimeoutError(fmt::format("Timeout after {} seconds", py_float(timeout)));
    }
    StopSignals stop;
    stop.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(step)));
    // sleep returns early on a signal without throwing; this check turns that into Abort before
    // the predicate runs again.
    stop.check();
  }
  std::fputs(((terminal ? "\r" : "") + label + "ok\n").c_str(), stdout);
  std::fflush(stdout);
}

// ---- process ------------------------------------------------------------------

bool is_debugging() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      // "TracerPid:" is 10 characters long, and atoi skips the blank after it. The value is 0 when
      // nothing traces the process; an unreadable status file also ends in false.
      return std::atoi(line.c_str() + 10) != 0;
    }
  }
  return false;
}

unsigned usable_cpus() {
  // The mask is as wide as the kernel's CPU limit; widen the set until it fits.
  for (size_t cpus = 1024; cpus <= (size_t{1} << 18); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // errno is saved before CPU_FREE, which could change it. EINVAL means the set was too small
    // and the next, doubled size is tried; other errors fall back to the machine's count.
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (error != EINVAL) break;
  }
  const unsigned machine = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and callers are promised at least
  // 1.
  return machine ? machine : 1u;
}

}  // namespace zelvorn::cli
