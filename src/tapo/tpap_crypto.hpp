#pragma once
// TPAP's pure parts: the password's scalars, SPAKE2+ over P-256 with SHA-256, HKDF and HMAC (RFC
// 9383) in both roles, and the AES-128-CCM session cipher. No I/O: the simulated device uses the
// verifier's side of the same code. Everything runs through OpenSSL 3.
#include "tapo/crypto.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tapo::tpap {

using crypto::Bytes;

inline constexpr std::size_t random_size = 32; // user_random, dev_random
inline constexpr std::size_t scalar_size = 32; // w0, w1, x, y: big-endian, below n
inline constexpr std::size_t point_size = 65;  // SEC1 uncompressed: 04 || X || Y
inline constexpr std::size_t compressed_point_size = 33;
inline constexpr std::size_t confirm_size = 32;            // user_confirm, dev_confirm
inline constexpr std::size_t shared_key_size = 32;         // K_shared
inline constexpr int max_iterations = 100000;              // PBKDF2 rounds a device may ask for
inline constexpr std::size_t tag_size = 16;                // AES-CCM tag of a /ds body
inline constexpr std::size_t min_body_size = 4 + tag_size; // seq, empty ciphertext, tag

// What an owned device holds instead of the account password: lower-case hex SHA-1 of its UTF-8
// bytes (the "password_shadow" transform, passwd_id 2).
std::string password_shadow(std::string_view password);

// w0 and w1: the two 40-byte halves of PBKDF2-HMAC-SHA256(credential, salt, iterations, 80 bytes),
// each reduced mod n, as 32 bytes big-endian.
struct Scalars {
    Bytes w0;
    Bytes w1;
};
// Throws Error(malformed) when `iterations` is outside 1..max_iterations.
Scalars derive_scalars(std::string_view credential, std::span<const std::uint8_t> salt,
                       int iterations);

// L = w1·G, uncompressed: what a device keeps beside w0 instead of the credential.
Bytes verifier_point(std::span<const std::uint8_t> w1);

// SHA-256("PAKE V1" || user_random || dev_random): the devices' SPAKE2+ context.
Bytes context(std::span<const std::uint8_t> user_random, std::span<const std::uint8_t> dev_random);

// A fresh scalar in [1, n-1], 32 bytes big-endian.
Bytes random_scalar();

// The devices use empty identities; RFC 9383's own test vector does not.
struct Identities {
    std::string prover;
    std::string verifier;
};

// What one side derives from an exchange. The points are uncompressed.
struct Agreement {
    Bytes z;
    Bytes v;
    Bytes transcript;
    Bytes k_main;
    Bytes k_confirm_p;
    Bytes k_confirm_v;
    Bytes k_shared;
    Bytes own_confirm;  // what this side sends
    Bytes peer_confirm; // what the other side must send
    // Compares in constant time; a confirmation of the wrong length is refused.
    bool peer_confirms(std::span<const std::uint8_t> confirm) const;
};

// The client's side: X = x·G + w0·M; with the device's Y, Z = x·(Y − w0·N), V = w1·(Y − w0·N).
class Prover {
public:
    // x: empty to draw a fresh one, else 32 bytes big-endian in [1, n-1]
    // (std::invalid_argument otherwise). Scalars of the wrong size: std::invalid_argument.
    Prover(Bytes context, Scalars scalars, Bytes x = {}, Identities identities = {});

    const Bytes& share() const { return share_; } // X
    // Y as 65 uncompressed or 33 compressed bytes. Throws Error(malformed) when it is not a
    // point of the curve, is the identity, or gives an identity Z or V.
    Agreement finish(std::span<const std::uint8_t> dev_share) const;

private:
    Bytes context_;
    Scalars scalars_;
    Bytes x_;
    Identities identities_;
    Bytes share_;
};

// The device's side: holds w0 and L; Y = y·G + w0·N; with the client's X,
// Z = y·(X − w0·M), V = y·L.
class Verifier {
public:
    // w0: 32 bytes; l: L encoded (65 or 33 bytes); y as x above.
    Verifier(Bytes context, Bytes w0, Bytes l, Bytes y = {}, Identities identities = {});

    const Bytes& share() const { return share_; } // Y
    // X as for Prover::finish; the same checks.
    Agreement finish(std::span<const std::uint8_t> user_share) const;

private:
    Bytes context_;
    Bytes w0_;
    Bytes l_;
    Bytes y_;
    Identities identities_;
    Bytes share_;
};

// AES-128-CCM through OpenSSL: ciphertext || tag; open() throws Error(malformed) on a wrong tag.
Bytes ccm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain,
               std::size_t tag_length);
Bytes ccm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
               std::size_t tag_length);

// The session's cipher for /ds bodies: BE32(seq) || AES-128-CCM(plain) || tag, with the key and
// base nonce derived from K_shared and nonce = base_nonce[0..8] || BE32(seq).
class SessionCipher {
public:
    explicit SessionCipher(std::span<const std::uint8_t> k_shared);

    const Bytes& key() const { return key_; }
    const Bytes& base_nonce() const { return base_nonce_; }
    Bytes nonce(std::uint32_t seq) const;

    Bytes seal(std::uint32_t seq, std::string_view plain) const;

    struct Opened {
        std::uint32_t seq; // the sequence number the body carries
        std::string plain;
    };
    // Opens a body with the sequence number it carries. Throws Error(malformed) when it is
    // shorter than min_body_size or its tag does not match.
    Opened open(std::span<const std::uint8_t> body) const;

private:
    Bytes key_;
    Bytes base_nonce_;
};

} // namespace tapo::tpap
