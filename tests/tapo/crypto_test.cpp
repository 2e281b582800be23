// Base64 is read from device answers, so the decoder must be strict as well as right.
#include "tapo/crypto.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace {

namespace crypto = tapo::crypto;

TEST(Base64, DecodesStrictly) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded; // nullopt: refused
    };
    const Case cases[] = {
        {"", ""},
        {"QQ==", "A"},
        {"QUI=", "AB"},
        {"QUJD", "ABC"},
        {"QUJDRA==", "ABCD"},
        {"+/+/", "\xfb\xff\xbf"},
        {"QUJ", std::nullopt},  // length not a multiple of four
        {"QU=D", std::nullopt}, // padding inside
        {"Q===", std::nullopt}, // three padding characters
        {"====", std::nullopt},
        {"QQ==QUJD", std::nullopt}, // padding before the end
        {"QUJ\n", std::nullopt},    // line break
        {"QU-D", std::nullopt},     // URL alphabet
        {"QUJ\xc3", std::nullopt},  // byte above 127
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.decoded)
            EXPECT_EQ(crypto::to_string(crypto::base64_decode(c.text)), *c.decoded);
        else
            EXPECT_THROW(crypto::base64_decode(c.text), std::invalid_argument);
    }
    EXPECT_THROW(crypto::base64_decode(std::string_view("QUJ\0", 4)), std::invalid_argument);
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    for (std::size_t n = 0; n <= 70; ++n) {
        auto bytes = crypto::random_bytes(n);
        if (n == 70)
            for (std::size_t i = 0; i < 256; ++i) // every byte value once
                bytes.push_back(static_cast<std::uint8_t>(i));
        EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(bytes)), bytes) << n;
    }
}

} // namespace
