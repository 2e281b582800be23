// libFuzzer target for VersionNumber::parse and the ordering of version numbers. An input is
// two candidates, one per line; parsed ones must order consistently both ways.
#include "fuzz_support.hpp"
#include "update/version_manager.hpp"

#include <compare>
#include <cstdlib>

namespace {

std::strong_ordering reversed(std::strong_ordering order) {
    return 0 <=> order;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    const auto line_end = text.find('\n');
    const std::string first(text.substr(0, line_end));
    const std::string second(line_end == text.npos ? "" : text.substr(line_end + 1));
    const auto a = lumora::VersionNumber::parse(first);
    const auto b = lumora::VersionNumber::parse(second);
    if (a && (*a <=> *a) != 0)
        std::abort();
    if (a && b && (*a <=> *b) != reversed(*b <=> *a))
        std::abort();
    if (a && b && ((*a <=> *b) == 0) != (*a == *b))
        std::abort();
    return 0;
}
