// libFuzzer target for the handshake answers: KLAP's handshake1 body (the device's seed and
// proof) and secure passthrough's key answer, unwrapped with a fixed RSA key.
#include "fuzz_support.hpp"
#include "tapo/klap_cipher.hpp"
#include "tapo/passthrough_answer.hpp"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    try {
        static const auto client_seed = tapo::crypto::from_hex("000102030405060708090a0b0c0d0e0f");
        static const auto auth = tapo::klap::auth_hash_v2("user@example.com", "secret");
        const auto [device_seed, server_hash] = tapo::klap::read_handshake1(text);
        if (tapo::klap::server_hash(client_seed, device_seed, auth) == server_hash)
            (void)tapo::klap::Cipher(client_seed, device_seed, auth).initial_seq();
    } catch (const std::exception&) {
    }
    try {
        // Generating a key costs milliseconds: one for the whole run.
        static const auto rsa = tapo::crypto::RsaKey::generate(1024);
        (void)tapo::open_passthrough_key(text, rsa);
    } catch (const std::exception&) {
    }
    return 0;
}
