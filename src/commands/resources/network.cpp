// `zelvorn network`: load balancers with their pools, vhosts and routes, and
// border gateways with their source-NAT rules and port forwards.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "commands/resources/families.hpp"
#include "commands/resources/family_commands.hpp"

namespace zelvorn::resources {

using cli::Params;

namespace {

// Builds the network command tree, whose groups come from declarative entity descriptions, and
// adds hand-written commands for editing the rule lists of a border. Specs typed by the user are
// parsed into JSON rules by functions that throw CommandError on malformed text. A rule edit
// parses its arguments first, then reads the border, filters the current list in memory, and sends
// the whole resulting list back under a single field. Adding drops an entry with the same key
// before appending, so it also serves as replace, while deleting fails when nothing matched. The
// key is the source CIDR for SNAT rules and the protocol plus listen port for forwards.
constexpr const char* LOAD_BALANCERS = "/v1/network/lb/";
// Placeholders in braces stand for the UUIDs of the enclosing entities. The parents lists given in
// make_network_group line up with them, outermost first, so a path and its parents list have to
// change together.
constexpr const char* BACKEND_POOLS = "/v1/network/lb/{lb_uuid}/backend_pools/";
constexpr const char* VHOSTS = "/v1/network/lb/{lb_uuid}/vhosts/";
constexpr const char* ROUTES = "/v1/network/lb/{lb_uuid}/vhosts/{vhost_uuid}/routes/";
constexpr const char* BORDERS = "/v1/network/border/";

// Shown to the user when a forward spec has the wrong shape. It has to stay in step with the
// grammar that parse_forward_spec accepts.
constexpr const char* FORWARD_FORMAT = "<tcp|udp>:<listen_port>:<to_host>:<to_port>[@<public_ip>][+nat]";

// The comparison is case-sensitive, so "TCP" is refused.
bool is_proto(const std::string& text) { return text == "tcp" || text == "udp"; }

// Empty text counts as not numeric, which all_of alone would accept. The lambda takes unsigned
// char because isdigit is undefined for negative values other than EOF, and a plain char can be
// negative for non-ASCII bytes.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Keeps empty fields, so the result has one part more than there are separators: "a::b" split at
// ':' gives "a", "" and "b", and empty text gives one empty part. parse_forward_spec depends on
// this when it counts fields.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A port as written in a spec; nullopt when it is not a decimal integer.
std::optional<long long> port_number(const std::string& text) {
  // Eighteen digits is the longest length at which every value fits a long long, so stoll cannot
  // throw out of range here. Signs and spaces fail the digit test, and leading zeros are accepted
  // but count towards the length: "0080" gives 80. No port range is applied at this point.
  if (!all_digits(text) || text.size() > 18) return std::nullopt;
  return std::stoll(text);
}

// A rule list of the border; absent or null counts as empty.
json rule_list(const json& border, const char* field) {
  // A value of any other non-array type is treated as empty too, so callers can iterate the result
  // and append to it without checking.
  auto found = border.find(field);
  return found == border.end() || !found->is_array() ? json::array() : *found;
}

// Writes one rule list back to the border and shows the result.
void write_rules(api::CollectionBaseClient& client, const json& border, const char* field, json rules) {
  // The UUID comes from the fetched border rather than from the command line, because the user may
  // have given a name. Only the one field is put in the update, which keeps the border's other
  // values out of the request.
  const std::string uuid = cli::value_text(border.value("uuid", json("")));
  cli::show_data(api::update_entity(client, BORDERS, uuid, json{{field, std::move(rules)}}));
}

// Decides whether a stored forward occupies the given protocol and listen port; the public IP and
// the destination play no part. The object test comes first because value() throws on other JSON
// types.
bool same_forward(const json& forward, const std::string& proto, long long port) {
  if (!forward.is_object() || forward.value("proto", json("")) != proto) return false;
  const json listen = forward.value("listen_port", json());
  // A stored port may be a number or a string of digits, so 8080 and "8080" both match port 8080.
  // A string that is not a number yields nullopt, which never equals a port, and any other type is
  // no match.
  if (listen.is_number_integer()) return listen.get<long long>() == port;
  return listen.is_string() && port_number(listen.get<std::string>()) == port;
}

// Returns a copy without any of the forwards on this protocol and port, duplicates included, and
// keeps the order of the rest. Callers compare sizes to learn whether something was removed.
json without_forward(const json& forwards, const std::string& proto, long long port) {
  json kept = json::array();
  for (const auto& f : forwards) {
    if (!same_forward(f, proto, port)) kept.push_back(f);
  }
  return kept;
}

// Matches the CIDR as exact text, so two spellings of the same range count as different rules.
// Entries that are not objects are kept untouched.
json without_snat(const json& rules, const std::string& cidr) {
  json kept = json::array();
  for (const auto& r : rules) {
    if (!(r.is_object() && r.value("source_cidr", json("")) == cidr)) kept.push_back(r);
  }
  return kept;
}

// The VM sizes go into the type only for "core"; for the agent kind they are left out even if the
// user passed them. The fallbacks 1, 512 and 10 repeat the option defaults in border_add, so
// change both together.
json border_type(const Params& p) {
  if (p.str("kind") == "core") {
    return json{{"kind", "core"},
                {"cpu", p.integer("cpu").value_or(1)},
                {"ram", p.integer("ram").value_or(512)},
                {"disk_size", p.integer("disk_size").value_or(10)}};
  }
  return json{{"kind", "core_agent"}};
}

// Creates a border with its initial rules in one request. Unlike the later add commands, it does
// not filter repeated specs: each --snat and --forward becomes an entry, in the order given.
cli::CommandPtr border_add() {
  cli::Option kind = choice_option("--kind", "-k", "core_agent: the core node's agent; core: a dedicated VM gateway",
                                   {"core_agent", "core"}, "core_agent");
  // The option is held in a named variable so that this field can be set before it joins the
  // option list.
  kind.show_default = true;
  return add_command(
      {.entity_collection = BORDERS,
       .help = "Add a new border (NAT gateway)",
       .options = {api::text_option("--name", "-n", "Name of the border", "border"),
                   api::text_option("--description", "-D", "Description", ""),
                   api::uuid_option("--project-id", "-p", "Project UUID", true),
                   api::uuid_option("--node", "", "Target compute node (border_node); wins over --kind"), kind,
                   int_option("--cpu", "", "VM vCPUs (kind=core)", 1),
                   int_option("--ram", "", "VM RAM MB (kind=core)", 512),
                   int_option("--disk-size", "", "VM disk GB (kind=core)", 10),
                   multi_option("--snat", "-s", "SNAT rule: <source_cidr> (masquerade) or <source_cidr>=<snat_to>"),
                   multi_option("--forward", "-f",
                                "DNAT forward: <tcp|udp>:<listen_port>:<to_host>:<to_port>[@<public_ip>]")},
       .body = [](Params& p) {
         // A bad spec throws while the body is being built, so no body is returned. Both lists are
         // present in the body even when no rule was given, as empty arrays.
         json snat = json::array(), forwards = json::array();
         for (const auto& spec : p.list("snat")) snat.push_back(parse_snat_spec(spec));
         for (const auto& spec : p.list("forward")) forwards.push_back(parse_forward_spec(spec));
         json body{{"name", p.str("name")},
                   {"description", p.str("description")},
                   {"project_id", p.str("project_id")},
                   {"type", border_type(p)},
                   {"snat_rules", std::move(snat)},
                   {"forwards", std::move(forwards)}};
         // The type object is already in the body at this point, whether or not a node was named,
         // so this code does not itself choose between the two.
         put_text(body, "node", p, "node");
         return body;
       }},
      "UUID of the border");
}

cli::Argument border_argument() { return api::argument("border", "UUID or name of the border"); }

// Replaces a rule with the same source CIDR or adds a new one. Either way the rule ends up last in
// the list, so replacing one can change its position.
cli::CommandPtr snat_add() {
  return leaf("snat-add", "Add a SNAT rule to a border", {border_argument(), api::argument("spec", "SNAT rule")}, {},
              [](Params& p) {
                // Parsing comes before the client is made and the border is read, so a malformed
                // spec fails early.
                json rule = parse_snat_spec(p.str("spec"));
                auto client = client_of(p);
                json border = api::get_entity(client, BORDERS, p.str("border"));
                // The CIDR is read from the rule here, before the rule is moved into the list on
                // the next line; swapping the two steps would read a moved-from object.
                json rules = without_snat(rule_list(border, "snat_rules"), rule["source_cidr"]);
                rules.push_back(std::move(rule));
                write_rules(client, border, "snat_rules", std::move(rules));
              });
}

cli::CommandPtr snat_del() {
  return leaf("snat-del", "Remove a SNAT rule (by source CIDR)",
              {border_argument(), api::argument("source_cidr", "Source CIDR of the rule")}, {}, [](Params& p) {
                const std::string cidr = p.str("source_cidr");
                auto client = client_of(p);
                json border = api::get_entity(client, BORDERS, p.str("border"));
                json rules = rule_list(border, "snat_rules");
                json kept = without_snat(rules, cidr);
                // An unchanged size means that no entry matched. Throwing here skips the write and
                // tells the user that the CIDR was not found.
                if (kept.size() == rules.size()) throw CommandError("No SNAT rule for " + cidr);
                write_rules(client, border, "snat_rules", std::move(kept));
              });
}

// Works like snat_add, but with the protocol and listen port as key: adding "tcp:80:b:81" replaces
// an existing forward from tcp port 80 to another host, while one on udp port 80 stays.
cli::CommandPtr forward_add() {
  return leaf("forward-add", "Add a DNAT forward to a border", {border_argument(), api::argument("spec", "Forward")},
              {}, [](Params& p) {
                json forward = parse_forward_spec(p.str("spec"));
                auto client = client_of(p);
                json border = api::get_entity(client, BORDERS, p.str("border"));
                // get<long long>() is sure to succeed, since parse_forward_spec stores the listen
                // port as an integer. Both key values are read before the forward is moved.
                json forwards = without_forward(rule_list(border, "forwards"), forward["proto"],
                                                forward["listen_port"].get<long long>());
                forwards.push_back(std::move(forward));
                write_rules(client, border, "forwards", std::move(forwards));
              });
}

// Needs only the key, not the full spec, so a forward can be removed without knowing its
// destination. The removal ignores the public IP: forwards that share a protocol and port go
// together.
cli::CommandPtr forward_del() {
  return leaf("forward-del", "Remove a DNAT forward (by <tcp|udp>:<listen_port>)",
              {border_argument(), api::argument("listen", "<tcp|udp>:<listen_port>")}, {}, [](Params& p) {
                const std::string listen = p.str("listen");
                auto [proto, port] = parse_forward_key(listen);
                auto client = client_of(p);
                json border = api::get_entity(client, BORDERS, p.str("border"));
                json forwards = rule_list(border, "forwards");
                json kept = without_forward(forwards, proto, port);
                // The message repeats the user's own text, and nothing is written when no forward
                // matched.
                if (kept.size() == forwards.size()) throw CommandError("No forward on " + listen);
                write_rules(client, border, "forwards", std::move(kept));
              });
}

}  // namespace

// Without '=' the whole text is the source and the mode is masquerade, with an explicit null
// target. With it, the text splits at the first '=': "net=ip" gives source_cidr "net", mode "snat"
// and snat_to "ip". An empty source or target throws.
json parse_snat_spec(const std::string& spec) {
  auto eq = spec.find('=');
  if (eq == std::string::npos) {
    if (spec.empty()) throw CommandError(fmt::format("Invalid SNAT spec: '{}'", spec));
    return json{{"source_cidr", spec}, {"mode", "masquerade"}, {"snat_to", nullptr}};
  }
  std::string cidr = spec.substr(0, eq), target = spec.substr(eq + 1);
  if (cidr.empty() || target.empty()) throw CommandError(fmt::format("Invalid SNAT spec: '{}'", spec));
  return json{{"source_cidr", cidr}, {"mode", "snat"}, {"snat_to", target}};
}

// Takes the spec apart from the right, since the optional parts follow the four mandatory fields.
// For "tcp:8080:web:80@pub+nat" it strips "+nat", then cuts at '@' to get "pub", and splits the
// remaining "tcp:8080:web:80" into its fields.
json parse_forward_spec(const std::string& spec) {
  std::string rest = spec;
  const std::string suffix = "+nat";
  // The length test guards the unsigned subtraction, which would wrap around for text shorter than
  // the suffix.
  bool full_nat = rest.size() >= suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (full_nat) rest.resize(rest.size() - suffix.size());
  std::optional<std::string> public_ip;
  // The public IP is cut off before the split, so colons inside it are not counted as field
  // separators. It is copied out before the resize discards it.
  if (auto at = rest.find('@'); at != std::string::npos) {
    public_ip = rest.substr(at + 1);
    rest.resize(at);
  }
  auto parts = split(rest, ':');
  // Exactly four fields are required, so a destination host containing a colon is refused. A
  // trailing '@' with nothing after it is an error rather than a missing public IP.
  if (parts.size() != 4 || !is_proto(parts[0]) || (public_ip && public_ip->empty())) {
    throw CommandError(fmt::format("Invalid forward spec: '{}' (expected {})", spec, FORWARD_FORMAT));
  }
  auto listen = port_number(parts[1]), to = port_number(parts[3]);
  if (!listen || !to) throw CommandError(fmt::format("Invalid port in forward spec: '{}'", spec));
  // public_ip is present in either case, as null when not given, whereas full_nat is added only
  // when the suffix was there.
  json forward{{"proto", parts[0]},
               {"public_ip", public_ip ? json(*public_ip) : json(nullptr)},
               {"listen_port", *listen},
               {"to_host", parts[2]},
               {"to_port", *to}};
  if (full_nat) forward["full_nat"] = true;
  return forward;
}

// Parses the short form used for deletion. Everything after the first colon must be digits, so
// "tcp:80" gives {"tcp", 80} and a full forward spec is refused.
std::pair<std::string, long long> parse_forward_key(const std::string& key) {
  auto colon = key.find(':');
  std::optional<long long> port;
  // With no colon, substr takes the whole text; the port then stays empty and the check below
  // rejects the key.
  std::string proto = key.substr(0, colon);
  if (colon != std::string::npos) port = port_number(key.substr(colon + 1));
  if (!is_proto(proto) || !port) {
    throw CommandError(fmt::format("Invalid forward key: '{}' (expected <tcp|udp>:<listen_port>)", key));
  }
  return {proto, *port};
}

// Assembles the tree from entity descriptions: fields_map pairs a column title with the JSON field
// that fills it, and the braces in the add calls hold the short aliases.
cli::CommandPtr make_network_group() {
  auto network = cli::make_group("network", "network group in the Zelvorn installation");
  auto load_balancers = api::create_entity_group({.entity_name = "load_balancer",
                                                  .entity_collection = LOAD_BALANCERS,
                                                  .fields_map = {{"UUID", "uuid"},
                                                                 {"Project", "project_id"},
                                                                 {"Name", "name"},
                                                                 {"ipsv4", "ipsv4"},
                                                                 {"Type", "type"},
                                                                 {"Status", "status"}}});
  auto backend_pools = api::create_entity_group({.entity_name = "backend_pool",
                                                 .entity_collection = BACKEND_POOLS,
                                                 .fields_map = {{"UUID", "uuid"},
                                                                {"Project", "project_id"},
                                                                {"Name", "name"},
                                                                {"Balance", "balance"},
                                                                {"Endpoints", "endpoints"},
                                                                {"Status", "status"}},
                                                 .parents = {"lb"}});
  auto vhosts = api::create_entity_group({.entity_name = "vhost",
                                          .entity_collection = VHOSTS,
                                          .fields_map = {{"UUID", "uuid"},
                                                         {"Project", "project_id"},
                                                         {"Name", "name"},
                                                         {"Protocol", "protocol"},
                                                         {"Port", "port"},
                                                         {"Domains", api::text_or_empty("domains")},
                                                         {"Enabled", "enabled"},
                                                         {"External Sources", "external_sources"},
                                                         {"Status", "status"}},
                                          .parents = {"lb"}});
  // Routes sit two levels deep, so both parents are listed, in the order in which their UUIDs
  // occur in the path.
  auto routes = api::create_entity_group({.entity_name = "route",
                                          .entity_collection = ROUTES,
                                          .fields_map = {{"UUID", "uuid"},
                                                         {"Project", "project_id"},
                                                         {"Name", "name"},
                                                         {"Condition", "condition"},
                                                         {"Enabled", "enabled"},
                                                         {"Status", "status"}},
                                          .parents = {"lb", "vhost"}});
  auto borders = api::create_entity_group({.entity_name = "border",
                                           .entity_collection = BORDERS,
                                           .fields_map = {{"UUID", "uuid"},
                                                          {"Project", "project_id"},
                                                          {"Name", "name"},
                                                          {"Status", "status"},
                                                          {"Node", "node"},
                                                          {"Type", "type"},
                                                          {"IPs", "ipsv4"}}});
  // The rule commands hang directly on the border group, beside those that create_entity_group
  // supplies.
  borders->add(border_add()).add(snat_add()).add(snat_del()).add(forward_add()).add(forward_del());
  network->add(load_balancers, {"l"})
      .add(backend_pools, {"b"})
      .add(vhosts, {"v"})
      .add(routes, {"r"})
      .add(borders, {"bo"});
  return network;
}

}  // namespace zelvorn::resources
