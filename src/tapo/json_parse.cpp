#include "tapo/json_parse.hpp"

#include <string>

namespace tapo {
namespace {

using Json = nlohmann::ordered_json;

// nlohmann's own ids run from 101 to 115; this one is ours.
constexpr int nesting_error_id = 190;

} // namespace

Json parse_json(std::string_view text, int max_depth) {
    // The parser reports the depth of a container before it enters it: 0 for the top level.
    const Json::parser_callback_t refuse_deep_nesting =
        [max_depth](int depth, Json::parse_event_t event, Json&) {
            const bool opens = event == Json::parse_event_t::object_start ||
                               event == Json::parse_event_t::array_start;
            if (opens && depth >= max_depth)
                throw Json::parse_error::create(
                    nesting_error_id, 0,
                    "nested deeper than " + std::to_string(max_depth) + " levels", nullptr);
            return true;
        };
    return Json::parse(text, refuse_deep_nesting);
}

bool is_nesting_error(const Json::parse_error& e) {
    return e.id == nesting_error_id;
}

} // namespace tapo
