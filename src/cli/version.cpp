/*
 * Turns version text into epoch, release, pre-release, post-release, development and local
 * segments, prints them back in one normalised spelling, and ranks two versions. Parsing runs a
 * cursor once from left to right and takes the optional segments in a fixed order, so text left
 * over at the end means the input is not a version. Numbers stay as digit strings without leading
 * zeros, which lets them have any length, and both the comparison and the printing rely on that
 * form. Comparison goes segment by segment in order of weight and stops at the first difference.
 */
#include "cli/version.hpp"

#include <climits>

namespace zelvorn::cli {

namespace {

// Plain ASCII tests: the result does not depend on the locale, and negative char values are fine,
// unlike with the <cctype> functions.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_separator(char c) { return c == '-' || c == '_' || c == '.'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A cursor over the text being parsed. Every `take_*` either consumes what it
// looks for and returns it, or consumes nothing.
struct Cursor {
  std::string_view text;
  size_t pos = 0;

  bool at_end() const { return pos >= text.size(); }
  // Past the end this gives NUL, which is no digit, letter, separator or space, so the scanning
  // loops stop there without a bounds check of their own.
  char peek(size_t ahead = 0) const {
    return pos + ahead < text.size() ? text[pos + ahead] : '\0';
  }
  bool take_char(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  bool take_separator() {
    if (!is_separator(peek())) return false;
    ++pos;
    return true;
  }
  std::optional<std::string_view> take_digits() {
    size_t start = pos;
    while (is_digit(peek())) ++pos;
    if (pos == start) return std::nullopt;
    return text.substr(start, pos - start);
  }
  // Takes the first of `words` (matched without regard to case) that stands
  // at the cursor; the lists put a longer word before its prefixes.
  std::optional<std::string_view> take_word(std::initializer_list<std::string_view> words) {
    // The first match wins, so "alpha" has to stand before "a": otherwise "1.0alpha1" would match
    // "a" and leave "lpha1" behind. Words in the list must be lower case, since only the text is
    // lowered.
    for (std::string_view word : words) {
      if (text.size() - pos < word.size()) continue;
      bool same = true;
      for (size_t i = 0; i < word.size() && same; ++i) same = lower(text[pos + i]) == word[i];
      if (same) {
        pos += word.size();
        // Returns the list's own lower-case word, not the text as typed, so callers can compare
        // labels directly.
        return word;
      }
    }
    return std::nullopt;
  }
};

// "[-_.]? <label> [-_.]? <number>?" — the shape of the pre-release,
// post-release and development segments. Restores the cursor when no label
// follows.
std::optional<std::pair<std::string_view, std::optional<std::string_view>>> take_labelled(
    Cursor& cur, std::initializer_list<std::string_view> labels) {
  size_t start = cur.pos;
  cur.take_separator();
  auto label = cur.take_word(labels);
  if (!label) {
    // Gives back a separator that was taken above: in "1.0.post2" the pre-release attempt consumes
    // the ".", finds no label, and must leave ".post2" whole for the next attempt.
    cur.pos = start;
    return std::nullopt;
  }
  cur.take_separator();
  return std::make_pair(*label, cur.take_digits());
}

// A label without a number counts as 0, so "1.0rc" equals "1.0rc0".
Version::Number number_or_zero(const std::optional<std::string_view>& digits) {
  return digits ? Version::Number::of(*digits) : Version::Number{};
}

template <typename T>
std::strong_ordering compare_lists(const std::vector<T>& a, const std::vector<T>& b,
                                   std::strong_ordering (*cmp)(const T&, const T&)) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto c = cmp(a[i], b[i]);
    if (c != 0) return c;
  }
  // With equal common parts the shorter list sorts first. An empty local label is therefore below
  // any label, and "+a" is below "+a.1".
  return a.size() <=> b.size();
}

std::strong_ordering compare_numbers(const Version::Number& a, const Version::Number& b) {
  return a <=> b;
}

// Numbers sort above words; numbers by value, words by text.
std::strong_ordering compare_local(const Version::LocalPart& a, const Version::LocalPart& b) {
  if (a.numeric != b.numeric) return a.numeric ? std::strong_ordering::greater : std::strong_ordering::less;
  // The text of a numeric part is already canonical, so it can be wrapped in a Number as it is.
  if (a.numeric) return Version::Number{a.text} <=> Version::Number{b.text};
  return a.text <=> b.text;
}

// Ranks of the phases that order versions of one release.
enum Rank { kBelow = 0, kValue = 1, kAbove = 2 };

}  // namespace

Version::Number Version::Number::of(std::string_view text) {
  // Strips leading zeros: "007" becomes "7". Text of zeros alone has no such position and keeps
  // the default "0".
  size_t first = text.find_first_not_of('0');
  Number n;
  if (first != std::string_view::npos) n.digits = std::string(text.substr(first));
  return n;
}

std::strong_ordering Version::Number::operator<=>(const Number& other) const {
  // Without leading zeros a longer number is the larger one, so "10" beats "9" although its text
  // sorts lower. For equal lengths, text order is numeric order.
  if (digits.size() != other.digits.size()) return digits.size() <=> other.digits.size();
  return digits.compare(other.digits) <=> 0;
}

std::optional<Version> Version::parse(std::string_view text) {
  Cursor cur{text};
  while (is_space(cur.peek())) ++cur.pos;
  if (lower(cur.peek()) == 'v') ++cur.pos;

  Version v;
  auto first = cur.take_digits();
  if (!first) return std::nullopt;
  // The first digits may be an epoch or the first release part; only the "!" after them tells. In
  // "1!2.0" the epoch is 1 and the release starts again at 2.
  if (cur.take_char('!')) {
    v.epoch_ = Number::of(*first);
    first = cur.take_digits();
    if (!first) return std::nullopt;
  }
  v.release_.push_back(Number::of(*first));
  // Looks two characters ahead so that the "." of ".post2" or ".dev3" is not taken as part of the
  // release. It also guarantees that take_digits finds something to dereference.
  while (cur.peek() == '.' && is_digit(cur.peek(1))) {
    ++cur.pos;
    v.release_.push_back(Number::of(*cur.take_digits()));
  }

  if (auto pre = take_labelled(cur, {"alpha", "a", "beta", "b", "preview", "pre", "c", "rc"})) {
    std::string label(pre->first);
    // Folds the spellings into "a", "b" and "rc". These sort alphabetically in release order,
    // which the comparison depends on.
    if (label == "alpha") label = "a";
    else if (label == "beta") label = "b";
    else if (label == "c" || label == "pre" || label == "preview") label = "rc";
    v.pre_ = std::make_pair(label, number_or_zero(pre->second));
  }

  // Post-release: "-<n>" or "[-_.]? (post|rev|r) [-_.]? <n>?".
  if (cur.peek() == '-' && is_digit(cur.peek(1))) {
    // The short form: "1.0-1" is stored as post-release 1 and prints as "1.0.post1".
    ++cur.pos;
    v.post_ = Number::of(*cur.take_digits());
  } else if (auto post = take_labelled(cur, {"post", "rev", "r"})) {
    v.post_ = number_or_zero(post->second);
  }

  if (auto dev = take_labelled(cur, {"dev"})) v.dev_ = number_or_zero(dev->second);

  if (cur.take_char('+')) {
    // [a-z0-9]+ ([-_.][a-z0-9]+)*
    while (true) {
      size_t start = cur.pos;
      while (is_digit(cur.peek()) || is_alpha(cur.peek())) ++cur.pos;
      if (cur.pos == start) return std::nullopt;
      std::string_view part = text.substr(start, cur.pos - start);
      LocalPart lp;
      // Decided on the whole segment: "01" is a number and is stored as "1", while "1a" is a word.
      lp.numeric = part.find_first_not_of("0123456789") == std::string_view::npos;
      if (lp.numeric) {
        lp.text = Number::of(part).digits;
      } else {
        for (char c : part) lp.text.push_back(lower(c));
      }
      v.local_.push_back(std::move(lp));
      // Takes a separator only when another segment follows. In "1.0+a." the last "." stays
      // unread, and the check for the end of the text rejects the version.
      if (is_separator(cur.peek()) && (is_digit(cur.peek(1)) || is_alpha(cur.peek(1)))) {
        ++cur.pos;
        continue;
      }
      break;
    }
  }

  while (is_space(cur.peek())) ++cur.pos;
  if (!cur.at_end()) return std::nullopt;
  return v;
}

// A development release of a post-release, such as "1.0.post1.dev2", counts as a pre-release too.
bool Version::is_prerelease() const { return pre_.has_value() || dev_.has_value(); }
bool Version::is_devrelease() const { return dev_.has_value(); }
bool Version::is_postrelease() const { return post_.has_value(); }

std::vector<long long> Version::release() const {
  std::vector<long long> out;
  for (const auto& n : release_) {
    // Every 18-digit number fits in long long, so stoll cannot throw for lack of range in the
    // other branch.
    if (n.digits.size() > 18) {
      out.push_back(LLONG_MAX);
    } else {
      out.push_back(std::stoll(n.digits));
    }
  }
  return out;
}

// "v1.0-RC_1+Ubuntu-01" prints as "1.0rc1+ubuntu.1". Release zeros are kept, so "1.0" and "1.0.0"
// compare equal but print differently; do not use the text as a key for equality.
std::string Version::str() const {
  std::string out;
  if (epoch_.digits != "0") out += epoch_.digits + "!";
  for (size_t i = 0; i < release_.size(); ++i) {
    if (i) out += '.';
    out += release_[i].digits;
  }
  if (pre_) out += pre_->first + pre_->second.digits;
  if (post_) out += ".post" + post_->digits;
  if (dev_) out += ".dev" + dev_->digits;
  for (size_t i = 0; i < local_.size(); ++i) out += (i ? "." : "+") + local_[i].text;
  return out;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = epoch_ <=> other.epoch_; c != 0) return c;

  // Trailing zeros of the release do not count.
  auto trimmed = [](const std::vector<Number>& release) {
    // Works on a copy, because str() needs the zeros. A release of zeros alone becomes an empty
    // list, so "0.0" equals "0".
    std::vector<Number> r = release;
    while (!r.empty() && r.back().digits == "0") r.pop_back();
    return r;
  };
  if (auto c = compare_lists(trimmed(release_), trimmed(other.release_), &compare_numbers); c != 0)
    return c;

  // A development release without pre- or post-release sorts before every
  // pre-release; no pre-release sorts after all of them.
  auto pre_rank = [](const Version& v) {
    // Gives 1.0.dev3 < 1.0rc1 < 1.0. The post-release test matters: 1.0.post1.dev2 must rank above
    // the pre-releases and is placed by the later steps.
    if (!v.pre_ && !v.post_ && v.dev_) return kBelow;
    return v.pre_ ? kValue : kAbove;
  };
  Rank ra = pre_rank(*this), rb = pre_rank(other);
  if (ra != rb) return static_cast<int>(ra) <=> static_cast<int>(rb);
  if (ra == kValue) {
    if (auto c = pre_->first <=> other.pre_->first; c != 0) return c;
    if (auto c = pre_->second <=> other.pre_->second; c != 0) return c;
  }

  // No post-release sorts first.
  if (post_.has_value() != other.post_.has_value())
    return post_.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (post_) {
    if (auto c = *post_ <=> *other.post_; c != 0) return c;
  }

  // No development release sorts last.
  if (dev_.has_value() != other.dev_.has_value())
    return dev_.has_value() ? std::strong_ordering::less : std::strong_ordering::greater;
  // Reached with equal pre- and post-release segments, so 1.0a1.dev1 sorts just before 1.0a1, and
  // 1.0.post1.dev2 just before 1.0.post1.
  if (dev_) {
    if (auto c = *dev_ <=> *other.dev_; c != 0) return c;
  }

  return compare_lists(local_, other.local_, &compare_local);
}

}  // namespace zelvorn::cli
