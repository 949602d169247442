// `zelvorn dns`: domains and their records.
#include <fmt/format.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/utils.hpp"
#include "commands/resources/families.hpp"
#include "commands/resources/family_commands.hpp"

namespace zelvorn::resources {

using cli::Kind;
using cli::Params;

namespace {

// Domain commands use this path as it stands, while the record path below has to be filled in
// before a request can be sent to it.
constexpr const char* DOMAINS = "/v1/dns/domains/";
constexpr const char* RECORDS = "/v1/dns/domains/{domain_uuid}/records/";
// Shared by add and update so that both accept the same types. choice_option passes a value on as
// spelled here, so "txt" is sent as "TXT".
const std::vector<std::string> RECORD_TYPES{"A", "NS", "SOA", "TXT"};

// Fills the placeholder in RECORDS from --domain-uuid: "d1" gives /v1/dns/domains/d1/records/.
// record_update needs this because it calls update_entity itself, whereas record_add hands the
// unfilled template to add_command.
std::string records_of(const Params& p) { return api::fill_collection(RECORDS, json{{"domain_uuid", p.str("domain_uuid")}}); }

cli::CommandPtr domain_add() {
  return add_command(
      {.entity_collection = DOMAINS,
       .help = "Add a new domain",
       .options = {api::uuid_option("--project-id", "-p", "Name of the project in which to deploy the domain", true),
                   api::text_option("--name", "-n", "Name of the domain", "example_domain"),
                   api::flag_option("--sync-to-ecosystem", "-s", "Sync the domain to the ecosystem")},
       .body = [](Params& p) {
         // All three fields are sent on every add. A missing --name falls back to
         // "example_domain", and --project-id is a required option.
         return json{{"project_id", p.str("project_id")},
                     {"name", p.str("name")},
                     {"sync_to_ecosystem", p.flag("sync_to_ecosystem")}};
       }},
      "UUID of the domain");
}

cli::CommandPtr domain_update() {
  return leaf("update", "Update domain", {api::argument("uuid", "UUID or name of the domain")},
              {api::text_option("--name", "-n", "Name of the domain"),
               api::flag_option("--sync-to-ecosystem", "-s", "Sync the domain to the ecosystem")},
              [](Params& p) {
                json body = json::object();
                put_text(body, "name", p, "name");
                // Unlike the name, which is left out when not given, the flag is written each
                // time: `update X -n new` sends {"name":"new","sync_to_ecosystem":false}.
                body["sync_to_ecosystem"] = p.flag("sync_to_ecosystem");
                auto client = client_of(p);
                // The argument goes on as typed, since it may be a name as well as a UUID.
                cli::show_data(api::update_entity(client, DOMAINS, p.str("uuid"), body));
              });
}

// Used by both record commands. There is no default and the option is required, because RECORDS
// cannot be filled without a domain.
cli::Option domain_option() {
  return api::text_option("--domain-uuid", "-d", "UUID of the domain", std::nullopt, true);
}

cli::CommandPtr record_add() {
  return add_command(
      {.entity_collection = RECORDS,
       .help = "Add a new record",
       .options = {api::uuid_option("--project-id", "-p", "UUID of the project in which to deploy the record", true),
                   [] {
                     // choice_option takes no `required` parameter, so the lambda sets it on a
                     // local copy and is called on the spot to yield the finished option.
                     auto o = choice_option("--record-type", "", "Type of the record", RECORD_TYPES);
                     o.required = true;
                     return o;
                   }(),
                   int_option("--ttl", "", "Time to live in seconds", 3600), int_option("--prio", "", "Priority"),
                   api::flag_option("--disabled", "", "The record is disabled"),
                   multi_option("--record", "", "Record field as key=value"), domain_option()},
       .body = [](Params& p) {
         const std::string type = p.str("record_type");
         json record = cli::convert_input_multiply(p.list("record"));
         // Runs after the conversion, so a kind given through --record wins over the record type.
         if (!record.contains("kind")) record["kind"] = type;
         // Without --prio the field is sent as an explicit null, not left out.
         json prio = nullptr;
         if (auto v = p.integer("prio")) prio = *v;
         // 3600 is both the default of --ttl above and the fallback here; change the two together.
         return json{{"project_id", p.str("project_id")}, {"type", type},
                     {"ttl", p.integer("ttl").value_or(3600)}, {"prio", prio},
                     {"disabled", p.flag("disabled")},     {"record", record}};
       }},
      "UUID of the record");
}

// Sends a partial body. --ttl has no default here, so `--ttl 60` alone gives
// {"ttl":60,"disabled":false} and leaves out type, prio and record.
cli::CommandPtr record_update() {
  return leaf("update", "Update record", {api::argument("uuid", "UUID or name of the record")},
              {choice_option("--record-type", "", "Type of the record", RECORD_TYPES),
               int_option("--ttl", "", "Time to live in seconds"), int_option("--prio", "", "Priority"),
               api::flag_option("--disabled", "", "The record is disabled"),
               multi_option("--record", "", "Record field as key=value"), domain_option()},
              [](Params& p) {
                json body = json::object();
                put_text(body, "type", p, "record_type");
                put_int(body, "ttl", p, "ttl");
                put_int(body, "prio", p, "prio");
                body["disabled"] = p.flag("disabled");
                // The pairs are not merged with the stored record: the object sent holds just the
                // keys given on the command line.
                if (auto pairs = p.list("record"); !pairs.empty()) body["record"] = cli::convert_input_multiply(pairs);
                auto client = client_of(p);
                cli::show_data(api::update_entity(client, records_of(p), p.str("uuid"), body));
              });
}

}  // namespace

cli::CommandPtr make_dns_group() {
  auto dns = cli::make_group("dns", "dns group in the Zelvorn installation");
  auto domains = api::create_entity_group(
      {.entity_name = "domain",
       .entity_collection = DOMAINS,
       .fields_map = {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}}});
  domains->add(domain_add(), {"a"}).add(domain_update(), {"u"});
  // The parent "domain" goes with the {domain_uuid} placeholder in RECORDS.
  auto records = api::create_entity_group({.entity_name = "record",
                                           .entity_collection = RECORDS,
                                           .fields_map = {{"UUID", "uuid"},
                                                          {"Project", "project_id"},
                                                          {"Name", "name"},
                                                          {"Type", "type"},
                                                          {"TTL", "ttl"},
                                                          {"Record", "record"},
                                                          {"Disabled", "disabled"}},
                                           .parents = {"domain"}});
  records->add(record_add(), {"a"}).add(record_update(), {"u"});
  // With these aliases `zelvorn dns r u` reaches the record update.
  dns->add(domains, {"d"}).add(records, {"r"});
  return dns;
}

}  // namespace zelvorn::resources
