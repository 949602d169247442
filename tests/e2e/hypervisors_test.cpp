// Hypervisor records: add and update bodies, the driver spec merge and the
// refusal of both spec options before any request.
#include <gtest/gtest.h>

#include "sandbox_cli.hpp"

using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::SandboxCli;

namespace {

// Used by the tests below as the sandbox collection to seed; the trailing slash belongs to the
// path.
constexpr const char* HYPERVISORS = "/v1/compute/hypervisors/";
constexpr const char* HV_UUID = "aaaaaaaa-1111-4222-8333-444444444444";

using Hypervisors = SandboxCli;

TEST_F(Hypervisors, AddSendsAnEmptyDriverSpecAndOnlyGivenSizing) {
  ASSERT_OK(zelvorn({"compute", "h", "a", "-u", HV_UUID}));
  EXPECT_EQ(last_body(), json::parse(std::string(R"({"uuid":")") + HV_UUID +
                                     R"(","name":"hypervisor","description":"","driver_spec":{}})"));
  ASSERT_OK(zelvorn({"c", "hypervisors", "add", "-n", "hv2", "--avail-cores", "8", "--cores-ratio", "1.5", "-m", "hw",
                     "--driver-spec", "uri=qemu:///system", "--driver-spec", "n=3"}));
  json body = last_body();
  // Values in --driver-spec are typed by their text: `n=3` arrives as the number 3, while the uri
  // stays a string. The machine type `hw` is sent in upper case, and sizing that was not given has
  // no key at all.
  EXPECT_EQ(body["driver_spec"], json::parse(R"({"uri":"qemu:///system","n":3})"));
  EXPECT_EQ(body["avail_cores"], 8);
  EXPECT_EQ(body["cores_ratio"], 1.5);
  EXPECT_EQ(body["machine_type"], "HW");
  EXPECT_FALSE(body.contains("avail_ram"));
}

TEST_F(Hypervisors, UpdateMergesOrReplacesTheDriverSpec) {
  server.create(HYPERVISORS, {{"uuid", HV_UUID}, {"name", "hv"}, {"driver_spec", {{"a", 0}, {"b", 2}}}});
  ASSERT_OK(zelvorn({"compute", "h", "u", "hv", "--driver-spec", "a=1"}));
  // The PUT carries the merged spec, not just the change: the stored {"a":0,"b":2} with a=1 on top
  // gives {"a":1,"b":2}. With --driver-spec-full below, b is gone.
  EXPECT_EQ(last_body("PUT"), json::parse(R"({"driver_spec":{"a":1,"b":2}})"));
  ASSERT_OK(zelvorn({"compute", "h", "update", HV_UUID, "--driver-spec-full", "a=1", "-D", "rack 3"}));
  EXPECT_EQ(last_body("PUT"), json::parse(R"({"description":"rack 3","driver_spec":{"a":1}})"));

  // Taken before the refused run, so that an equal count afterwards also rules out a lookup of
  // `hv` by name.
  const auto before = calls().size();
  auto r = zelvorn({"compute", "h", "u", "hv", "--driver-spec", "a=1", "--driver-spec-full", "b=2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "Both --driver-spec and --driver-spec-full are set. Use only one.")) << r.out << r.err;
  EXPECT_EQ(calls().size(), before);
}

TEST_F(Hypervisors, ListColumns) {
  server.create(HYPERVISORS, {{"uuid", HV_UUID}, {"name", "hv"}, {"machine_type", "VM"}, {"all_cores", 16},
                              {"avail_cores", 12}, {"all_ram", 65536}, {"avail_ram", 32768}, {"status", "ACTIVE"}});
  auto r = zelvorn({"compute", "hypervisors", "list", "-o", "json"});
  ASSERT_OK(r);
  auto rows = json::parse(r.out);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> keys;
  // The keys are collected in the order they were printed, so the comparison fixes the order of
  // the columns as well as their names.
  for (auto& [key, value] : rows[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "name", "machine type", "all cores", "avail cores", "all ram",
                                            "avail ram", "status"}));
}

}  // namespace
