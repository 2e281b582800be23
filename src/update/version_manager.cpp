/*
 * Turns version texts into comparable tags, orders them, and serves the fields of version.json to
 * the rest of the program. A text is lower-cased and walked by a cursor that one small parser per
 * tag moves forward; the order is then settled by the first tag that differs, from the release
 * numbers down to the local label. The manager keeps the loaded JSON under a mutex, hands out
 * copies of its fields with defaults for missing or mistyped ones, and swaps the whole object
 * after an update has been written and read back. compare_versions joins the two halves.
 */
#include "update/version_manager.hpp"

#include "config/config_file.hpp"
#include "config/utils.hpp"

#include <algorithm>
#include <spdlog/spdlog.h>
#include <stdexcept>
#include <string_view>

namespace lumora {

namespace {

using Json = nlohmann::ordered_json;

// These serve twice: as the content used when version.json cannot be loaded, and as the fallback
// for a single member that is absent or not a string.
constexpr const char* default_version = "1.0.0";
constexpr const char* default_release_date = "2025-01-13";
constexpr const char* default_build = "initial";

// A plain range check also works for negative char values, on which std::isdigit is undefined.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// Upper-case letters do not count, so the text must be lower-cased first, as VersionNumber::parse
// does.
bool is_alnum(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z');
}

// Bytes outside A to Z pass unchanged, so UTF-8 text keeps its length and content.
std::string to_lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
}

// Digits without leading zeros; "" stands for zero, so length then text gives numeric order.
std::string strip_zeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string{} : std::string{digits.substr(first)};
}

// Both texts must come from strip_zeros. Then a shorter number is a smaller one ("9" before "10"),
// and at equal length text order is numeric order. With zeros left in, "010" would beat "99".
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return a.size() <=> b.size();
    }
    return a.compare(b) <=> 0;
}

// Reads a text from left to right. A read that fails leaves the position where it was, so a parser
// can try one alternative after another. It holds a view, so the text must outlive the cursor.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    // Looks past the character so that a dot is taken as a release separator only before a digit:
    // in "1.2.post3" the second dot stays for the ".post" tag.
    bool peek_digit_after(char c) const {
        return peek(c) && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1]);
    }
    bool take(std::string_view word) {
        // substr stops at the end of the text, so a word longer than the rest simply does not
        // match.
        if (text_.substr(pos_, word.size()) != word) {
            return false;
        }
        pos_ += word.size();
        return true;
    }
    // Zero comes back as a present but empty string, and "no digits here" as nullopt, so callers
    // must test the optional and not the text.
    std::optional<std::string> number() {
        const auto start = pos_;
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            ++pos_;
        }
        if (pos_ == start) {
            return std::nullopt;
        }
        return strip_zeros(text_.substr(start, pos_ - start));
    }
    // Unlike number(), this keeps leading zeros; they are stripped later, when two local segments
    // are compared.
    std::optional<std::string> word() {
        const auto start = pos_;
        while (pos_ < text_.size() && is_alnum(text_[pos_])) {
            ++pos_;
        }
        if (pos_ == start) {
            return std::nullopt;
        }
        return std::string{text_.substr(start, pos_ - start)};
    }
    bool take_any_of(std::string_view chars) {
        if (pos_ < text_.size() && chars.find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
            return true;
        }
        return false;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// At least one number is required. "1.2.0" is stored as "1", "2" and "", the last one standing for
// zero.
bool parse_release(Cursor& in, VersionNumber& v) {
    auto first = in.number();
    if (!first) {
        return false;
    }
    v.release.push_back(*first);
    while (in.peek_digit_after('.')) {
        in.take(".");
        // The dereference holds because peek_digit_after has just seen a digit behind the dot.
        v.release.push_back(*in.number());
    }
    return true;
}

// A missing tag succeeds, but a tag needs its number: "1.0rc1" passes and "1.0rc" fails.
// "1.0alpha1" fails too, because "a" is taken and no digit follows.
bool parse_pre(Cursor& in, VersionNumber& v) {
    VersionNumber::PreKind kind;
    if (in.take("rc")) {
        kind = VersionNumber::PreKind::rc;
    } else if (in.take("a")) {
        kind = VersionNumber::PreKind::a;
    } else if (in.take("b")) {
        kind = VersionNumber::PreKind::b;
    } else {
        return true; // no pre-release tag
    }
    auto number = in.number();
    if (!number) {
        return false;
    }
    v.pre = std::pair{kind, *number};
    return true;
}

// ".post" / ".dev" followed by a number; absent tags are fine, a tag without a number is not.
bool parse_numbered_tag(Cursor& in, std::string_view tag, std::optional<std::string>& out) {
    if (!in.take(tag)) {
        return true;
    }
    out = in.number();
    return out.has_value();
}

// "+ubuntu.1" becomes "ubuntu" and "1". The separator itself is not kept, so "+a.1" and "+a-1"
// compare equal. A separator at the end fails, since the loop then expects another word.
bool parse_local(Cursor& in, VersionNumber& v) {
    if (!in.take("+")) {
        return true;
    }
    std::vector<std::string> segments;
    do {
        auto segment = in.word();
        if (!segment) {
            return false;
        }
        segments.push_back(*segment);
    } while (in.take_any_of(".-_"));
    v.local = std::move(segments);
    return true;
}

// Ranks of the pre-release slot: a development release without pre- or post-release tag sorts
// before every pre-release, and a plain release after all of them.
int pre_rank(const VersionNumber& v) {
    if (v.pre) {
        // The enum values 0 to 2 double as ranks, with -1 and 3 placed around them; renumbering
        // PreKind would change how versions sort.
        return static_cast<int>(v.pre->first);
    }
    if (!v.post && v.dev) {
        return -1;
    }
    return 3;
}

// The shorter list is padded with zeros, so 1.2 equals 1.2.0 and sorts before 1.2.1.
std::strong_ordering compare_release(const VersionNumber& a, const VersionNumber& b) {
    const auto length = std::max(a.release.size(), b.release.size());
    static const std::string zero;
    for (std::size_t i = 0; i < length; ++i) {
        const auto& x = i < a.release.size() ? a.release[i] : zero;
        const auto& y = i < b.release.size() ? b.release[i] : zero;
        if (auto c = compare_numbers(x, y); c != 0) {
            return c;
        }
    }
    return std::strong_ordering::equal;
}

// Compares optional numbered tags where a missing tag sorts on the given side.
std::strong_ordering compare_tag(const std::optional<std::string>& a,
                                 const std::optional<std::string>& b, bool missing_is_greatest) {
    if (a && b) {
        return compare_numbers(*a, *b);
    }
    if (!a && !b) {
        return std::strong_ordering::equal;
    }
    // Exactly one tag is missing here. For 1.0a1 against 1.0a1.dev1 with missing_is_greatest set,
    // true == true gives greater; for 1.0 against 1.0.post1 without it, true == false gives less.
    const bool a_missing = !a;
    return (a_missing == missing_is_greatest) ? std::strong_ordering::greater
                                              : std::strong_ordering::less;
}

bool is_number(const std::string& s) {
    return std::all_of(s.begin(), s.end(), is_digit);
}

// Numeric segments compare as numbers and above alphanumeric ones, which compare as text.
std::strong_ordering compare_local_segment(const std::string& a, const std::string& b) {
    const bool a_num = is_number(a);
    const bool b_num = is_number(b);
    if (a_num && b_num) {
        // Local segments still carry their zeros, so they are stripped here to make "+01" equal
        // "+1".
        return compare_numbers(strip_zeros(a), strip_zeros(b));
    }
    if (a_num != b_num) {
        return a_num ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    return a.compare(b) <=> 0;
}

// false sorts before true, so a version without a label comes before the same version with one:
// 1.0 before 1.0+a.
std::strong_ordering compare_local(const VersionNumber& a, const VersionNumber& b) {
    if (!a.local || !b.local) {
        return a.local.has_value() <=> b.local.has_value();
    }
    const auto& x = *a.local;
    const auto& y = *b.local;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        if (auto c = compare_local_segment(x[i], y[i]); c != 0) {
            return c;
        }
    }
    // When the shared segments are equal, the longer label is greater: +a before +a.1.
    return x.size() <=> y.size();
}

// Used when there is no version file.
Json full_defaults() {
    return Json{{"version", default_version},
                {"release_date", default_release_date},
                {"build", default_build},
                {"features", Json::array()},
                {"changelog", Json::object()}};
}

// Used when a file exists but cannot be loaded. The features and change log are left out, and
// their getters return empty lists for that.
Json reduced_defaults() {
    return Json{{"version", default_version},
                {"release_date", default_release_date},
                {"build", default_build}};
}

// Anything but an array gives an empty list, and elements that are not strings are skipped: ["a",
// 3, "b"] gives "a" and "b".
std::vector<std::string> strings_of(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) {
        return out;
    }
    for (const auto& item : list) {
        if (item.is_string()) {
            out.push_back(item.get<std::string>());
        }
    }
    return out;
}

// The error_code overload makes a failed lookup count as a missing file instead of throwing. A
// missing file is not logged; an unreadable one is.
Json load_version_data(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        return full_defaults();
    }
    try {
        return read_json_object(file);
    } catch (const std::exception& e) {
        spdlog::error("Error loading version file: {}", e.what());
        return reduced_defaults();
    }
}

std::string invalid_version_text(const std::string& text) {
    return "Invalid version: '" + text + "'";
}

} // namespace

// The parsers run in the order the tags must have, so "1.0.dev1.post2" is rejected: after ".dev1"
// the rest fits no later tag and at_end() fails. The result owns its strings and does not refer to
// the local lower-case copy.
std::optional<VersionNumber> VersionNumber::parse(const std::string& text) {
    const auto lower = to_lower_ascii(text);
    Cursor in{lower};
    VersionNumber v;
    in.take("v");
    if (!parse_release(in, v) || !parse_pre(in, v) || !parse_numbered_tag(in, ".post", v.post) ||
        !parse_numbered_tag(in, ".dev", v.dev) || !parse_local(in, v) || !in.at_end()) {
        return std::nullopt;
    }
    return v;
}

// Gives 1.0.dev1 < 1.0a1 < 1.0rc1 < 1.0 < 1.0.post1. A later tag is looked at only when the
// earlier ones are equal.
std::strong_ordering operator<=>(const VersionNumber& a, const VersionNumber& b) {
    if (auto c = compare_release(a, b); c != 0) {
        return c;
    }
    if (auto c = pre_rank(a) <=> pre_rank(b); c != 0) {
        return c;
    }
    if (a.pre && b.pre) {
        if (auto c = compare_numbers(a.pre->second, b.pre->second); c != 0) {
            return c;
        }
    }
    // A missing post tag sorts lowest and a missing dev tag highest, which puts 1.0.post1.dev1
    // between 1.0 and 1.0.post1.
    if (auto c = compare_tag(a.post, b.post, false); c != 0) {
        return c;
    }
    if (auto c = compare_tag(a.dev, b.dev, true); c != 0) {
        return c;
    }
    return compare_local(a, b);
}

// Goes through the ordering rather than comparing members, because 1.0 and 1.0.0 hold different
// lists yet are equal.
bool operator==(const VersionNumber& a, const VersionNumber& b) {
    return (a <=> b) == 0;
}

VersionManager::VersionManager(const std::string& version_file)
    : version_file_(get_resource_dir() / path_from_utf8(version_file)) {
    version_data_ = load_version_data(version_file_);
}

// Returns a copy made under the lock, since update_version_info may replace the JSON as soon as
// the lock is released.
std::string VersionManager::_string_member(const char* key, const char* fallback) const {
    std::lock_guard lock(mutex_);
    const auto it = version_data_.find(key);
    if (it == version_data_.end() || !it->is_string()) {
        return fallback;
    }
    return it->get<std::string>();
}

std::string VersionManager::get_current_version() const {
    return _string_member("version", default_version);
}

std::string VersionManager::get_current_build() const {
    return _string_member("build", default_build);
}

std::string VersionManager::get_release_date() const {
    return _string_member("release_date", default_release_date);
}

std::vector<std::string> VersionManager::get_features() const {
    std::lock_guard lock(mutex_);
    const auto it = version_data_.find("features");
    return it == version_data_.end() ? std::vector<std::string>{} : strings_of(*it);
}

std::vector<std::string>
VersionManager::get_changelog(const std::optional<std::string>& version_str) const {
    // Must come before the lock: get_current_version locks the same mutex, which is not recursive.
    const auto version = version_str ? *version_str : get_current_version();
    std::lock_guard lock(mutex_);
    const auto log = version_data_.find("changelog");
    if (log == version_data_.end() || !log->is_object()) {
        return {};
    }
    const auto entry = log->find(version);
    return entry == log->end() ? std::vector<std::string>{} : strings_of(*entry);
}

// A text that does not parse gives false with the error text, so it is not reported as an update.
// If both are invalid, the message names the remote one.
std::pair<bool, std::string>
VersionManager::compare_versions(const std::string& remote_version) const {
    const auto current_version = get_current_version();
    const auto remote = VersionNumber::parse(remote_version);
    const auto current = VersionNumber::parse(current_version);
    if (!remote || !current) {
        const auto e = invalid_version_text(remote ? current_version : remote_version);
        spdlog::error("Version comparison error: {}", e);
        return {false, "Error comparing versions: " + e};
    }
    const auto order = *remote <=> *current;
    if (order > 0) {
        return {true, "Update available: " + remote_version + " > " + current_version};
    }
    // Equal in order, not necessarily in spelling: remote "1.2.0" is up to date with current
    // "1.2".
    if (order == 0) {
        return {false, "Up to date: " + remote_version};
    }
    return {false, "Current version is newer: " + current_version + " > " + remote_version};
}

// The file is written before the data in memory changes, so a failed write leaves the old data in
// use. File work happens outside the lock, which is held just for the swap, so readers do not wait
// for the disk.
bool VersionManager::update_version_info(const nlohmann::ordered_json& new_version_data) {
    try {
        if (!new_version_data.is_object()) {
            throw std::invalid_argument("version data must be a JSON object");
        }
        write_json_file(version_file_, new_version_data);
        auto loaded = load_version_data(version_file_);
        std::lock_guard lock(mutex_);
        version_data_ = std::move(loaded);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("Error updating version file: {}", e.what());
        return false;
    }
}

std::string VersionManager::get_version_info_formatted() const {
    return "LUMORA v" + get_current_version() + " (" + get_current_build() + ") - " +
           get_release_date();
}

// Uses the same parser as compare_versions, so a text accepted here can also be ordered there.
bool VersionManager::is_valid_version(const std::string& version_str) {
    return VersionNumber::parse(version_str).has_value();
}

} // namespace lumora
