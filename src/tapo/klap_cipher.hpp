#pragma once
// KLAP's pure parts: credential digests, the handshake hashes, the session's keys and the
// signed, encrypted request body. No I/O; the simulator uses the same code for its side.
#include "tapo/crypto.hpp"

#include <cstdint>
#include <string_view>

namespace tapo::klap {

using crypto::Bytes;

inline constexpr std::size_t seed_size = 16;
inline constexpr std::size_t handshake1_size = 48;
inline constexpr std::size_t signature_size = 32;

// SHA256(SHA1(username) || SHA1(password)), the digest of all Tapo devices.
Bytes auth_hash_v2(std::string_view username, std::string_view password);
// MD5(MD5(username) || MD5(password)), the older Kasa devices' digest.
Bytes auth_hash_v1(std::string_view username, std::string_view password);

// What the device sends after its seed in handshake1, and what the client answers in handshake2.
Bytes server_hash(std::span<const std::uint8_t> client_seed,
                  std::span<const std::uint8_t> device_seed, std::span<const std::uint8_t> auth);
Bytes client_hash(std::span<const std::uint8_t> client_seed,
                  std::span<const std::uint8_t> device_seed, std::span<const std::uint8_t> auth);

// handshake1's answer: the device's seed, then its proof of the account digest.
struct DeviceHello {
    Bytes device_seed;
    Bytes server_hash;
};
// Splits handshake1's answer body; throws Error(malformed) when it has the wrong size.
DeviceHello read_handshake1(std::string_view body);

// The session's first sequence number (before the first request's increment).
std::int32_t initial_seq(std::span<const std::uint8_t> client_seed,
                         std::span<const std::uint8_t> device_seed,
                         std::span<const std::uint8_t> auth);

// The keys of one session.
class Cipher {
public:
    Cipher(std::span<const std::uint8_t> client_seed, std::span<const std::uint8_t> device_seed,
           std::span<const std::uint8_t> auth);

    std::int32_t initial_seq() const { return seq0_; }
    const Bytes& key() const { return key_; }
    const Bytes& iv_prefix() const { return iv12_; }
    const Bytes& sig_key() const { return sig28_; }

    // sig || ct for one request or answer with the given sequence number.
    Bytes encrypt(std::int32_t seq, std::string_view plain) const;
    // Checks the signature size and the ciphertext; throws std::runtime_error on bad input.
    std::string decrypt(std::int32_t seq, std::span<const std::uint8_t> body) const;
    // True when body's signature matches (the device checks it; our client does not need to).
    bool signature_valid(std::int32_t seq, std::span<const std::uint8_t> body) const;

private:
    Bytes iv_for(std::int32_t seq) const;
    Bytes sign(std::int32_t seq, std::span<const std::uint8_t> ct) const;

    Bytes key_;
    Bytes iv12_;
    Bytes sig28_;
    std::int32_t seq0_ = 0;
};

} // namespace tapo::klap
