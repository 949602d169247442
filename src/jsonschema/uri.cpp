#include "jsonschema/uri.hpp"

#include <cctype>
#include <optional>

namespace zelvorn::jsonschema {
namespace {

struct UriParts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

UriParts split(std::string_view u) {
    UriParts parts;
    if (auto hash = u.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(u.substr(hash + 1));
        u = u.substr(0, hash);
    }
    if (auto q = u.find('?'); q != std::string_view::npos) {
        parts.query = std::string(u.substr(q + 1));
        u = u.substr(0, q);
    }
    // A scheme is letters, digits, '+', '-', '.' before the first ':', starting with a letter.
    if (auto colon = u.find(':'); colon != std::string_view::npos && colon > 0 &&
                                  std::isalpha(static_cast<unsigned char>(u[0]))) {
        bool is_scheme = true;
        for (char c : u.substr(0, colon))
            is_scheme = is_scheme && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
        if (is_scheme) {
            parts.scheme = std::string(u.substr(0, colon));
            u = u.substr(colon + 1);
        }
    }
    if (u.substr(0, 2) == "//") {
        u = u.substr(2);
        auto slash = u.find('/');
        parts.authority = std::string(u.substr(0, slash));
        u = slash == std::string_view::npos ? std::string_view() : u.substr(slash);
    }
    parts.path = std::string(u);
    return parts;
}

std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.substr(0, 3) == "../") {
            in.remove_prefix(3);
        } else if (in.substr(0, 2) == "./") {
            in.remove_prefix(2);
        } else if (in.substr(0, 3) == "/./") {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.substr(0, 4) == "/../" || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out += in.substr(0, next);
            in = next == std::string_view::npos ? std::string_view() : in.substr(next);
        }
    }
    return out;
}

std::string join(const UriParts& p) {
    std::string out;
    if (p.scheme) out += *p.scheme + ":";
    if (p.authority) out += "//" + *p.authority;
    out += p.path;
    if (p.query) out += "?" + *p.query;
    if (p.fragment) out += "#" + *p.fragment;
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string resolve_uri(std::string_view base, std::string_view reference) {
    UriParts r = split(reference);
    UriParts b = split(base);
    UriParts t;
    if (r.scheme) {
        t = r;
        t.path = remove_dot_segments(r.path);
    } else {
        if (r.authority) {
            t.authority = r.authority;
            t.path = remove_dot_segments(r.path);
            t.query = r.query;
        } else {
            if (r.path.empty()) {
                t.path = b.path;
                t.query = r.query ? r.query : b.query;
            } else {
                if (r.path[0] == '/') {
                    t.path = remove_dot_segments(r.path);
                } else if (b.authority && b.path.empty()) {
                    t.path = remove_dot_segments("/" + r.path);
                } else {
                    auto slash = b.path.rfind('/');
                    std::string merged = slash == std::string::npos ? r.path : b.path.substr(0, slash + 1) + r.path;
                    t.path = remove_dot_segments(merged);
                }
                t.query = r.query;
            }
            t.authority = b.authority;
        }
        t.scheme = b.scheme;
    }
    t.fragment = r.fragment;
    return join(t);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_digit(text[i + 1]);
            int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace zelvorn::jsonschema
