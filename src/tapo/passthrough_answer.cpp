/*
 * Opens the two kinds of answer that the passthrough transport receives. The handshake answer
 * yields the session's AES key and IV, unwrapped with the client's RSA key. Later answers are
 * decrypted with these and parsed into the inner envelope, first by a shortcut for the usual text
 * form and otherwise through the full JSON parser. An outer answer with an error code has nothing
 * to decrypt and is returned as it is.
 */
#include "tapo/passthrough_answer.hpp"

#include "tapo/crypto.hpp"
#include "tapo/errors.hpp"

#include <optional>
#include <stdexcept>

namespace tapo {
namespace {

using crypto::Bytes;
using envelope::Json;

// Decryption failures of any standard exception type become a malformed error. Parsing stays
// outside the try block, so its errors keep their own text.
Json decrypted(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
               const Bytes& ciphertext) {
    Bytes plain;
    try {
        plain = crypto::aes128_cbc_decrypt(key, iv, ciphertext);
    } catch (const std::exception&) {
        throw Error(Error::Kind::malformed, "the device's answer could not be decrypted");
    }
    return envelope::parse(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
}

// Devices answer a request in one fixed form. Reading the ciphertext straight out of it spares
// the JSON lexer a walk over a kilobyte or more of base64; any other form, or text that is not
// strict base64, goes to the full parser.
std::optional<Bytes> usual_form_ciphertext(std::string_view body) {
    constexpr std::string_view head = R"({"error_code":0,"result":{"response":")";
    constexpr std::string_view tail = R"("}})";
    // The length test comes first because head and tail could otherwise overlap and the length
    // below would wrap around. Head and tail take 38 and 3 characters, so a body of 65 leaves 24
    // of base64.
    if (body.size() < head.size() + tail.size() || !body.starts_with(head) || !body.ends_with(tail))
        return std::nullopt;
    try {
        return crypto::base64_decode(
            body.substr(head.size(), body.size() - head.size() - tail.size()));
    } catch (const std::invalid_argument&) {
        // Also reached when more fields follow the response: the text between head and tail then
        // contains quotes, which are not base64.
        return std::nullopt;
    }
}

Json opened_response(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                     const Json& answer) {
    // Points into the answer instead of copying a long string, so it is valid as long as the
    // answer is.
    const Json* text = nullptr;
    if (auto result = answer.find("result"); result != answer.end() && result->is_object())
        if (auto found = result->find("response"); found != result->end() && found->is_string())
            text = &*found;
    if (!text)
        throw Error(Error::Kind::malformed, "the device's answer has no response");
    const std::string& response = text->get_ref<const std::string&>();
    // Some old plug firmware puts its answer there unencrypted.
    if (!response.empty() && response.front() == '{')
        return envelope::parse(response);
    Bytes ciphertext;
    try {
        ciphertext = crypto::base64_decode(response);
    } catch (const std::invalid_argument&) {
        throw Error(Error::Kind::malformed, "the device's answer could not be decrypted");
    }
    return decrypted(key, iv, ciphertext);
}

} // namespace

PassthroughKey open_passthrough_key(std::string_view body, const crypto::RsaKey& rsa) {
    // result_of throws when the answer carries an error code, so a device's refusal is not
    // mistaken for a missing key.
    Json result = envelope::result_of(envelope::parse(body));
    auto key = result.find("key");
    if (key == result.end() || !key->is_string())
        throw Error(Error::Kind::malformed, "the device's handshake answer has no key");
    Bytes material;
    try {
        Bytes wrapped = crypto::base64_decode(key->get<std::string>());
        // A 1024-bit RSA key gives blocks of 128 bytes. The exception thrown here is caught just
        // below and reported as an unreadable key.
        if (wrapped.size() != 128)
            throw std::invalid_argument("size");
        material = rsa.decrypt_pkcs1(wrapped);
    } catch (const std::exception&) {
        throw Error(Error::Kind::malformed, "the device's handshake key is unreadable");
    }
    // The unwrapped block holds the 16-byte AES key followed by the 16-byte IV.
    if (material.size() != 32)
        throw Error(Error::Kind::malformed, "the device's handshake key has the wrong size");
    return {Bytes(material.begin(), material.begin() + 16),
            Bytes(material.begin() + 16, material.end())};
}

Json open_passthrough_answer(std::string_view body, std::span<const std::uint8_t> key,
                             std::span<const std::uint8_t> iv) {
    // An empty result means only that the shortcut did not apply. Once it does, a decryption
    // failure is final and the full parser is not tried.
    if (auto ciphertext = usual_form_ciphertext(body))
        return decrypted(key, iv, *ciphertext);
    Json answer = envelope::parse(body);
    // The caller reads the error code from this outer answer, for example to see that its session
    // has ended.
    if (envelope::error_code_of(answer) != 0)
        return answer;
    return opened_response(key, iv, answer);
}

} // namespace tapo
