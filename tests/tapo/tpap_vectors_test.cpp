// TPAP's cryptography against published vectors and worked examples computed independently,
// then the checks on what a device sends.
#include "tapo/errors.hpp"
#include "tapo/tpap_crypto.hpp"

#include <gtest/gtest.h>
#include <numeric>

namespace {

using tapo::crypto::base64_decode;
using tapo::crypto::base64_encode;
using tapo::crypto::Bytes;
using tapo::crypto::from_hex;
using tapo::crypto::to_bytes;
using tapo::crypto::to_hex;
namespace tpap = tapo::tpap;

// counting(0x08, 23) gives 08..1e; values past ff start again at 00.
Bytes counting(std::uint8_t from, std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

TEST(TpapVectors, Rfc9383AppendixC) {
    // The scalars are given directly, so the derivation from a password plays no part in this
    // test.
    const tpap::Scalars scalars{
        from_hex("bb8e1bbcf3c48f62c08db243652ae55d3e5586053fca77102994f23ad95491b3"),
        from_hex("7e945f34d78785b8a3ef44d0df5a1a97d6b3b460409a345ca7830387a74b1dba")};
    const Bytes context = to_bytes("SPAKE2+-P256-SHA256-HKDF-SHA256-HMAC-SHA256 Test Vectors");
    // The two names enter the transcript. The other tests here leave them out, so this one alone
    // covers a prover with names.
    tpap::Prover prover(
        context, scalars,
        from_hex("d1232c8e8693d02368976c174e2088851b8365d0d79a9eee709c6a05a2fad539"),
        {"client", "server"});
    EXPECT_EQ(to_hex(prover.share()),
              "04ef3bd051bf78a2234ec0df197f7828060fe9856503579bb1733009042c15c0c1de127727f418b596"
              "6afadfdd95a6e4591d171056b333dab97a79c7193e341727");
    // The peer's share is the published one and no Verifier runs. peer_confirm is therefore what
    // the prover expects to receive, worked out before any proof has arrived.
    const auto a = prover.finish(
        from_hex("04c0f65da0d11927bdf5d560c69e1d7d939a05b0e88291887d679fcadea75810fb5cc1ca7494db39"
                 "e82ff2f50665255d76173e09986ab46742c798a9a68437b048"));
    EXPECT_EQ(to_hex(a.own_confirm),
              "926cc713504b9b4d76c9162ded04b5493e89109f6d89462cd33adc46fda27527");
    EXPECT_EQ(to_hex(a.k_confirm_v),
              "ccd53c7c1fa37b64a462b40db8be101cedcf838950162902054e644b400f1680");
    EXPECT_EQ(to_hex(a.peer_confirm),
              "9747bcc4f8fe9f63defee53ac9b07876d907d55047e6ff2def2e7529089d3e68");
    EXPECT_EQ(to_hex(a.k_shared),
              "0c5f8ccd1413423a54f6c1fb26ff01534a87f893779c6e68666d772bfd91f3e7");
}

TEST(TpapVectors, PasswordShadowAndScalars) {
    // The shadow is text of 40 hex digits, and that text is what derive_scalars is given below.
    EXPECT_EQ(tpap::password_shadow("hunter2"), "f321a2f2258712ce5b5078a9a6dac2c553f15d8d");
    EXPECT_EQ(tpap::password_shadow("secret"), "e53e230f35ee1f058832fec639bce320e95a6ebf");
    const auto s =
        tpap::derive_scalars(tpap::password_shadow("hunter2"), to_bytes("0123456789abcdef"), 3000);
    EXPECT_EQ(to_hex(s.w0), "f01588c03f935783a7c530a83ab1ade1a3261b13005521b6946dc5c7ad259f2c");
    EXPECT_EQ(to_hex(s.w1), "de9bd4a17ba3b23e2a26fbf5ae94010c68f5e0e34388fe6ec227fcb45bd0b42e");
}

TEST(TpapVectors, SessionBodyOfPublishedClient) {
    const tpap::SessionCipher cipher(counting(0x00, 32));
    // The number leads the body, high byte first: 0x01020304 becomes 01020304. seal() takes it as
    // an argument and the cipher here is const, so counting up is the caller's job.
    EXPECT_EQ(to_hex(cipher.seal(0x01020304, R"({"method":"get_device_info"})")),
              "01020304c0331c1c36a5df4ce0c68e5a27b2667ebf842dc994a3fd24b9e860a60fab76d4b66b9b669d"
              "95cca10c012f13");
}

// RFC 3610 packet vector #1: 13-byte nonce, 8 bytes of associated data, 8-byte tag.
TEST(TpapVectors, AesCcmRfc3610PacketOne) {
    const Bytes key = from_hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    const Bytes nonce = from_hex("00000003020100a0a1a2a3a4a5");
    const Bytes aad = counting(0x00, 8);
    const Bytes plain = counting(0x08, 23);
    // The last argument is the tag length: 23 bytes of text and 8 of tag make the 31 bytes
    // expected below. Session bodies have 16 bytes of tag.
    const Bytes sealed = tpap::ccm_seal(key, nonce, aad, plain, 8);
    EXPECT_EQ(to_hex(sealed), "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0");
    EXPECT_EQ(tpap::ccm_open(key, nonce, aad, sealed, 8), plain);
    Bytes other_aad = aad;
    // The associated data is not part of the sealed bytes, yet a single changed bit in it must
    // make opening fail.
    other_aad[0] ^= 1;
    EXPECT_THROW(tpap::ccm_open(key, nonce, other_aad, sealed, 8), tapo::Error);
}

// The worked example: user@example.com / secret, iterations 3000, user_random 10..2f,
// dev_random 30..4f, x = 32×11, y = 32×22, dev_salt 00..0f.
struct Example {
    // Members are initialised in the order they are declared, so both randoms have to stay above
    // context, whose initialiser reads them.
    Bytes user_random = counting(0x10, 32);
    Bytes dev_random = counting(0x30, 32);
    Bytes x = Bytes(32, 0x11);
    Bytes y = Bytes(32, 0x22);
    tpap::Scalars scalars;
    Bytes context = tpap::context(user_random, dev_random);

    // The salt is all that differs between the worked examples. It changes the scalars, while the
    // context depends on the randoms alone.
    explicit Example(const Bytes& salt)
        : scalars(tpap::derive_scalars(tpap::password_shadow("secret"), salt, 3000)) {}

    // With x and y fixed, each call builds a party with the same share, so a test may ask for a
    // new one at any point.
    tpap::Prover prover() const { return tpap::Prover(context, scalars, x); }
    tpap::Verifier verifier() const {
        // The verifier gets w0 and the point made from w1, not w1 itself.
        return tpap::Verifier(context, scalars.w0, tpap::verifier_point(scalars.w1), y);
    }
};

TEST(TpapVectors, WorkedExampleA) {
    const Example ex(counting(0x00, 16));
    EXPECT_EQ(to_hex(ex.scalars.w0),
              "8ea72f9e1b29b046b84cab712ac6329dd4ddb59fe598c2fc06de0adbeeb2f7e0");
    EXPECT_EQ(to_hex(ex.scalars.w1),
              "a276525e27fe8b273ba6a4c9197895cd2bdec96eb3ffe1996d243e34d2d3a433");
    EXPECT_EQ(to_hex(ex.context),
              "5e97d4f3fdd60d4cb54aadcd01b06fbf3c7f1622d68e84f0d172db639bcf9cdc");

    const auto verifier = ex.verifier();
    EXPECT_EQ(
        base64_encode(verifier.share()),
        "BN0LTAQ/L4URy5m+X4ocm0CweCTDKjzwwE2Aq+DMdyRu3u+73FRpxxkzwZYQhVmASBfD378CCxGZJi2hy8qAhG8=");
    const auto prover = ex.prover();
    EXPECT_EQ(
        base64_encode(prover.share()),
        "BPdMTkNiuy0lgBGDA8mSkFpW7UZCjb5iD+EIhX5NxjiPTJNR7RlF8JQIXoIRjAVFCjEsBZ2Nfrx9AVfcHUgLHPM=");

    // Each side takes the other's share. They hold different secrets, x and w1 against y and a
    // point, and must still reach the same Z and V.
    const auto client = prover.finish(verifier.share());
    const auto device = verifier.finish(prover.share());
    for (const auto* a : {&client, &device}) {
        SCOPED_TRACE(a == &client ? "prover" : "verifier");
        EXPECT_EQ(to_hex(a->z),
                  "04ccfc261f58193c98ca4ad4a53bbac6f0ee29bc4d48438090446908622ca79af"
                  "621d4c088f30a3527103b969ed229ee6372b316e85a4b348ec7c1f043c8ff7095");
        EXPECT_EQ(to_hex(a->v),
                  "04a8b1c8e4344a8fe406119f0c4b0b1f120f71933d0b6dec1e3cf49c0dd31cadf"
                  "8a035f76d6c8ba9bd0ace95a5adbe707b10bb03acd231779b80c4702583c126f5");
        // Ten fields, each with an 8-byte length in front: the context of 32, two empty names, six
        // points of 65 (M, N, both shares, Z and V) and w0 of 32. That is 80 + 32 + 390 + 32 =
        // 534.
        EXPECT_EQ(a->transcript.size(), 534u);
        EXPECT_EQ(to_hex(a->k_main),
                  "f53eae2db4ce963c67b71989989072a3020b73dad46b14c160d29fc5c3a4825f");
        EXPECT_EQ(to_hex(a->k_confirm_p),
                  "78e1f6b91a1b5c14a265b4aae56132019daa0585e5d4214784f4463fabd8047c");
        EXPECT_EQ(to_hex(a->k_confirm_v),
                  "3b79846a731afeb052e8b857d281f98cb30455327429bd4469afb9bb87085958");
        EXPECT_EQ(to_hex(a->k_shared),
                  "cb98765df0f86212ceb94dea443d14b41b3ad29dbfa7f98f680f839795084d56");
    }
    EXPECT_EQ(base64_encode(client.own_confirm), "LW6Eo/YnEhEHPO7iM+qM087gSa8uL1t/9JMUWY4SbmA=");
    EXPECT_EQ(base64_encode(device.own_confirm), "+fu3AbN2IARF1uOObFrb6Q717ErW+rbNMTDTsVnhfTM=");
    // Each side's own proof has to be the one the other expects. The two proofs differ, so a side
    // cannot pass by sending back what it received.
    EXPECT_TRUE(client.peer_confirms(device.own_confirm));
    EXPECT_TRUE(device.peer_confirms(client.own_confirm));

    const tpap::SessionCipher cipher(client.k_shared);
    EXPECT_EQ(to_hex(cipher.key()), "8906992e0738b5113c32afecf95ac50b");
    EXPECT_EQ(to_hex(cipher.base_nonce()), "2ba508e514292a09c125564f");
    // The first 8 bytes of the base nonce stay and the last 4, c125564f, give way to the number.
    EXPECT_EQ(to_hex(cipher.nonce(1)), "2ba508e514292a0900000001");
    const std::string request = R"({"method":"get_device_info"})";
    EXPECT_EQ(to_hex(cipher.seal(1, request)),
              "00000001a5a67f4ba6c695007175429cd5eaf3ac8f83d8865f5489572cdd74380d3292fee411c198d3"
              "54d35788fb57cd");
    // The same text under the next number gives a different body, because the number is part of
    // the nonce.
    EXPECT_EQ(to_hex(cipher.seal(2, request)),
              "0000000273fc7059cbcfd91decd252e41a615cf54fca9d4fc348812821f0ce319c23420997b1aef179"
              "106f9c3a4f324f");
    // 4 bytes of number, 16 of text and 16 of tag make 36. The device's answer uses the same key
    // and the same number as the request.
    const Bytes reply = from_hex("00000001a5a6775ca0c1883b3020049e92a49cb5563c487e513ac47d5137ba"
                                 "19302cfab7");
    EXPECT_EQ(to_hex(cipher.seal(1, R"({"error_code":0})")), to_hex(reply));
    const auto opened = cipher.open(reply);
    EXPECT_EQ(opened.seq, 1u);
    EXPECT_EQ(opened.plain, R"({"error_code":0})");
}

// A w0 below 2^248 enters the transcript as 32 bytes all the same.
TEST(TpapVectors, WorkedExampleBShortW0) {
    const Example ex(base64_decode("AAAAAAAAAAAAAAAAAAABIw=="));
    // The first byte is 00. Dropped, it would leave 31 bytes, a transcript of 533 and other keys
    // than the device's.
    EXPECT_EQ(to_hex(ex.scalars.w0),
              "001a7b459341323b1ccecae04ecdb56f3e1fbf16b7bcf6c6f1d226953fa73929");
    const auto verifier = ex.verifier();
    const auto prover = ex.prover();
    EXPECT_EQ(
        base64_encode(verifier.share()),
        "BOci3T4lcIGMLSb9Rdrnq+OZBqzezmBvmVnN97X0hXirLi16T30gDFsueh2Zvl9auV2BnPRTkFsYpWeoHZpRA8c=");
    EXPECT_EQ(
        base64_encode(prover.share()),
        "BPpF5HHRZOhR0FZTPKmFeIJuGvY84KtVrS2BLEIDOvq0CXl52ucPxD7xqz8zztAe9y1j2yXf4u6iK1OaTLScO7M=");
    const auto client = prover.finish(verifier.share());
    EXPECT_EQ(client.transcript.size(), 534u);
    EXPECT_EQ(to_hex(client.own_confirm),
              "2467a817feee364203227de870963418d0cc63d1bf9cef4f6dd1428ada8e9ce8");
    EXPECT_EQ(to_hex(client.peer_confirm),
              "03946fc700bd4854baae764bfaaacda87833e0dde27548208e8f05ad6f0b28ae");
    EXPECT_EQ(to_hex(client.k_shared),
              "e53917ffe9e5462da2981926f74ff88fba7f51b637bef34c4bba4d8dbe8fba29");
    EXPECT_TRUE(verifier.finish(prover.share()).peer_confirms(client.own_confirm));
}

// What the device sends is refused unless it is well-formed; a compressed share is as good as
// the uncompressed one.
TEST(TpapChecks, DeviceShares) {
    const Example ex(counting(0x00, 16));
    const auto prover = ex.prover();
    const Bytes y = ex.verifier().share();
    // A share is 04, then 32 bytes of x and 32 of y. The first 33 bytes hold the prefix and x, and
    // the new prefix replaces y by its parity: 02 for even, 03 for odd.
    Bytes compressed(y.begin(), y.begin() + 33);
    compressed[0] = (y.back() & 1) ? 0x03 : 0x02;
    // Equal keys show that the transcript takes the point in one form, however it was sent;
    // hashing the received bytes would give two different keys.
    EXPECT_EQ(prover.finish(compressed).k_shared, prover.finish(y).k_shared);

    // With w0 = 1 the device's share N makes Y - w0·N the identity.
    const tpap::Prover unit_w0(ex.context, {from_hex(std::string(62, '0') + "01"), ex.scalars.w1},
                               ex.x);
    // N itself is a valid point and decodes without trouble, so the refusal has to come from the
    // check on the computed points.
    const Bytes n = from_hex("04d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49"
                             "07d60aa6bfade45008a636337f5168c64d9bd36034808cd564490b1e656edbe7");
    // Keeps prefix, length and x, and changes only the last bit of y, so the curve equation has to
    // catch it.
    Bytes off_curve = y;
    off_curve[64] ^= 1;
    Bytes beyond_p(33, 0xff); // x = 2^256 - 1 lies outside the field
    beyond_p[0] = 0x02;
    // The coordinates stay correct, so the prefix is the only ground for refusal.
    Bytes wrong_prefix = y;
    wrong_prefix[0] = 0x06;
    const struct {
        const char* name;
        const tpap::Prover* prover;
        Bytes share;
    } cases[] = {
        {"empty", &prover, {}},
        {"identity encoding", &prover, Bytes{0x00}},
        {"64 bytes", &prover, Bytes(y.begin() + 1, y.end())},
        {"hybrid prefix", &prover, wrong_prefix},
        {"off the curve", &prover, off_curve},
        {"compressed, x beyond p", &prover, beyond_p},
        {"Z and V the identity", &unit_w0, n},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)c.prover->finish(c.share);
            ADD_FAILURE() << "accepted";
        } catch (const tapo::Error& e) {
            // The kind is checked too, so that a failure of another sort does not pass for a
            // refused share.
            EXPECT_EQ(e.kind(), tapo::Error::Kind::malformed);
        }
    }
}

TEST(TpapChecks, ConfirmationAndIterations) {
    const Example ex(counting(0x00, 16));
    const auto a = ex.prover().finish(ex.verifier().share());
    // peer_confirm is the proof this side expects, so a copy of it must be accepted.
    Bytes confirm = a.peer_confirm;
    EXPECT_TRUE(a.peer_confirms(confirm));
    // A changed bit in the last byte shows that the comparison runs to the end.
    confirm[31] ^= 0x80;
    EXPECT_FALSE(a.peer_confirms(confirm));
    // 31 matching bytes are not enough, nor are none: the length has to match as well.
    EXPECT_FALSE(a.peer_confirms(Bytes(a.peer_confirm.begin(), a.peer_confirm.end() - 1)));
    EXPECT_FALSE(a.peer_confirms({}));

    // Both ends of the range are allowed, 1 and max_iterations; the loop after this one takes the
    // values just outside it and a negative one.
    for (int iterations : {1, tpap::max_iterations})
        EXPECT_NO_THROW(tpap::derive_scalars("x", to_bytes("salt"), iterations)) << iterations;
    for (int iterations : {0, -1, tpap::max_iterations + 1})
        EXPECT_THROW(tpap::derive_scalars("x", to_bytes("salt"), iterations), tapo::Error)
            << iterations;
}

TEST(TpapChecks, SessionBodies) {
    const tpap::SessionCipher cipher(counting(0x00, 32));
    // The device's answer carries its own number; the body opens under that one.
    const auto opened = cipher.open(cipher.seal(0xfffffffe, "{}"));
    EXPECT_EQ(opened.seq, 0xfffffffeu);
    EXPECT_EQ(opened.plain, "{}");
    // An empty text still makes a body of 20 bytes, number and tag, which is the shortest that can
    // open.
    EXPECT_EQ(cipher.open(cipher.seal(9, "")).plain, "");

    const Bytes good = cipher.seal(5, R"({"error_code":0})");
    // Each copy differs from the good body in one place, so each part is shown to be covered by
    // the tag.
    Bytes tag_flipped = good, seq_changed = good, body_flipped = good;
    tag_flipped.back() ^= 1;
    // Byte 3 is the low byte of the number, so 5 becomes 6. The body is then opened under another
    // nonce and the tag no longer fits.
    seq_changed[3] = 6;
    body_flipped[4] ^= 1;
    // 19 bytes are one short of number and tag together, so there is no complete body to check.
    for (const Bytes& bad : {Bytes(19, 0), Bytes{}, tag_flipped, seq_changed, body_flipped,
                             Bytes(good.begin(), good.end() - 1)})
        EXPECT_THROW(cipher.open(bad), tapo::Error) << to_hex(bad);
}

} // namespace
