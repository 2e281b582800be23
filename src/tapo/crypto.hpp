#pragma once
// Thin wrappers over OpenSSL 3's EVP interface: the primitives both transports need.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tapo::crypto {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);
std::string to_string(std::span<const std::uint8_t> bytes);
std::string to_hex(std::span<const std::uint8_t> bytes); // lower case
Bytes from_hex(std::string_view hex);                    // throws std::invalid_argument

Bytes sha1(std::span<const std::uint8_t> data);
Bytes sha256(std::span<const std::uint8_t> data);
Bytes md5(std::span<const std::uint8_t> data);
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts);
Bytes random_bytes(std::size_t count);

// AES-128-CBC with PKCS#7 padding. Decryption throws std::runtime_error on a ciphertext that is
// not block-aligned or whose padding is wrong.
Bytes aes128_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                         std::span<const std::uint8_t> plain);
Bytes aes128_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                         std::span<const std::uint8_t> cipher);

std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: throws std::invalid_argument on characters outside the alphabet or bad padding.
Bytes base64_decode(std::string_view text);

// RSA key pair for the passthrough handshake.
class RsaKey {
public:
    static RsaKey generate(int bits = 1024);
    static RsaKey from_public_pem(std::string_view pem); // throws std::invalid_argument
    RsaKey(RsaKey&&) noexcept;
    RsaKey& operator=(RsaKey&&) noexcept;
    ~RsaKey();

    std::string public_pem() const; // SubjectPublicKeyInfo, 64-character lines
    int bits() const;
    Bytes encrypt_pkcs1(std::span<const std::uint8_t> plain) const;
    Bytes decrypt_pkcs1(std::span<const std::uint8_t> cipher) const; // throws std::runtime_error

private:
    struct Impl;
    explicit RsaKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace tapo::crypto
