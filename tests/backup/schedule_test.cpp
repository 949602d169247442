// Credentials from the environment, the schedule's waits and due times, and
// domain selection.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backup/commands.hpp"
#include "backup/creds.hpp"
#include "backup/schedule.hpp"
#include "cli/errors.hpp"

namespace zelvorn::backup {
namespace {

// Tests the timing, credential and selection code without waiting or touching a host. EnvGuard
// sets the two variables for one scope, and a null value leaves a variable unset. The schedule
// runs on a fake clock whose sleep moves the time forward at once, with Recorder in place of a
// real backuper, until the clock ends the loop by throwing Stop. Domain names come from a lambda
// in VirtOps.
struct EnvGuard {
  EnvGuard(const char* key, const char* iv) {
    set(ENV_BACKUP_KEY, key);
    set(ENV_BACKUP_IV, iv);
  }
  // Both variables end up unset, whatever they held before the guard.
  ~EnvGuard() {
    ::unsetenv(ENV_BACKUP_KEY);
    ::unsetenv(ENV_BACKUP_IV);
  }
  static void set(const char* name, const char* value) {
    // setenv must not be given a null value, and an empty string is a case of its own: the
    // variable then exists but is empty.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST(EncryptionCreds, EnvironmentChecksAndPadding) {
  const std::string missing = "Define environment variables VTR_DEV_BACKUP_KEY and VTR_DEV_BACKUP_IV.";
  const std::string length = "Key and IV must be greater or equal than 6 bytes and less or equal to 16 bytes.";
  struct Case {
    const char* key;
    const char* iv;
    std::string error;
  };
  // An empty value counts as missing, not as too short. The length limits are tried on both sides:
  // 5 characters fail and 6 pass, 17 fail and 16 pass.
  for (const auto& c : std::vector<Case>{{nullptr, "abcdef", missing},
                                         {"abcdef", "", missing},
                                         {"abcde", "abcdef", length},
                                         {"abcdef", "abcdefghijklmnopq", length},
                                         {"abcdef", "abcdefghijklmnop", ""},
                                         {"ééééééé", "abcdef", ""}}) {
    SCOPED_TRACE(std::string(c.key ? c.key : "(unset)") + " / " + (c.iv ? c.iv : "(unset)"));
    EnvGuard env(c.key, c.iv);
    if (c.error.empty()) {
      EXPECT_NO_THROW(EncryptionCreds::validate_env());
    } else {
      try {
        EncryptionCreds::validate_env();
        ADD_FAILURE() << "accepted";
      } catch (const InvalidValue& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
  EnvGuard env("abcdef", "0123456789abcdef");
  auto creds = EncryptionCreds::from_env();
  // Padding uses the character '0', not zero bytes: 6 characters gain 10 to make 16.
  EXPECT_EQ(creds.key, "abcdef0000000000");
  EXPECT_EQ(creds.iv, "0123456789abcdef");
  // Non-ASCII passes the length check but encodes to more than 16 bytes.
  auto wide = EncryptionCreds::from_values("ééééééé", "abcdef");
  // Seven two-byte characters and nine '0' make 16 characters but 23 bytes.
  EXPECT_EQ(utf8_length(wide.key), 16u);
  EXPECT_GT(wide.key.size(), 16u);
}

TEST(Schedule, FirstWait) {
  const int day = 86400, hour = 3600;
  struct Case {
    int period;
    std::optional<int> offset, start;
    int now;
    int wait;
  };
  // A start time waits for its next occurrence whatever the period: in the last case midnight is
  // 86399 seconds away at 00:00:01, although the period is three days.
  for (const auto& c : std::vector<Case>{
           {day, std::nullopt, std::nullopt, 5 * hour, day},           // the period
           {day, 300, std::nullopt, 5 * hour, 300},                     // --offset 5m
           {day, std::nullopt, 2 * hour, 1 * hour, hour},               // 01:00 -> 02:00
           {day, std::nullopt, 2 * hour, 2 * hour, day},                // same time waits a day
           {day, std::nullopt, 2 * hour, 23 * hour, 3 * hour},          // past: tomorrow
           {3 * day, std::nullopt, 0, 1, day - 1},
       }) {
    EXPECT_EQ(first_wait(c.period, c.offset, c.start, c.now), c.wait) << c.period << " " << c.now;
  }
  try {
    first_wait(hour, std::nullopt, 2 * hour, 0);
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "The '--start' option requires the period to be at least 1 day (1d).");
  }
  try {
    first_wait(day, 300, 2 * hour, 0);
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(),
                 "Options '--start' and '--offset' cannot be used together. Choose one. By default, --offset is used.");
  }
}

TEST(Schedule, TimeOfDayAndPeriods) {
  // Fields may have one digit: 2:5:7 is 7200 + 300 + 7 = 7507 seconds.
  EXPECT_EQ(parse_time_of_day("16:00:00"), 57600);
  EXPECT_EQ(parse_time_of_day("2:5:7"), 7507);
  for (const char* bad : {"", "16:00", "24:00:00", "12:60:00", "12:00:61", "ab:cd:ef", "12:00:00x", "123:00:00"}) {
    EXPECT_FALSE(parse_time_of_day(bad)) << bad;
  }
  EXPECT_EQ(period_seconds("5m"), 300);
  EXPECT_EQ(period_seconds("7d"), 604800);
  EXPECT_EQ(backup_periods().size(), 11u);
  // Well formed, but not one of the listed periods, so it is refused and not computed.
  EXPECT_THROW(period_seconds("2d"), std::invalid_argument);
}

// A backuper that records its calls.
struct Recorder : AbstractBackuper {
  std::vector<std::string> calls;
  std::function<void()> on_backup;
  void backup(const std::vector<std::string>& domains, bool compress, const std::optional<EncryptionCreds>&,
              const json&) override {
    calls.push_back("backup " + std::to_string(domains.size()) + (compress ? " compressed" : ""));
    // Calling an empty std::function throws, so the hook is optional only because of this check.
    if (on_backup) on_backup();
  }
  void rotate(int limit) override { calls.push_back("rotate " + std::to_string(limit)); }
  void cleanup() override {}
  void restore(const json&) override {}
};

// Not derived from std::exception, so a handler for failed backups that catches that type cannot
// swallow it.
struct Stop {};

TEST(Schedule, DueTimesAdvanceByWholePeriodsWithoutDrift) {
  using namespace std::chrono;
  auto now = system_clock::from_time_t(1'700'000'000);
  const auto first = now;
  std::vector<long> sleeps;
  Clock clock;
  clock.now = [&] { return now; };
  clock.sleep = [&](system_clock::duration d) {
    sleeps.push_back(duration_cast<seconds>(d).count());
    now += d;
    // Thrown after the time has moved, so the fourth wait is counted in now.
    if (sleeps.size() == 4) throw Stop{};
  };
  Recorder backuper;
  int run = 0;
  // The second backup takes longer than a period.
  backuper.on_backup = [&] { now += seconds(++run == 2 ? 150 : 10); };
  Schedule schedule;
  schedule.period = 60;
  schedule.offset = 300;
  schedule.rotate = 3;
  schedule.compress = true;
  testing::internal::CaptureStdout();
  EXPECT_THROW(run_schedule(schedule, backuper, [] { return std::vector<std::string>{"a", "b"}; }, clock), Stop);
  const std::string out = testing::internal::GetCapturedStdout();
  // Backup 1 runs 300..310 (due 360); backup 2 runs 360..510, past its due
  // times 420 and 480, so backups 3 (510..520) and 4 (520..530) follow at
  // once; backup 4 waits for 540, backup 5 (540..550) for 600.
  EXPECT_EQ(sleeps, (std::vector<long>{300, 50, 10, 50}));
  // The four waits add up to 410 seconds and the five backups to 10 + 150 + 3 × 10 = 190.
  EXPECT_EQ(now - first, seconds(600));
  EXPECT_EQ(backuper.calls.front(), "backup 2 compressed");
  EXPECT_EQ(backuper.calls[1], "rotate 3");
  EXPECT_NE(out.find("Current time: "), std::string::npos);
  EXPECT_NE(out.find("Next backup at: " + format_local(first + seconds(300))), std::string::npos);
  // Counted from the due time 300 and not from the backup's end at 310, which would give 370.
  EXPECT_NE(out.find("Next backup at: " + format_local(first + seconds(360))), std::string::npos);
  EXPECT_NE(out.find("Backup started at " + format_local(first + seconds(300))), std::string::npos);
}

TEST(DomainSelection, NamesExclusionsAndAbsence) {
  VirtOps ops;
  std::vector<std::string> states;
  ops.list_domains = [&](const std::string& state) {
    states.push_back(state);
    return std::vector<std::string>{"vm-1", "vm-2", "db", "Vm-3", "web1"};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(select_domains(ops, {}, {}, true), (V{"vm-1", "vm-2", "db", "Vm-3", "web1"}));
  // Patterns are case-sensitive, so Vm-3 stays.
  EXPECT_EQ(select_domains(ops, {}, {"vm-*"}, true), (V{"db", "Vm-3", "web1"}));
  EXPECT_EQ(select_domains(ops, {}, {"web?", "[dv]*"}, true), (V{"Vm-3"}));
  // The result follows the host's order, not that of the request.
  EXPECT_EQ(select_domains(ops, {"db", "vm-2"}, {}, true), (V{"vm-2", "db"}));
  // With false as the last argument unknown names are dropped silently; with true, as below, they
  // are all listed in one error.
  EXPECT_EQ(select_domains(ops, {"db", "vm1", "x"}, {}, false), (V{"db"}));
  try {
    select_domains(ops, {"db", "vm1", "x"}, {}, true);
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_STREQ(e.what(), "Domains vm1, x not found");
  }
  EXPECT_EQ(states.front(), "all");
}

}  // namespace
}  // namespace zelvorn::backup
