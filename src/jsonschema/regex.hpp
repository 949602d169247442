// ECMA-262 regular expressions, as JSON Schema's `pattern` and
// `patternProperties` use them, run by PCRE2 with bounded effort.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelvorn::jsonschema {

// Rewrites the ECMA-262 constructs PCRE2 reads differently: `.` and `\s`/`\S`
// take ECMA's line terminators and white space, `\v` is the vertical tab,
// `\uXXXX` (surrogate pairs included) and `\u{X...}` are code points, `[]` and
// `[^]` are the empty and the full class, `[` inside a class is literal, and
// an escaped letter with no meaning in ECMA-262 stands for the letter itself.
std::string translate_ecma_regex(std::string_view pattern);

struct RegexError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Regex {
public:
    enum class Result { found, not_found, too_complex };

    // Throws RegexError with PCRE2's description when the pattern is invalid.
    explicit Regex(std::string pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Unanchored search, as ECMA's RegExp.prototype.test. Matching stops with
    // `too_complex` once it exceeds the match, depth or heap limits, so a
    // catastrophic pattern or subject costs a bounded amount of time.
    Result search(std::string_view subject) const;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
    void* code_ = nullptr;  // pcre2_code_8
};

}  // namespace zelvorn::jsonschema
