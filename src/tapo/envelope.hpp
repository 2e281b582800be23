#pragma once
// The inner JSON message both transports carry: method, params, terminal id, request time,
// and the device's error_code.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tapo::envelope {

using Json = nlohmann::ordered_json;

Json make_request(std::string_view method, std::optional<Json> params,
                  std::string_view terminal_uuid);

// Parses a decrypted answer; throws Error(malformed) when it is not an envelope.
Json parse(std::string_view text);

// The result of an answer, or Error(device_error) carrying a non-zero error_code.
Json result_of(const Json& answer);
Json result_of(Json&& answer); // moves the result out instead of copying it

int error_code_of(const Json& answer);
std::string error_text(int code);

std::string new_terminal_uuid();

} // namespace tapo::envelope
