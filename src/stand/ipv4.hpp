// IPv4 addresses and networks as the stand records use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvorn::stand {

// "a.b.c.d" with four decimal groups of 0..255 (no leading "+", no blanks).
std::optional<std::uint32_t> parse_ipv4(const std::string& text);
std::string ipv4_text(std::uint32_t address);

struct Ipv4Network {
  std::uint32_t address = 0;  // the network address (host bits clear)
  int prefix = 0;

  // "a.b.c.d/p" (a bare address is /32). Strict: host bits set are refused.
  // InvalidValue naming the text otherwise.
  static Ipv4Network parse(const std::string& text);
  std::string str() const;  // "a.b.c.d/p"
  std::uint32_t mask() const;
  std::string netmask() const;  // dotted
  std::uint64_t size() const;
  // The address at `index` from the network address (index 1 is the first host).
  std::string at(std::uint64_t index) const;
  bool contains(std::uint32_t ip) const { return (ip & mask()) == address; }
};

}  // namespace zelvorn::stand
