// libFuzzer target for what a TPAP device sends: the login steps' answers (discover,
// pake_register, pake_share) and the /ds bodies, opened with a fixed session key and read as
// envelopes or as plain error answers. A registration that reads well goes on to the
// cryptography with the device's share and salt (the iterations capped to keep runs fast).
#include "fuzz_support.hpp"
#include "tapo/envelope.hpp"
#include "tapo/tpap_answer.hpp"
#include "tapo/tpap_crypto.hpp"

#include <algorithm>
#include <exception>

namespace {

void read_registration(std::string_view text) {
    const auto reg = tapo::tpap::read_register(text);
    static const auto user_random = tapo::crypto::Bytes(32, 0x10);
    const auto scalars = tapo::tpap::derive_scalars("e5e9fa1ba31ecd1ae84f75caaa474f3a663f05f4",
                                                    reg.dev_salt, std::min(reg.iterations, 2));
    const tapo::tpap::Prover prover(tapo::tpap::context(user_random, reg.dev_random), scalars,
                                    tapo::crypto::Bytes(32, 0x11));
    (void)prover.finish(reg.dev_share);
}

void read_ds(std::string_view text) {
    static const tapo::tpap::SessionCipher cipher(tapo::crypto::Bytes(32, 0x42));
    try {
        const auto opened = cipher.open(tapo::crypto::to_bytes(text));
        (void)tapo::envelope::parse(opened.plain);
    } catch (const tapo::Error&) {
        if (auto plain = tapo::tpap::plain_error_answer(text))
            (void)tapo::tpap::login_error(tapo::envelope::error_code_of(*plain), *plain);
    }
}

template <typename F>
void guarded(F&& read, std::string_view text) {
    try {
        read(text);
    } catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    guarded(
        [](auto t) {
            if (const auto found = tapo::tpap::read_discover(t); found.tpap)
                tapo::tpap::check_offer(*found.tpap);
        },
        text);
    guarded(read_registration, text);
    guarded([](auto t) { (void)tapo::tpap::read_share(t); }, text);
    guarded(read_ds, text);
    return 0;
}
