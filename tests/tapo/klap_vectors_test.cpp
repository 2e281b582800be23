// KLAP key derivation and message layout against published and worked vectors.
#include "tapo/klap_cipher.hpp"

#include <gtest/gtest.h>

namespace {

using tapo::crypto::Bytes;
using tapo::crypto::from_hex;
using tapo::crypto::to_hex;

Bytes repeat(std::uint8_t byte, std::size_t n) {
    return Bytes(n, byte);
}

// The vectors mix upper and lower case while to_hex is expected to give lower case, so expected
// values pass through here. The cast matters because std::tolower is undefined for negative char
// values.
std::string lower(std::string hex) {
    for (auto& c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// One row fixes everything the cipher derives from its three inputs: a 16-byte key, a 12-byte IV
// prefix, a signed 32-bit starting sequence number and a 28-byte signature key, the byte strings
// written as hex.
struct DerivationCase {
    const char* name;
    Bytes client_seed, device_seed, auth;
    const char* key;
    const char* iv12;
    std::int32_t seq0;
    const char* sig28;
};

TEST(KlapDerivation, MatchesPublishedVectors) {
    const DerivationCase cases[] = {
        {"empty",
         {},
         {},
         {},
         "705764D7E6510B12FBE5997667232354",
         "0AB306823035661BB8DBA21C",
         -355025127,
         "B3B5C44D3DEAFA9F7FC202D2A8A8350233E989171A6FB8789DCB0038"},
        {"zeros", repeat(0, 16), repeat(0, 16), repeat(0, 32), "74166C5AA80EC244A905DED5F9AA1631",
         "1EE245AFF80E8393E8FF192C", -318086272,
         "8172F457B22FCE09D5AB35BF291E68F2602FA21DD8A3FF22843B3338"},
        {"ones", repeat(0xff, 16), repeat(0xff, 16), repeat(0xff, 32),
         "6DB82227A2CC388C18A64876E39D5847", "D377A0DECED0FA06137AB3A4", 1993271313,
         "4E3909ECCFB44BF76165DD9F3384AC622EFB68B5BEEF5E422929E6A9"},
        {"worked example", from_hex("000102030405060708090a0b0c0d0e0f"),
         from_hex("101112131415161718191a1b1c1d1e1f"),
         from_hex("b039216532fc844e9ae0cc8fe3ea911c9ba09c641bb96a3e1f776d93f7b5ae9b"),
         "35dcf29cd535ce140a239c67f641d395", "863e09a70667472d3fa152a4", -903964344,
         "777443e2fdd5cb21052633a60e830f44c8654b3a701f449231ed11fa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Derivation needs nothing beyond the constructor: the four values are read back without
        // encrypting a message first.
        tapo::klap::Cipher cipher(c.client_seed, c.device_seed, c.auth);
        EXPECT_EQ(to_hex(cipher.key()), lower(c.key));
        EXPECT_EQ(to_hex(cipher.iv_prefix()), lower(c.iv12));
        EXPECT_EQ(cipher.initial_seq(), c.seq0);
        EXPECT_EQ(to_hex(cipher.sig_key()), lower(c.sig28));
    }
}

// Each body is a 32-byte signature followed by ciphertext in 16-byte blocks. Padding is always
// added: `{}` and the empty text both give 48 bytes, while the 16-byte text of "two blocks" needs
// a whole extra block and gives 64.
struct MessageCase {
    const char* name;
    Bytes fill_seed, fill_auth; // both seeds use fill_seed
    // Chosen per row and not taken from the cipher, which allows 0 and -1 to be tested. The other
    // rows use the derived starting number plus one, for example -355025127 + 1 = -355025126.
    std::int32_t seq;
    const char* plain;
    const char* body;
};

TEST(KlapMessages, EncryptAndDecryptMatchVectors) {
    const MessageCase cases[] = {
        {"{} first request",
         {},
         {},
         -355025126,
         "{}",
         "684337E81DBEA14B22127620B749E78CE943D2569AE7A3AF0F10C3D4EE7926D1736B699DACB2151284B9DAFA0"
         "E1C56E0"},
        {"empty plaintext",
         {},
         {},
         -355025126,
         "",
         "77515F9A819F548B6959B160EAD2FDA80DDC65B748A2202468B6836E8180AD41532651506044A8BC4F6AE22A8"
         "DFED768"},
        {"two blocks",
         {},
         {},
         -355025126,
         "{\"method\":\"xxx\"}",
         "659B26E31FB68230DF25E8D8F5D31A690615CDFB8413AD3000D68B5BF36D8A3390ED06D7F695812C88A324F94"
         "720ABDBE90F020FFB51F2EFC99A2CBADB0637F7"},
        {"ones", repeat(0xff, 16), repeat(0xff, 32), 1993271314, "{}",
         "203D71F48AD1E13927CD0C6D0CA4A9F4B35DA671A9DC2A2705F048F3210645775E79E4E207E6C05D88B9F9041"
         "C9D3919"},
        {"seq 0",
         {},
         {},
         0,
         "{}",
         "60B20DF2B71D0649F5BEB4153861F487CA19D3C8E9EF6CF4588090228CA6B2052003A0DEB763C8A0CDAD016CB"
         "9F18D01"},
        {"seq -1",
         {},
         {},
         -1,
         "{}",
         "7257ED3C435C7654A21A1CB0E07597476823C45D1BEAFCD6279EC11898C626202F2215931DE29979F095B67D1"
         "4DA0E4A"},
        {"ones, empty plaintext", repeat(0xff, 16), repeat(0xff, 32), 1993271314, "",
         "B88349A38E19119B4F13DD8F4A2756C97B4691C3B4C3EFD125725ABE5C92FA75D8BC8EFFE63A7248D53AD52E4"
         "7A71710"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tapo::klap::Cipher cipher(c.fill_seed, c.fill_seed, c.fill_auth);
        Bytes body = from_hex(c.body);
        EXPECT_EQ(to_hex(cipher.encrypt(c.seq, c.plain)), lower(c.body));
        EXPECT_EQ(cipher.decrypt(c.seq, body), c.plain);
        EXPECT_TRUE(cipher.signature_valid(c.seq, body));
        // The signature covers the sequence number, so the same body must fail under the next one.
        // A row with the largest 32-bit value would overflow in this addition.
        EXPECT_FALSE(cipher.signature_valid(c.seq + 1, body));
    }
}

TEST(KlapMessages, WorkedExampleRequestAndReply) {
    const Bytes client_seed = from_hex("000102030405060708090a0b0c0d0e0f");
    const Bytes device_seed = from_hex("101112131415161718191a1b1c1d1e1f");
    // Computed from the credentials rather than pasted as hex, so this test ties the digest, the
    // key derivation and the message layout together.
    const Bytes auth = tapo::klap::auth_hash_v2("user@example.com", "secret");
    tapo::klap::Cipher cipher(client_seed, device_seed, auth);
    // The first message uses the number after the derived one: -903964344 + 1 = -903964343. The
    // reply below is decrypted with the same number as the request, so it is not advanced between
    // the two.
    const std::int32_t seq = cipher.initial_seq() + 1;
    EXPECT_EQ(seq, -903964343);
    // The 28-byte request is padded to 32 and follows the 32-byte signature, hence 64 bytes or 128
    // hex digits.
    EXPECT_EQ(to_hex(cipher.encrypt(seq, R"({"method":"get_device_info"})")),
              "81da24b0a1db4c9ec2fd895b347d416921d7f7a822457b501a52072e5f9acebf"
              "1119b459358000bec16c976ef226a249c491bf18064c9319a51d85792116a683");
    EXPECT_EQ(
        cipher.decrypt(
            seq, from_hex("8cddc3bab2bb37abb947a4833b8d1ea4d58a387174d71b24d0c5b6cd12db0fec"
                          "275699a92c3e481b4c546db138fd306dc257820658d1aa1124d88a4171c31823")),
        R"({"error_code":0})");
}

struct DigestCase {
    const char* username;
    const char* password;
    const char* auth;
    // Give both handshake hashes or neither: the test looks only at server_hash for null before it
    // compares the two. They are compared as written, so they must be in lower case, unlike
    // `auth`.
    const char* server_hash; // for the worked example's seeds, when given
    const char* client_hash;
};

TEST(KlapHandshake, DigestsAndHandshakeHashes) {
    const DigestCase cases[] = {
        {"user@mail.test", "password",
         "0F2256EF19E6AC29DAD1F079E98FB53B7DDE48FB4E09ECDFB0B712F20C906F4F", nullptr, nullptr},
        {"user", "", "808D22172BC7CDC267649C65CD69AD741EFC58BBF6B4F74E29A903100B32744E", nullptr,
         nullptr},
        {"", "pass", "081D58009C542FD5BFE65C5EE59EF09F47962AE2BECB4C1692C40EFB73F3DCC5", nullptr,
         nullptr},
        {"user", "pass", "231227829D6340F889A48EE5B6784EF8CFBE32B76C4ABB62183B600C8560870E",
         nullptr, nullptr},
        {"user@example.com", "secret",
         "b039216532fc844e9ae0cc8fe3ea911c9ba09c641bb96a3e1f776d93f7b5ae9b",
         "8ed3b905e654fbee23900d0244156a33029c025b71b03bfcc601eff33aaebb70",
         "1e590e7a4dc128da48ed17e06fe23ddb6ec646bb6da2eb00708d590f194201d7"},
        {"test@tp-link.net", "test",
         "7d5ae9ac18f5bb37843a4577867dd4348d8dff26c4b261ebff1b74d88adc063b",
         "682fd05f4732835a3e1954e257816f741a946d7e755f1d4a38148ef3b310b1f2",
         "795e8afcc586e4692ffc678e2be04c9509a97941c8c1306901a80e2b0bcfc364"},
        {"", "", "b8628ab91c74f531603f6d5b45e730e54c123a7247b8978272c03f1e13560cea",
         "8622b663572c383ddb5140b7ef10bfeea1b9f193df8abb0cedb8a021979c0762",
         "0dc14d03c29a121ed589819e6158351495605dfa14a0618e1c711bbf87a942d7"},
        {"kasa@tp-link.net", "kasaSetup",
         "49fc4839a2733ffbf464337648f65dc411778d4c03ec82c5e4cccc682163fa64", nullptr, nullptr},
    };
    // The same seeds as in the worked example. The handshake hashes depend on them, so changing
    // either seed invalidates each row that lists such hashes; the auth digests would stay as they
    // are.
    const Bytes client_seed = from_hex("000102030405060708090a0b0c0d0e0f");
    const Bytes device_seed = from_hex("101112131415161718191a1b1c1d1e1f");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.username) + "/" + c.password);
        Bytes auth = tapo::klap::auth_hash_v2(c.username, c.password);
        EXPECT_EQ(to_hex(auth), lower(c.auth));
        if (c.server_hash) {
            // Both functions take the seeds in the same order, client first, and still have to
            // give different digests for the two sides.
            EXPECT_EQ(to_hex(tapo::klap::server_hash(client_seed, device_seed, auth)),
                      c.server_hash);
            EXPECT_EQ(to_hex(tapo::klap::client_hash(client_seed, device_seed, auth)),
                      c.client_hash);
        }
    }
    // The older digest is 16 bytes long, against 32 for auth_hash_v2, so the two can't stand in
    // for each other in the vectors.
    EXPECT_EQ(to_hex(tapo::klap::auth_hash_v1("user@example.com", "secret")),
              "9d6ce791ce44316e9e52fc1bc9d36496");
}

TEST(KlapMessages, RejectsBodiesThatBreakTheLayout) {
    tapo::klap::Cipher cipher({}, {}, {});
    // A valid body to cut from: 16 bytes of text plus a full padding block and the signature make
    // 64 bytes. Encrypting and decrypting both use sequence number 7, so a refusal comes from the
    // damage done to the body and not from a mismatched number.
    Bytes good = cipher.encrypt(7, "{\"error_code\":0}");
    // A ciphertext whose plaintext ends in 0x00: drop the padding block, keep the signature.
    Bytes unpadded = cipher.encrypt(7, std::string(31, 'x') + '\0');
    // 32 bytes of text become 80 with padding and signature, and dropping 16 leaves 64. The length
    // is then valid, so only the padding check can object: the last plaintext byte is 0, and a
    // padding length runs from 1 to 16.
    unpadded.resize(unpadded.size() - 16);
    struct Case {
        const char* name;
        Bytes body;
    } cases[] = {
        {"empty", {}},
        {"signature only", Bytes(good.begin(), good.begin() + 32)},
        {"31-byte signature", Bytes(good.begin() + 1, good.end())},
        {"not block-aligned", Bytes(good.begin(), good.end() - 1)},
        {"bad padding", unpadded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // signature_valid is not called here, so decrypt itself has to refuse these bodies, with
        // std::runtime_error or a type derived from it.
        EXPECT_THROW(cipher.decrypt(7, c.body), std::runtime_error);
    }
}

} // namespace
