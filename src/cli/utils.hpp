// Small utilities shared across subsystems: value conversion for "key=value"
// options, UUIDs, sizes, URLs, developer keys, a local installation's libvirt
// object names and a polling wait with a text spinner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::cli {

// Holds the developer public keys as text.
inline constexpr const char* ENV_VTR_DEV_KEYS = "VTR_DEV_KEYS";

// ---- values -------------------------------------------------------------------

// "true"/"false" in any case -> boolean; a decimal integer -> integer; a real
// number in decimal or exponent notation -> real; "[...]" or "{...}" that
// parses as a JSON array or object -> that value; anything else unchanged.
nlohmann::ordered_json convert_to_nearest_type(const std::string& text);
// "key=value" items -> mapping of keys to converted values (a later key
// replaces an earlier value). UsageError "Invalid variable format: '<item>'.
// Expected 'key=value'." for an item without "=".
nlohmann::ordered_json convert_input_multiply(const std::vector<std::string>& items);

// ---- UUIDs --------------------------------------------------------------------

// After removing "urn:", "uuid:", surrounding braces and all hyphens, exactly
// 32 hexadecimal digits (any case) remain.
bool is_valid_uuid(const std::string& text);
// Only texts can be UUIDs here.
bool is_valid_uuid(const nlohmann::ordered_json& value);
// The canonical lower-case hyphenated form, or nullopt when not a UUID.
std::optional<std::string> canonical_uuid(const std::string& text);
// A new random (version 4) UUID in canonical form.
std::string new_uuid4();

// ---- texts and paths ----------------------------------------------------------

// `text` without the leading and trailing characters of `chars` (white
// space by default).
std::string trim(std::string_view text, std::string_view chars = " \t\r\n\f\v");

// "512.00 B", "1.50 KB"; units B, KB, MB, GB, TB (1024 steps).
std::string human_readable_size(double size, int decimal_places = 2);
// The last component of the working directory.
std::string current_dir_name();

// ---- installation names -------------------------------------------------------

std::string installation_net_name(const std::string& name);        // "<name>-net"
std::string installation_boot_net_name(const std::string& name);   // "<name>-boot-net"
std::string installation_bootstrap_name(const std::string& name);  // "<name>-bootstrap"
// The bootstrap domain name with every "-bootstrap" removed.
std::string installation_name_from_bootstrap(const std::string& bootstrap_name);

// ---- URLs ---------------------------------------------------------------------

// The first address the URL's host name resolves to. InvalidValue "Invalid
// URL: no hostname found"; ZelvornException "Failed to resolve hostname
// <host>: <reason>".
std::string get_ip_from_url(const std::string& url);
// Scheme, "://" and network location of the URL (no path, query or fragment).
std::string get_base_url(const std::string& url);

// ---- files --------------------------------------------------------------------

// Developer public keys: the explicit key file, else $VTR_DEV_KEYS when set
// and not empty, else the fallback key file, else nothing. A key file that
// is not an existing regular file is InvalidValue "Invalid path to the
// developer keys: <path>". A leading "~" is expanded.
std::optional<std::string> get_keys_by_path_or_env(const std::optional<std::string>& path,
                                                   const std::optional<std::string>& fallback = {});

// The build configuration of a project and the path it was read from:
// "<dir>/<file_name>", "<dir>/zelvorn/<file_name>", "<dir>/vintrel/vintrel.yaml",
// the first that exists. FileNotFound "zelvorn configuration file not found".
std::pair<nlohmann::ordered_json, std::string> get_zelvorn_config(
    const std::string& project_dir, const std::string& file_name = "zelvorn.yaml");
// The build-configuration schema ("spec/zelvorn_spec.yaml" of the data directory).
nlohmann::ordered_json load_spec();

// ---- waiting ------------------------------------------------------------------

// Polls `predicate` every `step` seconds, printing "<title> ... " with a
// turning "-\|/" on standard output, then "<title> ... ok". Throws
// TimeoutError "Timeout after <timeout> seconds" when more than `timeout`
// seconds have passed.
void wait_for(const std::function<bool()>& predicate, double timeout = 120.0, double step = 0.5,
              const std::string& title = "");

// ---- process ------------------------------------------------------------------

// Whether a debugger (a tracer) is attached to the process.
bool is_debugging();

// The number of CPUs this process may run on (its affinity mask, which
// taskset, cgroups' cpusets and container runtimes narrow), at least 1. Size
// thread pools from this, not from the machine's count of processors.
unsigned usable_cpus();

}  // namespace zelvorn::cli
