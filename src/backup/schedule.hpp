// The backup schedule: periods, the first wait and the due times.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelvorn::backup {

// The values of --period and --offset with their length in seconds, in order.
const std::vector<std::pair<std::string, int>>& backup_periods();
// Seconds of a period value; std::invalid_argument for an unknown one.
int period_seconds(const std::string& period);

// "HH:MM:SS" as seconds since midnight; nullopt when it does not parse.
std::optional<int> parse_time_of_day(const std::string& text);

inline constexpr int SECONDS_PER_DAY = 86400;

// Seconds before the first backup. Without a start time: the offset, or the
// period when there is none. With one (seconds since midnight), the time left
// until it, a full day when it is now; `now_of_day` is the current local time
// of day in seconds. UsageError for a start time together with an offset or a
// period under a day.
int first_wait(int period, std::optional<int> offset, std::optional<int> start, int now_of_day);

// Local time as "%Y-%m-%d %H:%M:%S".
std::string format_local(std::chrono::system_clock::time_point time);
// Seconds since local midnight of `time`.
int local_time_of_day(std::chrono::system_clock::time_point time);

}  // namespace zelvorn::backup
