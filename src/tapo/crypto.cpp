/*
 * Wraps OpenSSL's digests, AES-128-CBC, random bytes and RSA, and adds hex and base64 conversion,
 * as functions that read byte spans and return buffers of their own. Input that is refused and
 * OpenSSL calls that are found to fail end in exceptions, not in empty results. Algorithm handles
 * are fetched on first use and then shared by all threads for the life of the process. An RSA key
 * likewise prepares a context on first use, keeps it, and runs its encryptions and decryptions one
 * at a time under its mutex.
 */
#include "tapo/crypto.hpp"

#include <array>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <stdexcept>
#include <string_view>

namespace tapo::crypto {
namespace {

// OpenSSL 3 looks an algorithm up in its provider tables (under a lock) whenever a legacy
// EVP_sha256()-style handle is used; fetching each once keeps that off every request.
template <typename T, void (*Free)(T*)>
struct Fetched {
    // Owned and freed by this object, so a Fetched must not be copied. Null when the fetch failed.
    T* handle;
    ~Fetched() { Free(handle); }
};

const EVP_MD* sha1_md() {
    // A function-local static is initialised once even if several threads arrive together. A
    // failed fetch is kept as well: the handle stays null and is not asked for again, so users
    // have to check it.
    static const Fetched<EVP_MD, EVP_MD_free> md{EVP_MD_fetch(nullptr, "SHA1", nullptr)};
    return md.handle;
}
const EVP_MD* sha256_md() {
    static const Fetched<EVP_MD, EVP_MD_free> md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
    return md.handle;
}
const EVP_MD* md5_md() {
    static const Fetched<EVP_MD, EVP_MD_free> md{EVP_MD_fetch(nullptr, "MD5", nullptr)};
    return md.handle;
}

const EVP_CIPHER* aes_128_cbc() {
    static const Fetched<EVP_CIPHER, EVP_CIPHER_free> cipher{
        EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)};
    return cipher.handle;
}

Bytes digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
    // Comes before the size query, which has no usable answer for a null digest.
    if (!md)
        throw std::runtime_error("digest unavailable");
    Bytes out(EVP_MD_get_size(md));
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    // `len` is the number of bytes written: 20 for SHA-1, 32 for SHA-256, 16 for MD5.
    out.resize(len);
    return out;
}

// Frees the context on every way out of aes_cbc, the throwing ones included. OpenSSL accepts null
// here, so a failed allocation needs no special case.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Uses OpenSSL's default PKCS#7 padding. Encrypting adds 1 to 16 bytes: 20 bytes become 32, 16
// also become 32, and an empty input becomes one block of 16.
Bytes aes_cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
              std::span<const std::uint8_t> in) {
    if (key.size() != 16 || iv.size() != 16)
        throw std::invalid_argument("AES-128 needs a 16-byte key and IV");
    // Padded ciphertext has at least one block and only whole ones, so other lengths are turned
    // away before the cipher is set up.
    if (!encrypt && (in.empty() || in.size() % 16 != 0))
        throw std::runtime_error("ciphertext is not block-aligned");
    CipherCtx c;
    if (!c.ctx || !aes_128_cbc() ||
        EVP_CipherInit_ex(c.ctx, aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt) != 1)
        throw std::runtime_error("cipher set-up failed");
    // One spare block leaves room for the padding and for what OpenSSL asks of the output buffer;
    // the resize below cuts it to the real length.
    Bytes out(in.size() + 16);
    int len1 = 0, len2 = 0;
    if (EVP_CipherUpdate(c.ctx, out.data(), &len1, in.data(), static_cast<int>(in.size())) != 1)
        throw std::runtime_error("cipher failed");
    // Writes behind what the update produced. When decrypting, the last block is held back until
    // this call, which checks and strips its padding.
    if (EVP_CipherFinal_ex(c.ctx, out.data() + len1, &len2) != 1)
        throw std::runtime_error("bad padding");
    out.resize(static_cast<std::size_t>(len1 + len2));
    return out;
}

// Value of each byte in the base64 alphabet, -1 outside it.
constexpr std::array<std::int8_t, 256> b64_values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}();

int b64_value(char c) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    return b64_values[static_cast<unsigned char>(c)];
}

} // namespace

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
std::string to_string(std::span<const std::uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// High nibble first, lower case: 0xA7 becomes "a7".
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Accepts both letter cases and no separators or prefix. "a7" gives 10 << 4 | 7 = 167; empty text
// gives an empty result.
Bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    if (hex.size() % 2)
        throw std::invalid_argument("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

Bytes sha1(std::span<const std::uint8_t> data) {
    return digest(sha1_md(), data);
}
Bytes sha256(std::span<const std::uint8_t> data) {
    return digest(sha256_md(), data);
}
Bytes md5(std::span<const std::uint8_t> data) {
    return digest(md5_md(), data);
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (auto part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Throws when the generator fails, so a caller cannot go on with the zeros the buffer started
// with.
Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    if (RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes");
    return out;
}

Bytes aes128_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                         std::span<const std::uint8_t> plain) {
    return aes_cbc(true, key, iv, plain);
}

Bytes aes128_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                         std::span<const std::uint8_t> cipher) {
    return aes_cbc(false, key, iv, cipher);
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    // Four characters per started group of three bytes, plus one for the terminating NUL that
    // EVP_EncodeBlock writes. 4 bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops
    // the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                              static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

// Strict: no white space and no missing padding. "TWE=" has pad 1 and values 19, 22, 4 and 0, so n
// is 0x4D6100; the three bytes are cut to two, "Ma".
Bytes base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        throw std::invalid_argument("bad base64 length");
    std::size_t pad = 0;
    // The length is a multiple of four, so text that is not empty has a character before the last.
    if (!text.empty() && text.back() == '=')
        pad = text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out(text.size() / 4 * 3);
    for (std::size_t i = 0, o = 0; i < text.size(); i += 4, o += 3) {
        int v[4];
        // The final `pad` positions count as 0 without being looked up. An '=' anywhere else is
        // looked up and gives -1.
        for (std::size_t k = 0; k < 4; ++k)
            v[k] = i + k + pad >= text.size() ? 0 : b64_value(text[i + k]);
        // OR keeps the sign bit, so a single -1 among the four makes the result negative.
        if ((v[0] | v[1] | v[2] | v[3]) < 0)
            throw std::invalid_argument("bad base64 character");
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out[o] = static_cast<std::uint8_t>(n >> 16);
        out[o + 1] = static_cast<std::uint8_t>(n >> 8 & 0xff);
        out[o + 2] = static_cast<std::uint8_t>(n & 0xff);
    }
    out.resize(out.size() - pad);
    return out;
}

// Owns the key and both contexts. The contexts stay null until first use, and the destructor copes
// with that because OpenSSL's free functions accept null.
struct RsaKey::Impl {
    EVP_PKEY* key = nullptr;
    std::string own_pem; // of a generated key: encoding it costs more than the handshake
    // Prepared contexts, one per direction: setting one up makes OpenSSL 3 look up the key's
    // implementations again, which costs more than the RSA operation itself. A context serves
    // one operation at a time.
    std::mutex mutex;
    EVP_PKEY_CTX* encrypt_ctx = nullptr;
    EVP_PKEY_CTX* decrypt_ctx = nullptr;
    ~Impl() {
        EVP_PKEY_CTX_free(encrypt_ctx);
        EVP_PKEY_CTX_free(decrypt_ctx);
        EVP_PKEY_free(key);
    }
};

namespace {
std::string encode_public_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the text must be copied before BIO_free.
    std::string pem(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return pem;
}
} // namespace

// The special members are defined here, where Impl is complete, as unique_ptr needs that to
// destroy it. A moved-from key has no Impl left and may only be destroyed or assigned to.
RsaKey::RsaKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RsaKey::RsaKey(RsaKey&&) noexcept = default;
RsaKey& RsaKey::operator=(RsaKey&&) noexcept = default;
RsaKey::~RsaKey() = default;

RsaKey RsaKey::generate(int bits) {
    auto impl = std::make_unique<Impl>();
    impl->key = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (!impl->key)
        throw std::runtime_error("RSA key generation failed");
    // Stored before the key is handed out and not changed later, so public_pem can read it without
    // the lock.
    impl->own_pem = encode_public_pem(impl->key);
    return RsaKey(std::move(impl));
}

RsaKey RsaKey::from_public_pem(std::string_view pem) {
    if (pem.size() > 4096)
        throw std::invalid_argument("public key too long");
    // The BIO reads the caller's characters in place, without a copy, and is freed before this
    // function returns.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    auto impl = std::make_unique<Impl>();
    impl->key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // A valid PEM may hold another kind of key, such as an elliptic-curve one, which the RSA
    // padding set-up could not use. The Impl frees the rejected key.
    if (!impl->key || EVP_PKEY_get_base_id(impl->key) != EVP_PKEY_RSA)
        throw std::invalid_argument("not an RSA public key");
    return RsaKey(std::move(impl));
}

std::string RsaKey::public_pem() const {
    // An imported key has no stored text and is encoded anew on each call.
    return impl_->own_pem.empty() ? encode_public_pem(impl_->key) : impl_->own_pem;
}

int RsaKey::bits() const {
    return EVP_PKEY_get_bits(impl_->key);
}

namespace {
// The caller owns the returned context. On failure it is freed here and the caller's pointer stays
// null, so the next call tries again.
EVP_PKEY_CTX* prepared(EVP_PKEY* key, bool encrypt) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx)
        throw std::runtime_error("RSA context failed");
    int ok = encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("RSA set-up failed");
    }
    return ctx;
}

// Runs twice: with a null output OpenSSL reports the largest possible size in `len`, then the real
// call replaces it with the actual one. Decrypting a 16-byte AES key under a 1024-bit key asks for
// a buffer of up to 128 bytes and ends with 16.
Bytes rsa_op(EVP_PKEY_CTX* ctx, bool encrypt, std::span<const std::uint8_t> in) {
    std::size_t len = 0;
    auto run = [&](unsigned char* out) {
        return encrypt ? EVP_PKEY_encrypt(ctx, out, &len, in.data(), in.size())
                       : EVP_PKEY_decrypt(ctx, out, &len, in.data(), in.size());
    };
    if (run(nullptr) != 1)
        throw std::runtime_error("RSA failed");
    Bytes out(len);
    if (run(out.data()) != 1)
        throw std::runtime_error("RSA decryption failed");
    out.resize(len);
    return out;
}
} // namespace

Bytes RsaKey::encrypt_pkcs1(std::span<const std::uint8_t> plain) const {
    // Covers the set-up as well as the operation, so two threads neither prepare the context twice
    // nor use it at the same time. PKCS#1 v1.5 padding takes 11 bytes, so a 1024-bit key accepts
    // at most 117 bytes of input.
    std::lock_guard lock(impl_->mutex);
    if (!impl_->encrypt_ctx)
        impl_->encrypt_ctx = prepared(impl_->key, true);
    return rsa_op(impl_->encrypt_ctx, true, plain);
}
Bytes RsaKey::decrypt_pkcs1(std::span<const std::uint8_t> cipher) const {
    // The same mutex as for encryption, so the two directions of one key also wait for each other.
    std::lock_guard lock(impl_->mutex);
    if (!impl_->decrypt_ctx)
        impl_->decrypt_ctx = prepared(impl_->key, false);
    return rsa_op(impl_->decrypt_ctx, false, cipher);
}

} // namespace tapo::crypto
