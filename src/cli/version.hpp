// Release and project version numbers, and the one ordering of versions used
// wherever versions are compared: the widely used packaging scheme
// ("1.2.0", "v1.2", "1.0rc1", "1.0.post2", "1.0.dev3", "1.0+local", "1!2.0").
//
//   - the release segment compares numerically, missing trailing parts count
//     as 0 ("3.1" == "3.1.0");
//   - for one release: dev < pre-releases (a < b < rc) < final < post;
//   - a local label sorts after the same version without one;
//   - surrounding white space and a leading "v" are ignored, letters are
//     matched without regard to case.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorn::cli {

class Version {
 public:
  // A non-negative integer of any size, kept as its canonical digits.
  struct Number {
    std::string digits = "0";
    static Number of(std::string_view text);  // text: ASCII digits only
    std::strong_ordering operator<=>(const Number& other) const;
    bool operator==(const Number& other) const = default;
  };
  // One segment of a local label: a number or a lower-case word.
  struct LocalPart {
    bool numeric = false;
    std::string text;  // canonical digits, or the lower-case word
  };

  // nullopt when the text is not a version.
  static std::optional<Version> parse(std::string_view text);

  bool is_prerelease() const;  // a pre-release or a development release
  bool is_devrelease() const;
  bool is_postrelease() const;
  bool has_local() const { return !local_.empty(); }
  // The release segment; a part beyond the range of long long is clamped.
  std::vector<long long> release() const;
  std::string str() const;  // normalised form ("1.0rc1", "1.0.post2")

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }

 private:
  Number epoch_;
  std::vector<Number> release_;
  std::optional<std::pair<std::string, Number>> pre_;  // ("a"|"b"|"rc", n)
  std::optional<Number> post_;
  std::optional<Number> dev_;
  std::vector<LocalPart> local_;
};

}  // namespace zelvorn::cli
