// ECMA-262 pattern semantics on top of PCRE2.
#include <gtest/gtest.h>

#include "jsonschema/regex.hpp"

namespace js = zelvorn::jsonschema;

namespace {

struct RegexCase {
    const char* pattern;
    const char* subject;
    bool found;
};

const RegexCase kCases[] = {
    {"^\\d+$", "123", true},
    {"^\\d+$", "\u0661\u0662", false},      // \d is ASCII only
    {"^\\w+$", "\u00e9", false},            // so is \w
    {"^\\s$", "\u00a0", true},              // \s takes ECMA's white space ...
    {"^\\s$", "\ufeff", true},
    {"^\\s$", "\u2028", true},
    {"^\\s$", "\u0085", false},             // ... and nothing more
    {"^\\S$", "\u00a0", false},
    {"^\\S$", "x", true},
    {"^[\\s]$", "\u2003", true},
    {"^[\\S]$", "\u2003", false},
    {"^[\\S]$", "\U0001F600", true},
    {"^[^\\S]$", " ", true},
    {"^[a\\s]+$", "a \u3000a", true},
    {"^.$", "\n", false},                   // '.' stops at every line terminator
    {"^.$", "\r", false},
    {"^.$", "\u2029", false},
    {"^.$", "\u00e9", true},                // and takes one code point
    {"^.$", "\U0001F600", true},
    {"abc$", "abc\n", false},               // '$' is the end of the text only
    {"abc$", "abc", true},
    {"^\\v$", "\v", true},
    {"^\\u00e9$", "\u00e9", true},
    {"^\\uD83D\\uDE00$", "\U0001F600", true},
    {"^\\u{1F600}$", "\U0001F600", true},
    {"^\\x41$", "A", true},
    {"^\\cJ$", "\n", true},
    {"a[]", "a", false},                    // the empty class matches nothing
    {"^[^]$", "\n", true},                  // its complement matches anything
    {"^[[]$", "[", true},
    {"^[[:alpha:]]$", ":]", true},          // no POSIX classes in ECMA: a class, then "]"
    {"^\\Z$", "Z", true},                   // escaped letters without a meaning stand for themselves
    {"^\\e\\a$", "ea", true},
    {"^\\/$", "/", true},
    {"^(?<y>\\d{4})-\\k<y>$", "2020-2020", true},
    {"(?<=a)b", "ab", true},
    {"(?<!a)b", "ab", false},
    {"^\\p{L}+$", "h\u00e9llo", true},
    {"^[a-z]+(?:-[a-z]+)*$", "my-element", true},
    {"x", "\xff\xfex", true},              // invalid UTF-8 in the subject is tolerated
};

class EcmaRegex : public ::testing::TestWithParam<RegexCase> {};

TEST_P(EcmaRegex, SearchesAsEcmaScriptDoes) {
    const auto& c = GetParam();
    js::Regex regex(c.pattern);
    EXPECT_EQ(regex.search(c.subject), c.found ? js::Regex::Result::found : js::Regex::Result::not_found)
        << "translated: " << js::translate_ecma_regex(c.pattern);
}

INSTANTIATE_TEST_SUITE_P(Table, EcmaRegex, ::testing::ValuesIn(kCases));

TEST(EcmaRegexErrors, InvalidPatternsThrow) {
    for (const char* p : {"(", "[a", "a{2,1}", "*a", "\\", "(?<n>a)(?<n>b)"})
        EXPECT_THROW(js::Regex{p}, js::RegexError) << p;
}

TEST(EcmaRegexLimits, BacktrackingBlowUpIsCutShort) {
    js::Regex regex("^(\\w+\\s?)*$");
    std::string subject(60, 'a');
    subject += '!';
    EXPECT_EQ(regex.search(subject), js::Regex::Result::too_complex);
    EXPECT_EQ(regex.search("an ordinary sentence"), js::Regex::Result::found);
}

}  // namespace
