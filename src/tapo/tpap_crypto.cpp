/*
 * Runs the SPAKE2+ key exchange of RFC 9383 on P-256 and encrypts the session that follows with
 * AES-128-CCM. derive_scalars turns a credential into w0 and w1; a Prover or Verifier makes its
 * share from them at construction, and finish() takes the other side's share and passes the two
 * secret points to agree(), which derives the keys and confirmations. SessionCipher then takes the
 * shared key. Bad peer data throws a malformed Error, bad arguments std::invalid_argument, and
 * library failures std::runtime_error.
 */
#include "tapo/tpap_crypto.hpp"

#include "tapo/errors.hpp"

#include <array>
#include <memory>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <stdexcept>

namespace tapo::tpap {
namespace {

// The freeing function is part of the type, so these pointers carry no extra data. Numbers and
// points get the clearing variants, which wipe the memory first, because they may hold secrets.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("TPAP cryptography: ") + what);
}

[[noreturn]] void malformed(const std::string& what) {
    throw Error(Error::Kind::malformed, what);
}

// RFC 9383's fixed points for P-256, compressed.
constexpr std::string_view m_hex =
    "02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f";
constexpr std::string_view n_hex =
    "03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49";

// The curve and the two points, made once; OpenSSL only reads them afterwards.
struct Curve {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    const BIGNUM* order = nullptr;
    EC_POINT* m = nullptr;
    EC_POINT* n = nullptr;

    Curve() {
        if (!group)
            fail("no P-256");
        order = EC_GROUP_get0_order(group);
        m = decode_fixed(m_hex);
        n = decode_fixed(n_hex);
    }
    ~Curve() {
        EC_POINT_free(m);
        EC_POINT_free(n);
        EC_GROUP_free(group);
    }
    // Works on the member `group`, not on curve(): it runs while curve()'s static is still being
    // built, and calling curve() from here would re-enter that initialisation.
    EC_POINT* decode_fixed(std::string_view hex) const {
        const Bytes raw = crypto::from_hex(hex);
        EC_POINT* p = EC_POINT_new(group);
        if (!p || EC_POINT_oct2point(group, p, raw.data(), raw.size(), nullptr) != 1)
            fail("fixed point");
        return p;
    }
};

const Curve& curve() {
    static const Curve c;
    return c;
}

BnCtxPtr new_bn_ctx() {
    BnCtxPtr ctx(BN_CTX_secure_new());
    if (!ctx)
        fail("no BN_CTX");
    return ctx;
}

BnPtr to_bn(std::span<const std::uint8_t> be) {
    BnPtr bn(BN_secure_new());
    if (!bn || !BN_bin2bn(be.data(), static_cast<int>(be.size()), bn.get()))
        fail("big number");
    return bn;
}

// Pads with leading zeros to the fixed size: the number 1 becomes 31 zero bytes and 01. Without
// the padding a small w0 would shorten its transcript item and change the keys.
Bytes to_scalar_bytes(const BIGNUM* bn) {
    Bytes out(scalar_size);
    if (BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) < 0)
        fail("scalar too large");
    return out;
}

PointPtr new_point() {
    PointPtr p(EC_POINT_new(curve().group));
    if (!p)
        fail("no point");
    return p;
}

// The identity point encodes to a single byte, so it fails here with a runtime_error. agree()
// tests its points before encoding them, which is what makes an identity there come out as
// malformed.
Bytes encode(const EC_POINT* p, BN_CTX* ctx) {
    Bytes out(point_size);
    if (EC_POINT_point2oct(curve().group, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           ctx) != point_size)
        fail("point encoding");
    return out;
}

// A peer's point: 65 bytes uncompressed or 33 compressed, on the curve, not the identity.
PointPtr decode_peer(std::span<const std::uint8_t> raw, BN_CTX* ctx, const char* whose) {
    // The size is compared before raw[0] is read, so an empty input is refused without touching
    // it. The first byte must fit the length: 04 for 65 bytes, 02 or 03 for 33.
    const bool shape_ok =
        (raw.size() == point_size && raw[0] == 0x04) ||
        (raw.size() == compressed_point_size && (raw[0] == 0x02 || raw[0] == 0x03));
    if (!shape_ok)
        malformed(std::string(whose) + " is not an encoded P-256 point");
    PointPtr p = new_point();
    if (EC_POINT_oct2point(curve().group, p.get(), raw.data(), raw.size(), ctx) != 1 ||
        EC_POINT_is_on_curve(curve().group, p.get(), ctx) != 1)
        malformed(std::string(whose) + " is not a point of the curve");
    if (EC_POINT_is_at_infinity(curve().group, p.get()))
        malformed(std::string(whose) + " is the identity point");
    return p;
}

// A scalar given by a caller: 32 bytes, in [1, n-1].
Bytes checked_scalar(Bytes scalar, const char* name) {
    if (scalar.size() != scalar_size)
        throw std::invalid_argument(std::string(name) + " must be 32 bytes");
    BnPtr bn = to_bn(scalar);
    if (BN_is_zero(bn.get()) || BN_cmp(bn.get(), curve().order) >= 0)
        throw std::invalid_argument(std::string(name) + " must lie in [1, n-1]");
    return scalar;
}

// w0 may be zero in principle (a reduced PBKDF2 half); only its size matters.
Bytes checked_w(Bytes w, const char* name) {
    if (w.size() != scalar_size)
        throw std::invalid_argument(std::string(name) + " must be 32 bytes");
    return w;
}

// a·P + b·Q where either term may be absent (null point).
PointPtr mul_add(const BIGNUM* g_scalar, const EC_POINT* q, const BIGNUM* q_scalar, BN_CTX* ctx) {
    // EC_POINT_mul computes g_scalar·G + q_scalar·q, with G the curve's generator. Null for
    // g_scalar, or for q and q_scalar, drops that term.
    PointPtr r = new_point();
    if (EC_POINT_mul(curve().group, r.get(), g_scalar, q, q_scalar, ctx) != 1)
        fail("point multiplication");
    return r;
}

// P − w·Q.
PointPtr minus_multiple(const EC_POINT* p, const EC_POINT* q, const BIGNUM* w, BN_CTX* ctx) {
    PointPtr wq = mul_add(nullptr, q, w, ctx);
    if (EC_POINT_invert(curve().group, wq.get(), ctx) != 1)
        fail("point inversion");
    PointPtr r = new_point();
    if (EC_POINT_add(curve().group, r.get(), p, wq.get(), ctx) != 1)
        fail("point addition");
    return r;
}

// The length goes first as 8 bytes, little-endian: a 65-byte point follows 41 00 00 00 00 00 00
// 00. The lengths keep the boundaries between items unambiguous, and an empty item still adds its
// 8 zero bytes.
void append_item(Bytes& tt, std::span<const std::uint8_t> item) {
    std::uint64_t len = item.size();
    for (int i = 0; i < 8; ++i)
        tt.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    tt.insert(tt.end(), item.begin(), item.end());
}

Bytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                  std::string_view info, std::size_t length) {
    static const struct Kdf {
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        ~Kdf() { EVP_KDF_free(kdf); }
    } hkdf;
    if (!hkdf.kdf)
        fail("no HKDF");
    KdfCtxPtr ctx(EVP_KDF_CTX_new(hkdf.kdf));
    if (!ctx)
        fail("no HKDF context");
    // The parameter array stores pointers, not copies, so this buffer and the spans must stay
    // alive until EVP_KDF_derive returns.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()),
                                          ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
        fail("HKDF");
    return out;
}

Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Bytes out(32);
    std::size_t len = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data.data(),
                   data.size(), out.data(), out.size(), &len) ||
        len != out.size())
        fail("HMAC");
    return out;
}

// The transcript and every key both roles derive from it (RFC 9383 §3.3-3.4).
Agreement agree(const Bytes& context, const Identities& ids, const Bytes& x_share,
                const Bytes& y_share, const EC_POINT* z, const EC_POINT* v, const Bytes& w0,
                bool prover, BN_CTX* ctx) {
    // checked_w lets a zero scalar through; a prover whose w1 is 0 gets the identity for V and
    // ends here.
    if (EC_POINT_is_at_infinity(curve().group, z) || EC_POINT_is_at_infinity(curve().group, v))
        malformed("the key exchange gave the identity point");
    Agreement a;
    a.z = encode(z, ctx);
    a.v = encode(v, ctx);
    Bytes& tt = a.transcript;
    // Both sides must hash the same bytes, so the order is fixed: x_share comes before y_share
    // whichever role runs this, and the callers pass both in uncompressed form. Any change here
    // changes every key below.
    append_item(tt, context);
    append_item(tt, crypto::to_bytes(ids.prover));
    append_item(tt, crypto::to_bytes(ids.verifier));
    append_item(tt, encode(curve().m, ctx));
    append_item(tt, encode(curve().n, ctx));
    append_item(tt, x_share);
    append_item(tt, y_share);
    append_item(tt, a.z);
    append_item(tt, a.v);
    append_item(tt, w0);
    a.k_main = crypto::sha256(tt);
    const Bytes no_salt(32, 0);
    Bytes confirm_keys = hkdf_sha256(a.k_main, no_salt, "ConfirmationKeys", 64);
    a.k_confirm_p.assign(confirm_keys.begin(), confirm_keys.begin() + 32);
    a.k_confirm_v.assign(confirm_keys.begin() + 32, confirm_keys.end());
    OPENSSL_cleanse(confirm_keys.data(), confirm_keys.size());
    a.k_shared = hkdf_sha256(a.k_main, no_salt, "SharedKey", shared_key_size);
    // Each confirmation covers the share that its sender received: the prover's covers Y, the
    // verifier's X. `prover` only decides which of the two is sent and which is expected, so both
    // ends compute the same pair.
    const Bytes confirm_p = hmac_sha256(a.k_confirm_p, y_share);
    const Bytes confirm_v = hmac_sha256(a.k_confirm_v, x_share);
    a.own_confirm = prover ? confirm_p : confirm_v;
    a.peer_confirm = prover ? confirm_v : confirm_p;
    return a;
}

const EVP_CIPHER* aes_128_ccm() {
    static const struct Fetched {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr);
        ~Fetched() { EVP_CIPHER_free(cipher); }
    } ccm;
    if (!ccm.cipher)
        fail("no AES-128-CCM");
    return ccm.cipher;
}

// OpenSSL's CCM wants a non-null buffer even for an empty message.
const std::uint8_t* data_or_dummy(std::span<const std::uint8_t> s) {
    static const std::uint8_t dummy = 0;
    return s.empty() ? &dummy : s.data();
}

CipherCtxPtr ccm_context(bool encrypt, std::span<const std::uint8_t> key,
                         std::span<const std::uint8_t> nonce, std::size_t tag_length,
                         const std::uint8_t* tag) {
    if (key.size() != 16)
        throw std::invalid_argument("AES-128-CCM needs a 16-byte key");
    if (nonce.size() < 7 || nonce.size() > 13)
        throw std::invalid_argument("AES-CCM nonce must be 7..13 bytes");
    if (tag_length < 4 || tag_length > 16 || tag_length % 2)
        throw std::invalid_argument("AES-CCM tag must be 4..16 bytes, even");
    // CCM needs its settings in this order: the cipher, then the lengths of nonce and tag, and
    // last the key and nonce, whose set-up depends on those lengths. For encryption `tag` is null
    // and only its length counts; for decryption it is the tag to compare with.
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), aes_128_ccm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_length),
                            const_cast<std::uint8_t*>(tag)) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1)
        fail("AES-CCM set-up");
    return ctx;
}

// CCM needs the message length first, then the associated data, then the message.
bool ccm_feed(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad,
              std::span<const std::uint8_t> in, std::uint8_t* out) {
    int len = 0;
    if (EVP_CipherUpdate(ctx, nullptr, &len, nullptr, static_cast<int>(in.size())) != 1)
        return false;
    if (!aad.empty() &&
        EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    // A null output would make OpenSSL take the call for associated data, so an empty message gets
    // a scratch byte to point to.
    std::uint8_t scratch = 0;
    return EVP_CipherUpdate(ctx, in.empty() ? &scratch : out, &len, data_or_dummy(in),
                            static_cast<int>(in.size())) == 1;
}

Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

} // namespace

std::string password_shadow(std::string_view password) {
    return crypto::to_hex(crypto::sha1(crypto::to_bytes(password)));
}

// PBKDF2 gives 80 bytes in two halves: bytes 0 to 39 become w0, 40 to 79 become w1. Each half has
// 320 bits, 64 more than the order n, which keeps the bias of the reduction modulo n negligible.
Scalars derive_scalars(std::string_view credential, std::span<const std::uint8_t> salt,
                       int iterations) {
    // Checked before any hashing: the work grows with the count, so the upper bound limits how
    // long one call can compute.
    if (iterations < 1 || iterations > max_iterations)
        malformed("the device asks for " + std::to_string(iterations) +
                  " PBKDF2 iterations (1 to " + std::to_string(max_iterations) + " accepted)");
    std::array<std::uint8_t, 80> out{};
    if (PKCS5_PBKDF2_HMAC(credential.data(), static_cast<int>(credential.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1)
        fail("PBKDF2");
    BnCtxPtr ctx = new_bn_ctx();
    auto reduce = [&](std::size_t from) {
        BnPtr half = to_bn(std::span<const std::uint8_t>(out).subspan(from, 40));
        BnPtr reduced(BN_secure_new());
        if (!reduced || BN_nnmod(reduced.get(), half.get(), curve().order, ctx.get()) != 1)
            fail("reduction");
        return to_scalar_bytes(reduced.get());
    };
    Scalars s{reduce(0), reduce(40)};
    OPENSSL_cleanse(out.data(), out.size());
    return s;
}

// L = w1·G. A Verifier is given this point in place of w1, so it can finish the exchange without
// knowing w1.
Bytes verifier_point(std::span<const std::uint8_t> w1) {
    BnCtxPtr ctx = new_bn_ctx();
    BnPtr w = to_bn(w1);
    return encode(mul_add(w.get(), nullptr, nullptr, ctx.get()).get(), ctx.get());
}

// Ties the keys to one sign-in: this hash opens the transcript, so both sides must use the same
// two random values in the same order, the user's first.
Bytes context(std::span<const std::uint8_t> user_random, std::span<const std::uint8_t> dev_random) {
    return crypto::sha256(crypto::concat({crypto::to_bytes("PAKE V1"), user_random, dev_random}));
}

Bytes random_scalar() {
    BnPtr r(BN_secure_new());
    // Uniform in [0, n-2], then shifted to [1, n-1].
    BnPtr limit(BN_dup(curve().order));
    if (!r || !limit || BN_sub_word(limit.get(), 1) != 1 ||
        BN_priv_rand_range(r.get(), limit.get()) != 1 || BN_add_word(r.get(), 1) != 1)
        fail("random scalar");
    return to_scalar_bytes(r.get());
}

// The sizes are compared first because CRYPTO_memcmp reads one length from both buffers. Its
// running time does not depend on where the bytes differ, so it does not tell how much of a guess
// matched.
bool Agreement::peer_confirms(std::span<const std::uint8_t> confirm) const {
    return confirm.size() == peer_confirm.size() &&
           CRYPTO_memcmp(confirm.data(), peer_confirm.data(), confirm.size()) == 0;
}

// An empty x asks for a random one; a given x must lie in [1, n-1] and fixes the share X = x·G +
// w0·M. The share is made once here, and finish() reuses it in the transcript.
Prover::Prover(Bytes context, Scalars scalars, Bytes x, Identities identities)
    : context_(std::move(context)), identities_(std::move(identities)) {
    scalars_.w0 = checked_w(std::move(scalars.w0), "w0");
    scalars_.w1 = checked_w(std::move(scalars.w1), "w1");
    x_ = x.empty() ? random_scalar() : checked_scalar(std::move(x), "x");
    BnCtxPtr ctx = new_bn_ctx();
    BnPtr xb = to_bn(x_), w0 = to_bn(scalars_.w0);
    share_ = encode(mul_add(xb.get(), curve().m, w0.get(), ctx.get()).get(), ctx.get());
}

// Y = y·G + w0·N, so taking off w0·N leaves t = y·G if both sides have the same w0. Then Z = x·t =
// xy·G and V = w1·t = w1·y·G, which the verifier reaches as y·L. With another password the keys
// differ but usually nothing throws here; the mismatch shows in peer_confirms.
Agreement Prover::finish(std::span<const std::uint8_t> dev_share) const {
    BnCtxPtr ctx = new_bn_ctx();
    PointPtr y = decode_peer(dev_share, ctx.get(), "the device's share");
    BnPtr xb = to_bn(x_), w0 = to_bn(scalars_.w0), w1 = to_bn(scalars_.w1);
    PointPtr t = minus_multiple(y.get(), curve().n, w0.get(), ctx.get());
    PointPtr z = mul_add(nullptr, t.get(), xb.get(), ctx.get());
    PointPtr v = mul_add(nullptr, t.get(), w1.get(), ctx.get());
    // The share may have arrived compressed, so it is encoded again: the transcript holds the
    // 65-byte form.
    return agree(context_, identities_, share_, encode(y.get(), ctx.get()), z.get(), v.get(),
                 scalars_.w0, true, ctx.get());
}

Verifier::Verifier(Bytes context, Bytes w0, Bytes l, Bytes y, Identities identities)
    : context_(std::move(context)), w0_(checked_w(std::move(w0), "w0")), l_(std::move(l)),
      identities_(std::move(identities)) {
    y_ = y.empty() ? random_scalar() : checked_scalar(std::move(y), "y");
    BnCtxPtr ctx = new_bn_ctx();
    // Decoded just to check it; finish() decodes it again. decode_peer's Error speaks of bad peer
    // data, so it becomes the exception for a bad argument.
    try {
        decode_peer(l_, ctx.get(), "L");
    } catch (const Error&) {
        throw std::invalid_argument("L is not a point of the curve");
    }
    BnPtr yb = to_bn(y_), w0b = to_bn(w0_);
    share_ = encode(mul_add(yb.get(), curve().n, w0b.get(), ctx.get()).get(), ctx.get());
}

// The mirror of Prover::finish: X - w0·M leaves x·G, so Z = y·x·G, and V = y·L equals the prover's
// w1·y·G.
Agreement Verifier::finish(std::span<const std::uint8_t> user_share) const {
    BnCtxPtr ctx = new_bn_ctx();
    PointPtr x = decode_peer(user_share, ctx.get(), "the client's share");
    PointPtr l = decode_peer(l_, ctx.get(), "L");
    BnPtr yb = to_bn(y_), w0 = to_bn(w0_);
    PointPtr t = minus_multiple(x.get(), curve().m, w0.get(), ctx.get());
    PointPtr z = mul_add(nullptr, t.get(), yb.get(), ctx.get());
    PointPtr v = mul_add(nullptr, l.get(), yb.get(), ctx.get());
    return agree(context_, identities_, encode(x.get(), ctx.get()), share_, z.get(), v.get(), w0_,
                 false, ctx.get());
}

// Returns the ciphertext followed by the tag: 20 bytes of plain text with a 16-byte tag give 36
// bytes.
Bytes ccm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain,
               std::size_t tag_length) {
    CipherCtxPtr ctx = ccm_context(true, key, nonce, tag_length, nullptr);
    Bytes out(plain.size() + tag_length);
    int len = 0;
    if (!ccm_feed(ctx.get(), aad, plain, out.data()) ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + plain.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_length),
                            out.data() + plain.size()) != 1)
        fail("AES-CCM encryption");
    return out;
}

Bytes ccm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
               std::size_t tag_length) {
    if (sealed.size() < tag_length)
        malformed("the encrypted answer is shorter than its tag");
    const auto ct = sealed.first(sealed.size() - tag_length);
    const auto tag = sealed.last(tag_length);
    CipherCtxPtr ctx = ccm_context(false, key, nonce, tag_length, tag.data());
    Bytes out(ct.size());
    // CCM got the expected tag during set-up and compares it in this update, so there is no final
    // call. On failure the buffer is wiped and nothing of it is returned.
    if (!ccm_feed(ctx.get(), aad, ct, out.data())) {
        OPENSSL_cleanse(out.data(), out.size());
        malformed("the encrypted answer does not match its tag");
    }
    return out;
}

// Key and base nonce come from the same secret, kept apart by their own salt and info texts. Both
// ends must use the same texts, or neither can open what the other sealed.
SessionCipher::SessionCipher(std::span<const std::uint8_t> k_shared)
    : key_(hkdf_sha256(k_shared, crypto::to_bytes("tp-kdf-salt-aes128-key"),
                       "tp-kdf-info-aes128-key", 16)),
      base_nonce_(hkdf_sha256(k_shared, crypto::to_bytes("tp-kdf-salt-aes128-iv"),
                              "tp-kdf-info-aes128-iv", 12)) {}

// The first 8 of the 12 base bytes stay and seq replaces the last 4: seq 1 ends in 00 00 00 01.
// Nothing else varies, so callers must not seal two different messages with one seq under the same
// key; CCM needs a new nonce for each.
Bytes SessionCipher::nonce(std::uint32_t seq) const {
    Bytes n(base_nonce_.begin(), base_nonce_.begin() + 8);
    const Bytes s = be32(seq);
    n.insert(n.end(), s.begin(), s.end());
    return n;
}

// The body is seq as 4 big-endian bytes, then ciphertext and tag. seq travels in clear because
// open() needs it to build the nonce.
Bytes SessionCipher::seal(std::uint32_t seq, std::string_view plain) const {
    Bytes body = be32(seq);
    const Bytes sealed = ccm_seal(key_, nonce(seq), {}, crypto::to_bytes(plain), tag_size);
    body.insert(body.end(), sealed.begin(), sealed.end());
    return body;
}

SessionCipher::Opened SessionCipher::open(std::span<const std::uint8_t> body) const {
    if (body.size() < min_body_size)
        malformed("the device's encrypted answer is too short (" + std::to_string(body.size()) +
                  " bytes)");
    const std::uint32_t seq = std::uint32_t{body[0]} << 24 | std::uint32_t{body[1]} << 16 |
                              std::uint32_t{body[2]} << 8 | std::uint32_t{body[3]};
    // seq is not passed as associated data, yet a changed one is noticed: it gives another nonce
    // and the tag no longer matches. seq is handed back with the text, so the caller can match it
    // to a request.
    const Bytes plain = ccm_open(key_, nonce(seq), {}, body.subspan(4), tag_size);
    return {seq, crypto::to_string(plain)};
}

} // namespace tapo::tpap
