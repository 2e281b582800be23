/*
 * Turns the two handshake seeds and the account digest into the values a KLAP session needs, by
 * hashing them joined in a fixed order. The auth hashes make the digest, server_hash and
 * client_hash are the two sides' proofs over it, and a Cipher then derives its AES key, IV prefix,
 * signing key and first sequence number from the same three inputs. A Cipher does not change after
 * construction: the caller keeps the sequence number and passes it to each call, and both the IV
 * and the signature depend on it.
 */
#include "tapo/klap_cipher.hpp"

#include "tapo/errors.hpp"

#include <stdexcept>

namespace tapo::klap {
namespace {

// Most significant byte first: 258 becomes 00 00 01 02. Shifting the unsigned copy keeps negative
// numbers well defined, so -1 becomes FF FF FF FF.
Bytes be32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
            static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
}

Bytes prefixed_sha256(std::string_view prefix, std::span<const std::uint8_t> s) {
    return crypto::sha256(crypto::concat({crypto::to_bytes(prefix), s}));
}

} // namespace

Bytes auth_hash_v2(std::string_view username, std::string_view password) {
    return crypto::sha256(crypto::concat(
        {crypto::sha1(crypto::to_bytes(username)), crypto::sha1(crypto::to_bytes(password))}));
}

Bytes auth_hash_v1(std::string_view username, std::string_view password) {
    return crypto::md5(crypto::concat(
        {crypto::md5(crypto::to_bytes(username)), crypto::md5(crypto::to_bytes(password))}));
}

Bytes server_hash(std::span<const std::uint8_t> client_seed,
                  std::span<const std::uint8_t> device_seed, std::span<const std::uint8_t> auth) {
    return crypto::sha256(crypto::concat({client_seed, device_seed, auth}));
}

// The device's seed goes first here, the reverse of server_hash, so the two proofs differ although
// they cover the same three values.
Bytes client_hash(std::span<const std::uint8_t> client_seed,
                  std::span<const std::uint8_t> device_seed, std::span<const std::uint8_t> auth) {
    return crypto::sha256(crypto::concat({device_seed, client_seed, auth}));
}

DeviceHello read_handshake1(std::string_view body) {
    // 48 bytes are the 16 of the seed and the 32 of the SHA-256 proof. The iterator arithmetic
    // below relies on this check.
    if (body.size() != handshake1_size)
        throw Error(Error::Kind::malformed, "the device's handshake answer has the wrong size");
    const Bytes bytes = crypto::to_bytes(body);
    return {Bytes(bytes.begin(), bytes.begin() + seed_size),
            Bytes(bytes.begin() + seed_size, bytes.end())};
}

namespace {
// Reads bytes 28 to 31 of a 32-byte digest, big-endian, so the result may be negative. The IV
// prefix uses bytes 0 to 11 of the same digest.
std::int32_t seq_from_iv_hash(const Bytes& iv) {
    auto u = static_cast<std::uint32_t>(iv[28]) << 24 | static_cast<std::uint32_t>(iv[29]) << 16 |
             static_cast<std::uint32_t>(iv[30]) << 8 | static_cast<std::uint32_t>(iv[31]);
    return static_cast<std::int32_t>(u);
}
} // namespace

std::int32_t initial_seq(std::span<const std::uint8_t> client_seed,
                         std::span<const std::uint8_t> device_seed,
                         std::span<const std::uint8_t> auth) {
    return seq_from_iv_hash(
        prefixed_sha256("iv", crypto::concat({client_seed, device_seed, auth})));
}

Cipher::Cipher(std::span<const std::uint8_t> client_seed, std::span<const std::uint8_t> device_seed,
               std::span<const std::uint8_t> auth) {
    Bytes s = crypto::concat({client_seed, device_seed, auth});
    key_ = prefixed_sha256("lsk", s);
    // AES-128 takes 16 bytes, so the second half of the digest is dropped.
    key_.resize(16);
    Bytes iv = prefixed_sha256("iv", s);
    iv12_.assign(iv.begin(), iv.begin() + 12);
    seq0_ = seq_from_iv_hash(iv);
    sig28_ = prefixed_sha256("ldk", s);
    sig28_.resize(28);
}

// 12 prefix bytes and 4 sequence bytes fill the 16-byte IV, which gives each sequence number its
// own IV.
Bytes Cipher::iv_for(std::int32_t seq) const {
    return crypto::concat({iv12_, be32(seq)});
}

// The sequence number is part of what is hashed, so a body signed for 5 does not match when
// checked for 6.
Bytes Cipher::sign(std::int32_t seq, std::span<const std::uint8_t> ct) const {
    return crypto::sha256(crypto::concat({sig28_, be32(seq), ct}));
}

Bytes Cipher::encrypt(std::int32_t seq, std::string_view plain) const {
    Bytes ct = crypto::aes128_cbc_encrypt(key_, iv_for(seq), crypto::to_bytes(plain));
    return crypto::concat({sign(seq, ct), ct});
}

std::string Cipher::decrypt(std::int32_t seq, std::span<const std::uint8_t> body) const {
    // At least 48 bytes: the signature and one AES block. The check also keeps the subspan below
    // within the body.
    if (body.size() < signature_size + 16)
        throw std::runtime_error("encrypted body too short");
    auto ct = body.subspan(signature_size);
    if (ct.size() % 16 != 0)
        throw std::runtime_error("ciphertext is not block-aligned");
    return crypto::to_string(crypto::aes128_cbc_decrypt(key_, iv_for(seq), ct));
}

bool Cipher::signature_valid(std::int32_t seq, std::span<const std::uint8_t> body) const {
    if (body.size() < signature_size)
        return false;
    Bytes expected = sign(seq, body.subspan(signature_size));
    return std::equal(expected.begin(), expected.end(), body.begin());
}

} // namespace tapo::klap
