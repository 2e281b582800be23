#pragma once
// The one way this program reads JSON from a file, a device or the network: nlohmann's parser
// with a nesting limit. Writing, copying and comparing a tree recurse once per level, so a
// deeply nested text is refused while it is read, before any deep tree exists.
#include <nlohmann/json.hpp>
#include <string_view>

namespace tapo {

// Far deeper than any file or answer this program reads (config.json is four levels deep).
inline constexpr int max_json_depth = 64;

// Json::parse with the nesting limit. Throws nlohmann's parse_error for a syntax error and
// for nesting deeper than `max_depth` (its text then reads "... nested deeper than N levels").
nlohmann::ordered_json parse_json(std::string_view text, int max_depth = max_json_depth);

// Whether a parse_error came from the nesting limit rather than the syntax.
bool is_nesting_error(const nlohmann::ordered_json::parse_error& e);

} // namespace tapo
