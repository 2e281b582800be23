// libFuzzer target for everything the client reads from a device: handshake bodies, decrypted
// envelopes, passthrough answers, device information, base64 and the passthrough key block.
#include "tapo/crypto.hpp"
#include "tapo/device_info_parse.hpp"
#include "tapo/envelope.hpp"
#include "tapo/errors.hpp"
#include "tapo/klap_cipher.hpp"
#include "tapo/passthrough_answer.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static const tapo::klap::Cipher cipher({}, {}, {});
    try {
        auto plain = cipher.decrypt(1, {data, size});
        (void)tapo::envelope::parse(plain);
    } catch (const std::exception&) {
    }
    try {
        auto answer = tapo::envelope::parse(text);
        (void)tapo::parse_device_info(tapo::envelope::result_of(answer));
    } catch (const std::exception&) {
    }
    try {
        static const tapo::crypto::Bytes key(16, 1), iv(16, 2);
        (void)tapo::open_passthrough_answer(text, key, iv);
    } catch (const std::exception&) {
    }
    try {
        (void)tapo::crypto::base64_decode(text);
    } catch (const std::exception&) {
    }
    return 0;
}
