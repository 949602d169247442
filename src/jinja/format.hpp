// Text formatting as templates expect it: printf-style "%" formatting,
// str.format() and JSON output with sorted keys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jinja/value.hpp"

namespace zelvorn::jinja {

class Renderer;

// fmt % args; `mapping` (may be null) serves "%(name)s" fields.
std::string percent_format(Renderer& r, std::string_view fmt, const std::vector<Value>& args, const Value* mapping);
// fmt.format(*args, **kwargs)
std::string str_format(Renderer& r, std::string_view fmt, const Args& args);
// format(value, spec)
std::string format_spec(const Value& v, std::string_view spec);
// json.dumps(value, sort_keys=True, indent=indent); indent < 0 means none.
void dump_json(std::string& out, const Value& v, int indent, int depth = 0);

}  // namespace zelvorn::jinja
