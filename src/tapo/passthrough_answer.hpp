#pragma once
// Reading a securePassthrough answer; kept apart from the transport's I/O so the fuzz target
// can take it in.
#include "tapo/envelope.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace tapo {

// Opens a securePassthrough answer with the session's AES key: the inner envelope, or the outer
// answer itself when that carries an error. Throws Error(malformed) for anything unreadable.
envelope::Json open_passthrough_answer(std::string_view body, std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t> iv);

} // namespace tapo
