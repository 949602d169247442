/*
 * Turns backup schedule settings into seconds and works out the wait before the first backup. The
 * period table is the one source of accepted period values. A start time is parsed into seconds
 * since midnight, so first_wait can compare it directly with a current time of day in the unit
 * local_time_of_day returns.
 */
#include "backup/schedule.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "cli/errors.hpp"

namespace zelvorn::backup {

const std::vector<std::pair<std::string, int>>& backup_periods() {
  static const std::vector<std::pair<std::string, int>> periods = {
      {"1m", 60},     {"5m", 300},     {"15m", 900},    {"30m", 1800}, {"1h", 3600},     {"3h", 10800},
      {"6h", 21600},  {"12h", 43200},  {"1d", 86400},   {"3d", 259200}, {"7d", 604800},
  };
  return periods;
}

int period_seconds(const std::string& period) {
  for (const auto& [name, seconds] : backup_periods()) {
    if (name == period) return seconds;
  }
  throw std::invalid_argument("Unknown backup period: " + period);
}

std::optional<int> parse_time_of_day(const std::string& text) {
  int parts[3];
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ':') return std::nullopt;
      ++pos;
    }
    size_t digits = 0;
    int value = 0;
    // At most two digits are taken per part, so a third one fails the ':' or end-of-text check:
    // "012:00:00" is rejected, while "7:5:0" is accepted as 25200 + 300 = 25500.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 2) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    parts[i] = value;
  }
  if (pos != text.size() || parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

int first_wait(int period, std::optional<int> offset, std::optional<int> start, int now_of_day) {
  // Presence is tested, not the value, so an offset of 0 means no wait and does not fall back to
  // the period.
  if (!start) return offset ? *offset : period;
  if (offset) {
    throw UsageError(
        "Options '--start' and '--offset' cannot be used together. Choose one. By default, --offset is used.");
  }
  if (period < SECONDS_PER_DAY) throw UsageError("The '--start' option requires the period to be at least 1 day (1d).");
  // For a start of 10800 (03:00) and a current time of 82800 (23:00), the wait is 86400 - 82800 +
  // 10800 = 14400, four hours across midnight.
  return now_of_day < *start ? *start - now_of_day : SECONDS_PER_DAY - now_of_day + *start;
}

std::string format_local(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

int local_time_of_day(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

}  // namespace zelvorn::backup
