/*
 * Parses and prints IPv4 addresses held as 32-bit numbers, with the first group in the highest
 * byte. A network made by parse has a prefix of 0 to 32 and no host bits, which the mask, size and
 * index arithmetic relies on.
 */
#include "stand/ipv4.hpp"

#include <fmt/format.h>

#include "cli/errors.hpp"

namespace zelvorn::stand {

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  std::uint32_t out = 0;
  std::size_t pos = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    unsigned value = 0;
    // Taking at most three digits keeps value from overflowing; a fourth digit then fails the test
    // for a dot or for the end.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
      value = value * 10 + static_cast<unsigned>(text[pos++] - '0');
    if (pos == start || value > 255) return std::nullopt;
    out = (out << 8) | value;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::string ipv4_text(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

Ipv4Network Ipv4Network::parse(const std::string& text) {
  // Without a slash, substr takes the whole text and the prefix stays 32.
  const auto slash = text.find('/');
  const auto address = parse_ipv4(text.substr(0, slash));
  int prefix = 32;
  if (slash != std::string::npos) {
    const std::string p = text.substr(slash + 1);
    if (p.empty() || p.size() > 2 || p.find_first_not_of("0123456789") != std::string::npos)
      throw InvalidValue(fmt::format("'{}' does not appear to be an IPv4 network", text));
    prefix = std::stoi(p);
  }
  if (!address || prefix > 32) throw InvalidValue(fmt::format("'{}' does not appear to be an IPv4 network", text));
  Ipv4Network net{*address, prefix};
  if ((*address & net.mask()) != *address) throw InvalidValue(fmt::format("{} has host bits set", text));
  return net;
}

// Shifting a 32-bit value by 32 is undefined, hence the case for prefix 0. Prefix 24 shifts by 8
// and gives 0xffffff00.
std::uint32_t Ipv4Network::mask() const {
  return prefix == 0 ? 0 : static_cast<std::uint32_t>(0xffffffffu << (32 - prefix));
}
std::string Ipv4Network::str() const { return fmt::format("{}/{}", ipv4_text(address), prefix); }
std::string Ipv4Network::netmask() const { return ipv4_text(mask()); }
// A /0 has 2^32 addresses, one more than 32 bits can count.
std::uint64_t Ipv4Network::size() const { return std::uint64_t{1} << (32 - prefix); }

std::string Ipv4Network::at(std::uint64_t index) const {
  if (index >= size()) throw InvalidValue(fmt::format("Network {} has no address at index {}", str(), index));
  return ipv4_text(address + static_cast<std::uint32_t>(index));
}

}  // namespace zelvorn::stand
