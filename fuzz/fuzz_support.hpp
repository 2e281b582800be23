#pragma once
// What the file-reading fuzz targets share: a private scratch folder (in memory where the
// system offers one) and a way to hand one input to several files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// One folder per process, removed at exit; files in it are rewritten for every input.
inline const std::filesystem::path& scratch_dir() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
            std::string name = base + "/lumora-fuzz-XXXXXX";
            if (!mkdtemp(name.data()))
                throw std::runtime_error("no scratch folder");
            path = name;
        }
        ~Dir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Dir dir;
    return dir.path;
}

inline std::filesystem::path write_file(const std::string& name, std::string_view text) {
    auto path = scratch_dir() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
    return path;
}

// Inputs that stand for two files hold both, the first ending at a line "%%". Seeds are kept
// readable that way, and the fuzzer moves the border as it likes.
inline std::pair<std::string_view, std::string_view> split_files(std::string_view input) {
    constexpr std::string_view border = "\n%%\n";
    const auto at = input.find(border);
    if (at == std::string_view::npos)
        return {input, {}};
    return {input.substr(0, at), input.substr(at + border.size())};
}

} // namespace fuzz
