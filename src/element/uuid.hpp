// Name-based (version 5, SHA-1) UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvorn::build {

class Uuid {
 public:
  std::array<std::uint8_t, 16> bytes{};

  // Canonical 8-4-4-4-12 text (any case); throws std::invalid_argument otherwise.
  static Uuid parse(std::string_view text);
  // Lower-case 8-4-4-4-12 text.
  std::string str() const;
  bool operator==(const Uuid&) const = default;
};

// The version-5 UUID of `name` (hashed as given, UTF-8) in `ns`.
Uuid uuid5(const Uuid& ns, std::string_view name);

}  // namespace zelvorn::build
