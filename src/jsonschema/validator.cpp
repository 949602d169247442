#include "jsonschema/validator.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "jsonschema/equality.hpp"
#include "jsonschema/metaschema.hpp"
#include "jsonschema/regex.hpp"
#include "jsonschema/repr.hpp"
#include "jsonschema/uri.hpp"

namespace zelvorn::jsonschema {
namespace {

// Schema applications nested within one validation (each level of the
// instance takes one or more). Going deeper gives a validation error instead
// of exhausting the stack.
constexpr int kMaxDepth = 1000;
// Subschemas nested within one schema.
constexpr int kMaxSchemaDepth = 500;

enum TypeBit : unsigned {
    t_null = 1,
    t_boolean = 2,
    t_integer = 4,
    t_number = 8,
    t_string = 16,
    t_array = 32,
    t_object = 64,
};

constexpr std::pair<std::string_view, unsigned> kTypeNames[] = {
    {"array", t_array},   {"boolean", t_boolean}, {"integer", t_integer}, {"null", t_null},
    {"number", t_number}, {"object", t_object},   {"string", t_string},
};

unsigned type_bits(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return t_null;
    case json::value_t::boolean: return t_boolean;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return t_integer | t_number;
    case json::value_t::number_float: return t_number;
    case json::value_t::string: return t_string;
    case json::value_t::array: return t_array;
    case json::value_t::object: return t_object;
    default: return 0;
    }
}

std::string escape_pointer_token(std::string_view token) {
    std::string out;
    for (char c : token) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

std::string unescape_pointer_token(std::string_view token) {
    std::string out;
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            out += token[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

std::string strip_fragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

std::string join_reprs(const std::vector<const json*>& values) {
    std::string out;
    for (const json* v : values) {
        if (!out.empty()) out += ", ";
        out += python_repr(*v);
    }
    return out;
}

std::string join_reprs(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) {
        if (!out.empty()) out += ", ";
        out += python_repr(json(t));
    }
    return out;
}

struct Node;
struct Run;
struct RefKw;

struct Keyword {
    explicit Keyword(std::string keyword_name) : name(std::move(keyword_name)) {}
    virtual ~Keyword() = default;
    // True when `inst` satisfies the keyword. Failures are reported through `run`.
    virtual bool check(Run& run, const Node& node, const json& inst) const = 0;
    std::string name;
};

struct Node {
    enum class Kind { always, never, keywords };
    const json* schema = nullptr;
    std::string location;  // "<document>#<pointer>", for messages about the schema
    Kind kind = Kind::keywords;
    bool nullable = false;
    unsigned type_mask = 0;         // from `type`; 0 when absent
    const RefKw* ref = nullptr;     // set when the node is a `$ref`, its only keyword
    std::vector<std::unique_ptr<Keyword>> keywords;
};

struct Failure {
    ValidationError error;  // its `context` stays empty until the failure is handed out
    bool type_matches = false;
    std::vector<Failure> context;
};

// One step of the instance path: an object key or an array index.
struct PathStep {
    const std::string* key;
    std::size_t index;
};

ValidationError to_public(Failure failure) {
    ValidationError e = std::move(failure.error);
    e.context.reserve(failure.context.size());
    for (auto& c : failure.context) e.context.push_back(to_public(std::move(c)));
    return e;
}

}  // namespace

struct Validator::Impl {
    struct Place {
        const json* node;
        std::string base;      // base URI in effect at the node
        std::string location;  // "<document>#<pointer>"
    };

    Options options;
    std::deque<json> documents;  // the schema first, then documents fetched for `$ref`s
    std::unordered_map<std::string, const json*> document_by_uri;
    std::unordered_map<std::string, Place> embedded;  // subschemas named by a draft-4 `id`
    std::unordered_map<const json*, std::unique_ptr<Node>> nodes;
    std::unordered_map<std::string, std::shared_ptr<const Regex>> regexes;
    std::mutex mutex;  // guards the maps above once construction is over
    const Node* entry = nullptr;

    bool draft4() const { return options.dialect == Dialect::draft4; }

    // The base URI of `s` when the enclosing base is `parent`.
    std::string base_of(const json& s, const std::string& parent) const {
        if (draft4() && s.is_object()) {
            auto id = s.find("id");
            if (id != s.end() && id->is_string()) return resolve_uri(parent, id->get_ref<const std::string&>());
        }
        return parent;
    }

    const json& add_document(json document, const std::string& uri) {
        const json& stored = documents.emplace_back(std::move(document));
        document_by_uri[uri] = &stored;
        if (draft4()) index_ids(stored, base_of(stored, uri), 0);
        return stored;
    }

    // Records every subschema that a draft-4 `id` names, so `$ref`s can reach it.
    void index_ids(const json& node, const std::string& base, int depth) {
        if (depth > kMaxSchemaDepth) return;
        auto visit = [&](const json& child) {
            if (!child.is_structured()) return;
            std::string child_base = base_of(child, base);
            if (child_base != base) {
                auto hash = child_base.find('#');
                bool plain_name = hash != std::string::npos && hash + 1 < child_base.size();
                std::string key = plain_name ? child_base : strip_fragment(child_base);
                embedded.emplace(key, Place{&child, strip_fragment(child_base), strip_fragment(child_base) + "#"});
            }
            index_ids(child, child_base, depth + 1);
        };
        if (node.is_object()) {
            for (const auto& [key, child] : node.items()) {
                // Values, not schemas: an `id` inside them means nothing.
                if (key == "enum" || key == "const" || key == "default" || key == "example" || key == "examples" ||
                    key.rfind("x-", 0) == 0)
                    continue;
                visit(child);
            }
        } else if (node.is_array()) {
            for (const auto& child : node) visit(child);
        }
    }

    std::optional<Place> find_document(const std::string& uri) {
        auto place = [&](const json& doc) { return Place{&doc, base_of(doc, uri), uri + "#"}; };
        if (auto it = document_by_uri.find(uri); it != document_by_uri.end()) return place(*it->second);
        if (auto it = embedded.find(uri); it != embedded.end()) return it->second;
        if (auto text = builtin_schema(uri)) return place(add_document(json::parse(*text), uri));
        if (options.load_document && !uri.empty()) {
            std::optional<json> loaded;
            try {
                loaded = options.load_document(uri);
            } catch (const std::exception& e) {
                throw SchemaError(fmt::format("cannot load '{}': {}", uri, e.what()));
            }
            if (loaded) return place(add_document(std::move(*loaded), uri));
        }
        return std::nullopt;
    }

    Place walk_pointer(Place start, const std::string& pointer, const std::string& ref, const std::string& where) {
        if (pointer.empty()) return start;
        auto unresolvable = [&](const std::string& why) {
            return SchemaError(fmt::format("unresolvable $ref '{}' at {}: {}", ref, where, why));
        };
        if (pointer[0] != '/') throw unresolvable("'" + pointer + "' is not a JSON pointer");
        const json* node = start.node;
        size_t pos = 1;
        while (true) {
            size_t slash = pointer.find('/', pos);
            std::string token = unescape_pointer_token(std::string_view(pointer).substr(pos, slash - pos));
            if (node->is_object()) {
                auto it = node->find(token);
                if (it == node->end()) throw unresolvable(fmt::format("no member '{}' in {}", token, start.location));
                node = &*it;
            } else if (node->is_array()) {
                bool is_index = !token.empty() && token.size() < 10 &&
                                std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                                (token == "0" || token[0] != '0');
                if (!is_index || std::stoul(token) >= node->size())
                    throw unresolvable(fmt::format("no item '{}' in {}", token, start.location));
                node = &(*node)[std::stoul(token)];
            } else {
                throw unresolvable(fmt::format("{} is neither an object nor an array", start.location));
            }
            start.base = base_of(*node, start.base);
            start.location += "/" + escape_pointer_token(token);
            if (slash == std::string::npos) break;
            pos = slash + 1;
        }
        start.node = node;
        return start;
    }

    Place locate(const std::string& ref, const std::string& base, const std::string& where) {
        std::string uri = resolve_uri(base, ref);
        auto hash = uri.find('#');
        std::string document = uri.substr(0, hash);
        std::string fragment = hash == std::string::npos ? "" : percent_decode(uri.substr(hash + 1));
        if (!fragment.empty() && fragment[0] != '/') {
            auto it = embedded.find(document + "#" + fragment);
            if (it == embedded.end())
                throw SchemaError(fmt::format("unresolvable $ref '{}' at {}: no schema is named '{}'", ref, where, uri));
            return it->second;
        }
        auto start = find_document(document);
        if (!start)
            throw SchemaError(fmt::format("unresolvable $ref '{}' at {}: unknown document '{}'", ref, where, document));
        return walk_pointer(*start, fragment, ref, where);
    }

    std::shared_ptr<const Regex> regex(const std::string& pattern, const std::string& where) {
        auto& slot = regexes[pattern];
        if (!slot) {
            try {
                slot = std::make_shared<const Regex>(pattern);
            } catch (const RegexError& e) {
                regexes.erase(pattern);
                throw SchemaError(fmt::format("invalid regular expression {} at {}: {}", python_repr(json(pattern)),
                                              where, e.what()));
            }
        }
        return slot;
    }

    Node* compile(const json& s, const std::string& base, const std::string& location, int depth);
    void compile_keywords(Node& node, const json& s, const std::string& base, int depth);

    // The node a `$ref` leads to, following chains of `$ref`s; resolved once.
    const Node* resolve(const RefKw& ref);
};

namespace {

// The state of one validation call.
struct Run {
    Validator::Impl& impl;
    std::vector<Failure>* out;  // null when only the verdict is wanted
    std::vector<PathStep> path;
    // Steps of the schema path: a keyword or member name that outlives the
    // run (it lives in the compiled schema), or an index when `name` is empty.
    struct SchemaPathStep {
        std::string_view name;
        std::size_t index;
    };
    std::vector<SchemaPathStep> schema_path;
    int depth = 0;
    // `$ref`s being followed, with the instance each was applied to.
    std::vector<std::pair<const RefKw*, const json*>> active_refs;

    bool collecting() const { return out != nullptr; }

    bool apply(const Node& node, const json& inst);

    bool descend(const Node& node, const json& inst, PathStep step) {
        if (!collecting()) return apply(node, inst);
        path.push_back(step);
        bool ok = apply(node, inst);
        path.pop_back();
        return ok;
    }

    // Records a failure (when collecting) and returns false.
    template <class MakeMessage>
    bool fail(const Node& node, const json& inst, std::string_view keyword, MakeMessage&& make_message,
              std::vector<Failure> context = {}) {
        if (!out) return false;
        Failure f;
        f.error.message = make_message();
        f.error.keyword = std::string(keyword);
        f.error.path.reserve(path.size());
        for (const auto& step : path) f.error.path.push_back(step.key ? json(*step.key) : json(step.index));
        f.error.schema_path.reserve(schema_path.size());
        for (const auto& step : schema_path)
            f.error.schema_path.push_back(step.name.data() ? std::string(step.name) : std::to_string(step.index));
        f.type_matches = (node.type_mask & type_bits(inst)) != 0;
        f.context = std::move(context);
        out->push_back(std::move(f));
        return false;
    }

    // Folds one outcome into `ok`; true when the caller can stop now.
    bool stop(bool& ok, bool passed) const {
        if (passed) return false;
        ok = false;
        return !collecting();
    }
};

// Adds a schema-path step for the time it lives, when failures are collected.
class SchemaStep {
public:
    SchemaStep(Run& run, std::string_view step) : run_(run.collecting() ? &run : nullptr) {
        if (run_) run_->schema_path.push_back({step, 0});
    }
    SchemaStep(Run& run, std::size_t index) : run_(run.collecting() ? &run : nullptr) {
        if (run_) run_->schema_path.push_back({{}, index});
    }
    ~SchemaStep() {
        if (run_) run_->schema_path.pop_back();
    }
    SchemaStep(const SchemaStep&) = delete;
    SchemaStep& operator=(const SchemaStep&) = delete;

private:
    Run* run_;
};

// Sends the failures of a nested application elsewhere (or nowhere).
class Redirect {
public:
    Redirect(Run& run, std::vector<Failure>* to) : run_(run), saved_(run.out) { run.out = to; }
    ~Redirect() { run_.out = saved_; }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    Run& run_;
    std::vector<Failure>* saved_;
};

bool Run::apply(const Node& node, const json& inst) {
    if (node.kind == Node::Kind::always) return true;
    if (node.kind == Node::Kind::never)
        return fail(node, inst, "false", [&] { return fmt::format("False schema does not allow {}", python_repr(inst)); });
    if (node.nullable && inst.is_null()) return true;
    if (depth >= kMaxDepth)
        return fail(node, inst, "depth", [] {
            return fmt::format("Instance is nested too deeply (validation stops after {} nested schemas)", kMaxDepth);
        });
    ++depth;
    bool ok = true;
    for (const auto& kw : node.keywords) {
        SchemaStep step(*this, kw->name);
        if (stop(ok, kw->check(*this, node, inst))) break;
    }
    --depth;
    return ok;
}

struct TypeKw : Keyword {
    TypeKw(unsigned m, std::vector<std::string> n) : Keyword("type"), mask(m), names(std::move(n)) {}
    unsigned mask;
    std::vector<std::string> names;
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (type_bits(inst) & mask) return true;
        return run.fail(node, inst, name,
                        [&] { return fmt::format("{} is not of type {}", python_repr(inst), join_reprs(names)); });
    }
};

struct EnumKw : Keyword {
    explicit EnumKw(const json& v) : Keyword("enum"), values(v) {}
    const json& values;
    bool check(Run& run, const Node& node, const json& inst) const override {
        for (const auto& v : values)
            if (json_equal(v, inst)) return true;
        return run.fail(node, inst, name,
                        [&] { return fmt::format("{} is not one of {}", python_repr(inst), python_repr(values)); });
    }
};

struct MultipleOfKw : Keyword {
    explicit MultipleOfKw(const json& d) : Keyword("multipleOf"), divisor(d) {}
    const json& divisor;
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_number()) return true;
        bool failed;
        if (divisor.is_number_integer() && inst.is_number_integer()) {
            auto magnitude = [](const json& v) -> std::uint64_t {
                if (v.is_number_unsigned()) return v.get<std::uint64_t>();
                auto x = v.get<std::int64_t>();
                return x < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
            };
            failed = magnitude(inst) % magnitude(divisor) != 0;
        } else if (divisor.is_number_integer()) {
            failed = std::fmod(inst.get<double>(), divisor.get<double>()) != 0;
        } else {
            double q = inst.get<double>() / divisor.get<double>();
            failed = std::isfinite(q) ? std::trunc(q) != q : std::fmod(inst.get<double>(), divisor.get<double>()) != 0;
        }
        if (!failed) return true;
        return run.fail(node, inst, name, [&] {
            return fmt::format("{} is not a multiple of {}", python_repr(inst), python_repr(divisor));
        });
    }
};

struct BoundKw : Keyword {
    BoundKw(std::string n, const json& l, bool exclusive_bound, bool maximum)
        : Keyword(std::move(n)), limit(l), exclusive(exclusive_bound), is_max(maximum) {}
    const json& limit;
    bool exclusive;
    bool is_max;
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_number()) return true;
        int c = compare_numbers(inst, limit);
        if (!is_max) c = -c;
        if (c < 0 || (c == 0 && !exclusive)) return true;
        return run.fail(node, inst, name, [&] {
            return fmt::format("{} is {}{} the {} of {}", python_repr(inst), is_max ? "greater than" : "less than",
                               exclusive ? " or equal to" : "", is_max ? "maximum" : "minimum", python_repr(limit));
        });
    }
};

std::size_t code_points(const std::string& s) {
    return static_cast<std::size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// maxLength, minLength, maxItems, minItems, maxProperties, minProperties.
struct SizeKw : Keyword {
    SizeKw(std::string n, unsigned t, std::uint64_t l, bool maximum)
        : Keyword(std::move(n)), applies_to(t), limit(l), is_max(maximum) {}
    unsigned applies_to;
    std::uint64_t limit;
    bool is_max;
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!(type_bits(inst) & applies_to)) return true;
        std::uint64_t size = inst.is_string() ? code_points(inst.get_ref<const std::string&>()) : inst.size();
        if (is_max ? size <= limit : size >= limit) return true;
        return run.fail(node, inst, name, [&] {
            const char* what = inst.is_object() ? (is_max ? "has too many properties" : "does not have enough properties")
                                                : (is_max ? "is too long" : "is too short");
            return fmt::format("{} {}", python_repr(inst), what);
        });
    }
};

std::string unmatchable_message(const json& subject, const Regex& regex) {
    return fmt::format("{} could not be matched against {} within the regular-expression limits", python_repr(subject),
                       python_repr(json(regex.pattern())));
}

struct PatternKw : Keyword {
    explicit PatternKw(std::shared_ptr<const Regex> r) : Keyword("pattern"), regex(std::move(r)) {}
    std::shared_ptr<const Regex> regex;
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_string()) return true;
        switch (regex->search(inst.get_ref<const std::string&>())) {
        case Regex::Result::found: return true;
        case Regex::Result::not_found:
            return run.fail(node, inst, name, [&] {
                return fmt::format("{} does not match {}", python_repr(inst), python_repr(json(regex->pattern())));
            });
        case Regex::Result::too_complex: break;
        }
        return run.fail(node, inst, name, [&] { return unmatchable_message(inst, *regex); });
    }
};

struct ItemsKw : Keyword {
    ItemsKw() : Keyword("items") {}
    const Node* all = nullptr;       // one schema for every item
    std::vector<const Node*> each;   // or one schema per position
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_array()) return true;
        bool ok = true;
        if (all) {
            for (std::size_t i = 0; i < inst.size(); ++i)
                if (run.stop(ok, run.descend(*all, inst[i], {nullptr, i}))) return false;
            return ok;
        }
        for (std::size_t i = 0; i < inst.size() && i < each.size(); ++i) {
            SchemaStep step(run, i);
            if (run.stop(ok, run.descend(*each[i], inst[i], {nullptr, i}))) return false;
        }
        return ok;
    }
};

std::string extras_message(const std::vector<const json*>& extras) {
    return fmt::format("{} {}", join_reprs(extras), extras.size() == 1 ? "was" : "were");
}

struct AdditionalItemsKw : Keyword {
    AdditionalItemsKw(std::size_t n, const Node* s) : Keyword("additionalItems"), positional(n), schema(s) {}
    std::size_t positional;  // items covered by `items`
    const Node* schema;      // null: no further items allowed
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_array() || inst.size() <= positional) return true;
        if (!schema) {
            return run.fail(node, inst, name, [&] {
                std::vector<const json*> extras;
                for (std::size_t i = positional; i < inst.size(); ++i) extras.push_back(&inst[i]);
                return fmt::format("Additional items are not allowed ({} unexpected)", extras_message(extras));
            });
        }
        bool ok = true;
        for (std::size_t i = positional; i < inst.size(); ++i)
            if (run.stop(ok, run.descend(*schema, inst[i], {nullptr, i}))) return false;
        return ok;
    }
};

bool all_unique(const json& items) {
    std::size_t n = items.size();
    if (n < 2) return true;
    if (n <= 16) {
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (json_equal(items[i], items[j])) return false;
        return true;
    }
    std::vector<std::pair<std::size_t, std::size_t>> hashed;  // (hash, index)
    hashed.reserve(n);
    for (std::size_t i = 0; i < n; ++i) hashed.emplace_back(json_hash(items[i]), i);
    std::sort(hashed.begin(), hashed.end());
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start + 1;
        while (end < n && hashed[end].first == hashed[start].first) ++end;
        for (std::size_t i = start; i < end; ++i)
            for (std::size_t j = i + 1; j < end; ++j)
                if (json_equal(items[hashed[i].second], items[hashed[j].second])) return false;
        start = end;
    }
    return true;
}

struct UniqueItemsKw : Keyword {
    UniqueItemsKw() : Keyword("uniqueItems") {}
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_array() || all_unique(inst)) return true;
        return run.fail(node, inst, name, [&] { return fmt::format("{} has non-unique elements", python_repr(inst)); });
    }
};

struct RequiredKw : Keyword {
    explicit RequiredKw(std::vector<std::string> n) : Keyword("required"), names(std::move(n)) {}
    std::vector<std::string> names;
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (const auto& n : names) {
            if (inst.contains(n)) continue;
            if (run.stop(ok, run.fail(node, inst, name, [&] {
                    return fmt::format("{} is a required property", python_repr(json(n)));
                })))
                return false;
        }
        return ok;
    }
};

struct PropertiesKw : Keyword {
    PropertiesKw() : Keyword("properties") {}
    std::vector<std::pair<std::string, const Node*>> properties;
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (const auto& [property, schema] : properties) {
            auto it = inst.find(property);
            if (it == inst.end()) continue;
            SchemaStep step(run, property);
            if (run.stop(ok, run.descend(*schema, *it, {&it.key(), 0}))) return false;
        }
        return ok;
    }
};

struct PatternPropertiesKw : Keyword {
    PatternPropertiesKw() : Keyword("patternProperties") {}
    std::vector<std::pair<std::shared_ptr<const Regex>, const Node*>> patterns;
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (const auto& [regex, schema] : patterns) {
            SchemaStep step(run, regex->pattern());
            for (auto it = inst.begin(); it != inst.end(); ++it) {
                switch (regex->search(it.key())) {
                case Regex::Result::not_found: break;
                case Regex::Result::found:
                    if (run.stop(ok, run.descend(*schema, *it, {&it.key(), 0}))) return false;
                    break;
                case Regex::Result::too_complex:
                    if (run.stop(ok, run.fail(node, inst, name, [&] { return unmatchable_message(json(it.key()), *regex); })))
                        return false;
                    break;
                }
            }
        }
        return ok;
    }
};

struct AdditionalPropertiesKw : Keyword {
    AdditionalPropertiesKw() : Keyword("additionalProperties") {}
    std::unordered_set<std::string> declared;               // names from `properties`
    std::vector<std::shared_ptr<const Regex>> patterns;     // from `patternProperties`
    bool has_pattern_properties = false;
    const Node* schema = nullptr;  // null: no further properties allowed

    bool declared_or_matched(const std::string& key) const {
        if (declared.count(key)) return true;
        // A key too complex to match was reported by patternProperties already.
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const auto& r) { return r->search(key) != Regex::Result::not_found; });
    }

    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_object()) return true;
        std::vector<json::const_iterator> extras;
        for (auto it = inst.begin(); it != inst.end(); ++it)
            if (!declared_or_matched(it.key())) extras.push_back(it);
        if (extras.empty()) return true;
        if (schema) {
            bool ok = true;
            for (const auto& it : extras)
                if (run.stop(ok, run.descend(*schema, *it, {&it.key(), 0}))) return false;
            return ok;
        }
        return run.fail(node, inst, name, [&] {
            std::vector<std::string> names;
            for (const auto& it : extras) names.push_back(it.key());
            std::sort(names.begin(), names.end());
            if (has_pattern_properties) {
                std::vector<std::string> sources;
                for (const auto& r : patterns) sources.push_back(r->pattern());
                std::sort(sources.begin(), sources.end());
                return fmt::format("{} {} not match any of the regexes: {}", join_reprs(names),
                                   names.size() == 1 ? "does" : "do", join_reprs(sources));
            }
            return fmt::format("Additional properties are not allowed ({} {} unexpected)", join_reprs(names),
                               names.size() == 1 ? "was" : "were");
        });
    }
};

struct DependenciesKw : Keyword {
    DependenciesKw() : Keyword("dependencies") {}
    struct Dependency {
        std::string property;
        std::vector<std::string> required;  // when `schema` is null
        const Node* schema = nullptr;
    };
    std::vector<Dependency> dependencies;
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!inst.is_object()) return true;
        bool ok = true;
        for (const auto& d : dependencies) {
            if (!inst.contains(d.property)) continue;
            if (d.schema) {
                SchemaStep step(run, d.property);
                if (run.stop(ok, run.apply(*d.schema, inst))) return false;
                continue;
            }
            for (const auto& each : d.required) {
                if (inst.contains(each)) continue;
                if (run.stop(ok, run.fail(node, inst, name, [&] {
                        return fmt::format("{} is a dependency of {}", python_repr(json(each)), python_repr(json(d.property)));
                    })))
                    return false;
            }
        }
        return ok;
    }
};

struct AllOfKw : Keyword {
    AllOfKw() : Keyword("allOf") {}
    std::vector<const Node*> schemas;
    bool check(Run& run, const Node& node, const json& inst) const override {
        bool ok = true;
        for (std::size_t i = 0; i < schemas.size(); ++i) {
            SchemaStep step(run, i);
            if (run.stop(ok, run.apply(*schemas[i], inst))) return false;
        }
        return ok;
    }
};

std::string none_valid_message(const json& inst) {
    return fmt::format("{} is not valid under any of the given schemas", python_repr(inst));
}

// The failures of every alternative, for the context of an anyOf/oneOf error.
std::vector<Failure> alternatives_failures(Run& run, const std::vector<const Node*>& schemas, const json& inst) {
    std::vector<Failure> all;
    for (std::size_t i = 0; i < schemas.size(); ++i) {
        std::vector<Failure> errs;
        {
            Redirect to(run, &errs);
            SchemaStep step(run, i);
            run.apply(*schemas[i], inst);
        }
        std::move(errs.begin(), errs.end(), std::back_inserter(all));
    }
    return all;
}

// Whether `inst` is valid under `schema`, reporting nothing.
bool passes(Run& run, const Node& schema, const json& inst) {
    Redirect quiet(run, nullptr);
    return run.apply(schema, inst);
}

// Alternatives are first tried for the verdict alone; their failures are
// collected only when the keyword fails and they are about to be shown.
struct AnyOfKw : Keyword {
    AnyOfKw() : Keyword("anyOf") {}
    std::vector<const Node*> schemas;
    bool check(Run& run, const Node& node, const json& inst) const override {
        for (const Node* s : schemas)
            if (passes(run, *s, inst)) return true;
        if (!run.collecting()) return false;
        return run.fail(node, inst, name, [&] { return none_valid_message(inst); },
                        alternatives_failures(run, schemas, inst));
    }
};

struct OneOfKw : Keyword {
    OneOfKw() : Keyword("oneOf") {}
    std::vector<const Node*> schemas;
    bool check(Run& run, const Node& node, const json& inst) const override {
        std::size_t valid = 0, first_valid = 0;
        for (std::size_t i = 0; i < schemas.size(); ++i) {
            if (!passes(run, *schemas[i], inst)) continue;
            if (valid++ == 0) first_valid = i;
            else if (!run.collecting()) return false;
        }
        if (valid == 1) return true;
        if (!run.collecting()) return false;
        if (valid == 0)
            return run.fail(node, inst, name, [&] { return none_valid_message(inst); },
                            alternatives_failures(run, schemas, inst));
        // Listed as the common validator lists them: the later ones, then the first.
        std::vector<const json*> more_valid;
        for (std::size_t i = first_valid + 1; i < schemas.size(); ++i)
            if (passes(run, *schemas[i], inst)) more_valid.push_back(schemas[i]->schema);
        more_valid.push_back(schemas[first_valid]->schema);
        return run.fail(node, inst, name, [&] {
            return fmt::format("{} is valid under each of {}", python_repr(inst), join_reprs(more_valid));
        });
    }
};

struct NotKw : Keyword {
    explicit NotKw(const Node* s) : Keyword("not"), schema(s) {}
    const Node* schema;
    bool check(Run& run, const Node& node, const json& inst) const override {
        if (!passes(run, *schema, inst)) return true;
        return run.fail(node, inst, name, [&] {
            return fmt::format("{} should not be valid under {}", python_repr(inst), python_repr(*schema->schema));
        });
    }
};

struct RefKw : Keyword {
    RefKw(std::string r, std::string b, std::string l)
        : Keyword("$ref"), ref(std::move(r)), base(std::move(b)), location(std::move(l)) {}
    std::string ref;
    std::string base;
    std::string location;  // of the schema holding the `$ref`
    mutable std::atomic<const Node*> target{nullptr};
    mutable int hops = 1;  // `$ref`s followed to reach `target`; written before `target`

    bool check(Run& run, const Node& node, const json& inst) const override;
};

bool RefKw::check(Run& run, const Node&, const json& inst) const {
    const Node* to = run.impl.resolve(*this);
    // Coming back to this `$ref` with the same instance would never end.
    for (auto it = run.active_refs.rbegin(); it != run.active_refs.rend() && it->second == &inst; ++it) {
        if (it->first == this)
            throw SchemaError(fmt::format("$ref '{}' at {} leads back to itself without descending into the instance",
                                          ref, location));
    }
    run.active_refs.emplace_back(this, &inst);
    std::size_t pushed = 0;
    if (run.collecting())
        for (; pushed + 1 < static_cast<std::size_t>(hops); ++pushed) run.schema_path.push_back({"$ref", 0});
    bool ok = run.apply(*to, inst);
    if (run.collecting()) run.schema_path.resize(run.schema_path.size() - pushed);
    run.active_refs.pop_back();
    return ok;
}

using Relevance = std::tuple<long, bool, bool>;

// The ordering of the common validator's best match: errors nearer the
// instance root rank higher, then errors that are not anyOf/oneOf summaries,
// then errors whose schema declares a type the instance does not have.
Relevance relevance(const Failure& f) {
    bool weak = f.error.keyword == "anyOf" || f.error.keyword == "oneOf";
    return {-static_cast<long>(f.error.path.size()), !weak, !f.type_matches};
}

const Failure* best_match(const std::vector<Failure>& failures) {
    if (failures.empty()) return nullptr;
    const Failure* best = &failures.front();
    for (const auto& f : failures)
        if (relevance(f) > relevance(*best)) best = &f;
    // Go into the alternatives of an anyOf/oneOf while one of them stands out.
    while (!best->context.empty()) {
        const Failure* smallest = &best->context.front();
        for (const auto& f : best->context)
            if (relevance(f) < relevance(*smallest)) smallest = &f;
        auto least = relevance(*smallest);
        auto ties = std::count_if(best->context.begin(), best->context.end(),
                                  [&](const Failure& f) { return relevance(f) == least; });
        if (ties > 1) return best;
        best = smallest;
    }
    return best;
}

}  // namespace

Node* Validator::Impl::compile(const json& s, const std::string& base, const std::string& location, int depth) {
    if (auto it = nodes.find(&s); it != nodes.end()) return it->second.get();
    if (depth > kMaxSchemaDepth) throw SchemaError(fmt::format("schema nested too deeply at {}", location));
    Node& node = *nodes.emplace(&s, std::make_unique<Node>()).first->second;
    node.schema = &s;
    node.location = location;
    try {
        if (s.is_boolean()) {
            node.kind = s.get<bool>() ? Node::Kind::always : Node::Kind::never;
        } else if (!s.is_object()) {
            throw SchemaError(fmt::format("invalid schema at {}: expected an object, found {}", location, s.type_name()));
        } else {
            compile_keywords(node, s, base, depth);
        }
    } catch (...) {
        nodes.erase(&s);  // a half-built node must not be found again
        throw;
    }
    return &node;
}

void Validator::Impl::compile_keywords(Node& node, const json& s, const std::string& base, int depth) {
    const std::string& location = node.location;
    auto bad = [&](std::string_view keyword, std::string_view what) {
        return SchemaError(fmt::format("invalid schema at {}: '{}' {}", location, keyword, what));
    };
    auto sub = [&](const json& child, const std::string& child_location) -> const Node* {
        return compile(child, base_of(child, base), child_location, depth + 1);
    };
    auto at = [&](std::string_view keyword) { return location + "/" + escape_pointer_token(keyword); };
    auto at2 = [&](std::string_view keyword, std::string_view member) {
        return at(keyword) + "/" + escape_pointer_token(member);
    };
    auto schema_list = [&](std::string_view keyword, const json& value) {
        if (!value.is_array()) throw bad(keyword, "must be an array of schemas");
        std::vector<const Node*> list;
        for (std::size_t i = 0; i < value.size(); ++i) list.push_back(sub(value[i], at2(keyword, std::to_string(i))));
        return list;
    };
    auto size_limit = [&](std::string_view keyword, const json& value) -> std::uint64_t {
        if (value.is_number_unsigned()) return value.get<std::uint64_t>();
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
        if (value.is_number_float() && value.get<double>() >= 0 && std::trunc(value.get<double>()) == value.get<double>() &&
            value.get<double>() < 1.8e19)
            return static_cast<std::uint64_t>(value.get<double>());
        throw bad(keyword, "must be a non-negative integer");
    };
    auto string_list = [&](std::string_view keyword, const json& value) {
        if (!value.is_array()) throw bad(keyword, "must be an array of strings");
        std::vector<std::string> list;
        for (const auto& v : value) {
            if (!v.is_string()) throw bad(keyword, "must be an array of strings");
            list.push_back(v.get<std::string>());
        }
        return list;
    };

    if (auto it = s.find("$ref"); it != s.end()) {
        // A reference stands for its target; the members beside it do not count.
        if (!it->is_string()) throw bad("$ref", "must be a string");
        auto kw = std::make_unique<RefKw>(it->get<std::string>(), base, location);
        node.ref = kw.get();
        node.keywords.push_back(std::move(kw));
        return;
    }

    // Compiled up front: additionalProperties needs them whatever the member order.
    std::vector<std::pair<std::shared_ptr<const Regex>, const Node*>> pattern_properties;
    const json* pattern_members = nullptr;
    if (auto it = s.find("patternProperties"); it != s.end()) {
        if (!it->is_object()) throw bad("patternProperties", "must be an object");
        pattern_members = &*it;
        for (const auto& [pattern, schema] : it->items()) {
            std::string where = at2("patternProperties", pattern);
            pattern_properties.emplace_back(regex(pattern, where), sub(schema, where));
        }
    }

    for (const auto& [key, value] : s.items()) {
        if (key == "type") {
            std::vector<std::string> names;
            if (value.is_string()) names.push_back(value.get<std::string>());
            else names = string_list(key, value);
            unsigned mask = 0;
            for (const auto& n : names) {
                auto known = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                          [&](const auto& t) { return t.first == n; });
                if (known == std::end(kTypeNames)) throw bad(key, fmt::format("names an unknown type '{}'", n));
                mask |= known->second;
            }
            node.type_mask = mask;
            node.keywords.push_back(std::make_unique<TypeKw>(mask, std::move(names)));
        } else if (key == "enum") {
            if (!value.is_array()) throw bad(key, "must be an array");
            node.keywords.push_back(std::make_unique<EnumKw>(value));
        } else if (key == "multipleOf") {
            if (!value.is_number() || compare_numbers(value, json(0)) <= 0) throw bad(key, "must be a number above 0");
            node.keywords.push_back(std::make_unique<MultipleOfKw>(value));
        } else if (key == "maximum" || key == "minimum") {
            if (!value.is_number()) throw bad(key, "must be a number");
            std::string flag = key == "maximum" ? "exclusiveMaximum" : "exclusiveMinimum";
            bool exclusive = false;
            if (auto f = s.find(flag); f != s.end()) {
                if (!f->is_boolean()) throw bad(flag, "must be a boolean");
                exclusive = f->get<bool>();
            }
            node.keywords.push_back(std::make_unique<BoundKw>(key, value, exclusive, key == "maximum"));
        } else if (key == "maxLength" || key == "minLength") {
            node.keywords.push_back(std::make_unique<SizeKw>(key, t_string, size_limit(key, value), key == "maxLength"));
        } else if (key == "maxItems" || key == "minItems") {
            node.keywords.push_back(std::make_unique<SizeKw>(key, t_array, size_limit(key, value), key == "maxItems"));
        } else if (key == "maxProperties" || key == "minProperties") {
            node.keywords.push_back(
                std::make_unique<SizeKw>(key, t_object, size_limit(key, value), key == "maxProperties"));
        } else if (key == "pattern") {
            if (!value.is_string()) throw bad(key, "must be a string");
            node.keywords.push_back(std::make_unique<PatternKw>(regex(value.get<std::string>(), at(key))));
        } else if (key == "items") {
            auto kw = std::make_unique<ItemsKw>();
            if (value.is_array()) kw->each = schema_list(key, value);
            else kw->all = sub(value, at(key));
            node.keywords.push_back(std::move(kw));
        } else if (key == "additionalItems") {
            // Only counts after positional `items`.
            auto items = s.find("items");
            if (items == s.end() || !items->is_array()) continue;
            if (value.is_boolean()) {
                if (!value.get<bool>()) node.keywords.push_back(std::make_unique<AdditionalItemsKw>(items->size(), nullptr));
            } else {
                node.keywords.push_back(std::make_unique<AdditionalItemsKw>(items->size(), sub(value, at(key))));
            }
        } else if (key == "uniqueItems") {
            if (!value.is_boolean()) throw bad(key, "must be a boolean");
            if (value.get<bool>()) node.keywords.push_back(std::make_unique<UniqueItemsKw>());
        } else if (key == "required") {
            node.keywords.push_back(std::make_unique<RequiredKw>(string_list(key, value)));
        } else if (key == "properties") {
            if (!value.is_object()) throw bad(key, "must be an object");
            auto kw = std::make_unique<PropertiesKw>();
            for (const auto& [property, schema] : value.items())
                kw->properties.emplace_back(property, sub(schema, at2(key, property)));
            node.keywords.push_back(std::move(kw));
        } else if (key == "patternProperties") {
            auto kw = std::make_unique<PatternPropertiesKw>();
            kw->patterns = pattern_properties;
            node.keywords.push_back(std::move(kw));
        } else if (key == "additionalProperties") {
            auto kw = std::make_unique<AdditionalPropertiesKw>();
            if (value.is_boolean()) {
                if (value.get<bool>()) continue;
            } else {
                kw->schema = sub(value, at(key));
            }
            if (auto props = s.find("properties"); props != s.end() && props->is_object())
                for (const auto& [property, schema] : props->items()) kw->declared.insert(property);
            for (const auto& p : pattern_properties) kw->patterns.push_back(p.first);
            kw->has_pattern_properties = pattern_members != nullptr;
            node.keywords.push_back(std::move(kw));
        } else if (key == "dependencies") {
            if (!value.is_object()) throw bad(key, "must be an object");
            auto kw = std::make_unique<DependenciesKw>();
            for (const auto& [property, dependency] : value.items()) {
                DependenciesKw::Dependency d{property, {}, nullptr};
                if (dependency.is_array()) d.required = string_list(key, dependency);
                else d.schema = sub(dependency, at2(key, property));
                kw->dependencies.push_back(std::move(d));
            }
            node.keywords.push_back(std::move(kw));
        } else if (key == "allOf") {
            auto kw = std::make_unique<AllOfKw>();
            kw->schemas = schema_list(key, value);
            node.keywords.push_back(std::move(kw));
        } else if (key == "anyOf") {
            auto kw = std::make_unique<AnyOfKw>();
            kw->schemas = schema_list(key, value);
            node.keywords.push_back(std::move(kw));
        } else if (key == "oneOf") {
            auto kw = std::make_unique<OneOfKw>();
            kw->schemas = schema_list(key, value);
            node.keywords.push_back(std::move(kw));
        } else if (key == "not") {
            node.keywords.push_back(std::make_unique<NotKw>(sub(value, at(key))));
        } else if (key == "nullable" && !draft4()) {
            if (!value.is_boolean()) throw bad(key, "must be a boolean");
            node.nullable = value.get<bool>();
        }
        // Everything else (title, description, default, example, format,
        // readOnly, writeOnly, discriminator, xml, externalDocs, deprecated,
        // definitions, x-...) describes the schema without constraining values.
    }
}

const Node* Validator::Impl::resolve(const RefKw& first) {
    if (const Node* t = first.target.load(std::memory_order_acquire)) return t;
    std::lock_guard lock(mutex);
    std::vector<const RefKw*> chain;
    const RefKw* ref = &first;
    const Node* result = nullptr;
    int tail_hops = 0;
    while (true) {
        if (const Node* t = ref->target.load(std::memory_order_acquire)) {
            result = t;
            tail_hops = ref->hops;
            break;
        }
        if (std::find(chain.begin(), chain.end(), ref) != chain.end()) {
            std::string cycle;
            auto from = std::find(chain.begin(), chain.end(), ref);
            for (auto it = from; it != chain.end(); ++it) cycle += fmt::format("'{}' at {} -> ", (*it)->ref, (*it)->location);
            throw SchemaError(fmt::format("$ref cycle: {}'{}' at {}", cycle, ref->ref, ref->location));
        }
        chain.push_back(ref);
        Place place = locate(ref->ref, ref->base, ref->location);
        const Node* node = compile(*place.node, place.base, place.location, 0);
        if (!node->ref) {
            result = node;
            break;
        }
        ref = node->ref;
    }
    for (std::size_t i = 0; i < chain.size(); ++i) {
        chain[i]->hops = static_cast<int>(chain.size() - i) + tail_hops;
        chain[i]->target.store(result, std::memory_order_release);
    }
    return first.target.load(std::memory_order_acquire);
}

Validator::Validator(json schema, const std::string& entry_pointer, Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    std::string uri = strip_fragment(impl_->base_of(schema, ""));
    const json& root = impl_->add_document(std::move(schema), uri);
    Impl::Place place{&root, impl_->base_of(root, uri), uri + "#"};
    std::string pointer = entry_pointer.rfind('#', 0) == 0 ? entry_pointer.substr(1) : entry_pointer;
    place = impl_->walk_pointer(place, pointer, "#" + pointer, "the entry point");
    const Node* entry = impl_->compile(*place.node, place.base, place.location, 0);
    // An entry that is itself a reference is resolved now, so a dangling one shows at once.
    if (entry->ref) impl_->resolve(*entry->ref);
    impl_->entry = entry;
}

Validator::~Validator() = default;
Validator::Validator(Validator&&) noexcept = default;
Validator& Validator::operator=(Validator&&) noexcept = default;

namespace {

std::vector<Failure> collect(Validator::Impl& impl, const Node& entry, const json& instance) {
    std::vector<Failure> failures;
    Run run{impl, &failures, {}, {}, 0, {}};
    run.apply(entry, instance);
    return failures;
}

}  // namespace

std::vector<ValidationError> Validator::errors(const json& instance) const {
    std::vector<ValidationError> out;
    for (auto& f : collect(*impl_, *impl_->entry, instance)) out.push_back(to_public(std::move(f)));
    return out;
}

std::optional<ValidationError> Validator::first_error(const json& instance) const {
    auto failures = collect(*impl_, *impl_->entry, instance);
    const Failure* best = best_match(failures);
    if (!best) return std::nullopt;
    return to_public(*best);
}

bool Validator::is_valid(const json& instance) const {
    Run run{*impl_, nullptr, {}, {}, 0, {}};
    return run.apply(*impl_->entry, instance);
}

std::string json_path(const std::vector<json>& path) {
    std::string out = "$";
    for (const auto& step : path) {
        if (step.is_number_integer()) out += "[" + step.dump() + "]";
        else if (step.is_string()) out += "." + step.get<std::string>();
        else out += "." + step.dump();
    }
    return out;
}

std::string describe(const ValidationError& error) {
    return fmt::format("{} in {}", error.message, json_path(error.path));
}

}  // namespace zelvorn::jsonschema
