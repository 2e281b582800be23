#pragma once
// Reading a securePassthrough answer; kept apart from the transport's I/O so the fuzz target
// can take it in.
#include "tapo/crypto.hpp"
#include "tapo/envelope.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace tapo {

// Opens a securePassthrough answer with the session's AES key: the inner envelope, or the outer
// answer itself when that carries an error. Throws Error(malformed) for anything unreadable.
// The session key of a handshake answer, unwrapped with the client's RSA key.
struct PassthroughKey {
    crypto::Bytes key;
    crypto::Bytes iv;
};
// Throws Error(device_error) when the answer carries an error code (1003: the device speaks
// KLAP), Error(malformed) when the key is missing or unreadable.
PassthroughKey open_passthrough_key(std::string_view body, const crypto::RsaKey& rsa);

envelope::Json open_passthrough_answer(std::string_view body, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> iv);

} // namespace tapo
