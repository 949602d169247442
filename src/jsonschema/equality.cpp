/*
 * Compares and hashes JSON documents so that the two results agree. json_equal walks both
 * documents side by side and hands pairs of numbers to compare_numbers, which orders them across
 * integer and float storage. json_hash goes through hash_at, which may give unequal values the
 * same hash but must not give equal ones different hashes. A change to what counts as equal
 * therefore has to be carried into the hash as well.
 */
#include "jsonschema/equality.hpp"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace zelvorn::jsonschema {
namespace {

using json = nlohmann::ordered_json;

// Hashing looks this deep only; deeper levels are left to json_equal.
constexpr int kHashDepth = 16;

std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// At kHashDepth an array or object still adds its type and size but not its contents, which bounds
// the recursion.
std::size_t hash_at(const json& v, int depth) {
    using value_t = json::value_t;
    std::size_t h = std::hash<int>()(static_cast<int>(v.type()));
    switch (v.type()) {
    // Numbers leave out h, which holds the storage type, so 1 and 1.0 hash alike. Adding 0.0 turns
    // -0.0 into 0.0, its equal.
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
        // Equal numbers convert to the same double, whatever their storage.
        return mix(0x51, std::hash<double>()(v.get<double>() + 0.0));
    case value_t::boolean:
        return mix(h, v.get<bool>() ? 1 : 0);
    case value_t::string:
        return mix(h, std::hash<std::string>()(v.get_ref<const std::string&>()));
    case value_t::array:
        h = mix(h, v.size());
        if (depth < kHashDepth)
            for (const auto& item : v) h = mix(h, hash_at(item, depth + 1));
        return h;
    case value_t::object: {
        h = mix(h, v.size());
        if (depth < kHashDepth) {
            // Each key is mixed with its own value before the addition, so {"a":1,"b":2} and
            // {"a":2,"b":1} are summed from different terms.
            std::size_t members = 0;  // order-independent sum
            for (const auto& [key, item] : v.items())
                members += mix(std::hash<std::string>()(key), hash_at(item, depth + 1));
            h = mix(h, members);
        }
        return h;
    }
    default:
        return h;
    }
}

}  // namespace

int compare_numbers(const json& a, const json& b) {
    // is_number_integer() is also true for unsigned storage, so signedness has to be told apart
    // inside.
    if (a.is_number_integer() && b.is_number_integer()) {
        bool a_unsigned = a.is_number_unsigned();
        bool b_unsigned = b.is_number_unsigned();
        if (a_unsigned == b_unsigned) {
            if (a_unsigned) {
                auto x = a.get<std::uint64_t>(), y = b.get<std::uint64_t>();
                return x < y ? -1 : x > y ? 1 : 0;
            }
            auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        // One unsigned (which nlohmann only uses for values above INT64_MAX or
        // parsed without sign), one signed.
        if (a_unsigned) return -compare_numbers(b, a);
        auto x = a.get<std::int64_t>();
        auto y = b.get<std::uint64_t>();
        // Must precede the cast, which would turn -1 into the largest uint64.
        if (x < 0) return -1;
        auto ux = static_cast<std::uint64_t>(x);
        return ux < y ? -1 : ux > y ? 1 : 0;
    }
    // long double holds every int64, uint64 and double exactly on this platform.
    auto as_long_double = [](const json& v) -> long double {
        if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
        if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
        return static_cast<long double>(v.get<double>());
    };
    // Comparing as double would call 9007199254740993 and 9007199254740992.0 equal; here the
    // result is 1.
    long double x = as_long_double(a), y = as_long_double(b);
    return x < y ? -1 : x > y ? 1 : 0;  // NaN compares as equal to everything; JSON has none
}

bool json_equal(const json& a, const json& b) {
    // An explicit stack instead of recursion, so deeply nested documents use heap memory rather
    // than call stack.
    std::vector<std::pair<const json*, const json*>> pending{{&a, &b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        if (x->is_number() && y->is_number()) {
            if (compare_numbers(*x, *y) != 0) return false;
            continue;
        }
        if (x->type() != y->type()) return false;
        if (x->is_array()) {
            if (x->size() != y->size()) return false;
            for (size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
        } else if (x->is_object()) {
            if (x->size() != y->size()) return false;
            // Keys are unique within an object, so equal sizes plus finding each key of x in y
            // prove that the key sets match.
            for (const auto& [key, item] : x->items()) {
                auto it = y->find(key);
                if (it == y->end()) return false;
                pending.emplace_back(&item, &*it);
            }
        } else if (*x != *y) {
            return false;
        }
    }
    return true;
}

std::size_t json_hash(const json& value) { return hash_at(value, 0); }

}  // namespace zelvorn::jsonschema
