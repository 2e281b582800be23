/*
 * Builds the JSON requests and takes the answers apart in two stages. parse checks that the text
 * is an object with an integer error_code, without judging the code; result_of then throws on a
 * non-zero code or hands out the result. Both result_of and error_code_of count on parse's checks,
 * so an answer should pass through it first. new_terminal_uuid makes an id fit for make_request's
 * terminal_uuid.
 */
#include "tapo/envelope.hpp"

#include "tapo/crypto.hpp"
#include "tapo/errors.hpp"
#include "tapo/json_parse.hpp"

#include <chrono>
#include <cstdio>
#include <string>

namespace tapo::envelope {

Json make_request(std::string_view method, std::optional<Json> params,
                  std::string_view terminal_uuid) {
    using namespace std::chrono;
    Json request;
    request["method"] = method;
    // Without params the member is left out altogether rather than sent as null.
    if (params)
        request["params"] = std::move(*params);
    // Some firmware answers -1012 or -1501 to requests without these two.
    request["requestTimeMils"] =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    request["terminalUUID"] = terminal_uuid;
    return request;
}

Json parse(std::string_view text) {
    Json answer;
    try {
        answer = parse_json(text);
    } catch (const Json::parse_error& e) {
        throw Error(Error::Kind::malformed, is_nesting_error(e)
                                                ? "the device sent an answer nested deeper than " +
                                                      std::to_string(max_json_depth) + " levels"
                                                : "the device sent an unreadable answer");
    }
    // Valid JSON need not be an envelope: 42 and [] both get this far.
    if (!answer.is_object())
        throw Error(Error::Kind::malformed, "the device sent an unreadable answer");
    auto code = answer.find("error_code");
    if (code == answer.end() || !code->is_number_integer())
        throw Error(Error::Kind::malformed, "the device's answer has no error code");
    return answer;
}

int error_code_of(const Json& answer) {
    // Out of int's range, 4294967296 would narrow to 0 and pass for success, so it becomes -1, a
    // failure.
    auto code = answer.at("error_code").get<long long>();
    if (code < INT32_MIN || code > INT32_MAX)
        return -1;
    return static_cast<int>(code);
}

Json result_of(const Json& answer) {
    int code = error_code_of(answer);
    if (code != 0)
        throw Error(Error::Kind::device_error, error_text(code), code);
    auto result = answer.find("result");
    // A missing result gives {}, so a bare success still yields an object; an explicit null is
    // returned as null.
    return result == answer.end() ? Json::object() : *result;
}

Json result_of(Json&& answer) {
    int code = error_code_of(answer);
    if (code != 0)
        throw Error(Error::Kind::device_error, error_text(code), code);
    auto result = answer.find("result");
    // The moved-from member stays behind in answer as null.
    return result == answer.end() ? Json::object() : std::move(*result);
}

std::string error_text(int code) {
    const char* what = nullptr;
    switch (code) {
    case -1:
        what = "common failure";
        break;
    case -1001:
        what = "unspecific error";
        break;
    case -1002:
        what = "unknown method";
        break;
    case -1003:
        what = "malformed request";
        break;
    case -1005:
        what = "decryption failed";
        break;
    case -1008:
        what = "invalid parameters";
        break;
    case -1010:
        what = "invalid public key";
        break;
    case -1012:
        what = "invalid terminal id";
        break;
    case -1301:
        what = "device busy";
        break;
    case -1501:
        what = "wrong e-mail or password";
        break;
    case 1002:
        what = "transport not available";
        break;
    case 1003:
        what = "unsupported transport";
        break;
    case 9999:
        what = "session expired";
        break;
    default:
        break;
    }
    // An unknown code keeps its number: 1234 gives "device error 1234", while -1301 adds "(device
    // busy)".
    std::string text = "device error " + std::to_string(code);
    if (what)
        text += " (" + std::string(what) + ")";
    return text;
}

std::string new_terminal_uuid() {
    auto b = crypto::random_bytes(16);
    // Marks the random bytes as a version 4 UUID: byte 6 gets high nibble 4 (0xab becomes 0x4b),
    // byte 8 the top bits 10 (0xff becomes 0xbf).
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string hex = crypto::to_hex(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

} // namespace tapo::envelope
