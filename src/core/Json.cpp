/*
 * Parses JSON text without exceptions and reads typed fields from objects with fallbacks. Each
 * getter returns an empty or zero value, or nullopt, when the input is no object, the key is
 * missing or the value has another type, so a wrongly shaped document never throws. Text nested
 * deeper than kMaxDepth is rejected before the parser runs.
 */
#include "core/Json.h"

#include <limits>

#include "core/Text.h"

namespace kesu::json {

std::optional<Json> parse(std::string_view text) {
    // Depth is measured on the raw text first, so overly nested input is refused without being
    // parsed.
    if (text::jsonNestingDepth(text) > kMaxDepth) return std::nullopt;
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::string str(const Json& j, const std::string& key) {
    if (!j.is_object()) return {};
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long integer(const Json& j, const std::string& key) {
    if (!j.is_object()) return 0;
    auto it = j.find(key);
    if (it == j.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        // A fraction is cut towards zero; a number beyond a long long (the cast would be
        // undefined) reads as 0 like any other value that is no integer.
        constexpr double kLimit = 9223372036854775808.0;  // 2^63
        const double value = it->get<double>();
        // For example 3.9 reads as 3, -3.9 as -3, and 1e19 as 0.
        return value >= -kLimit && value < kLimit ? static_cast<long long>(value) : 0;
    }
    return 0;
}

std::optional<long long> exactInteger(const Json& j, const std::string& key) {
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned value above 9223372036854775807 does not fit a long long, so it yields nullopt
    // rather than a wrapped number.
    if (it->is_number_unsigned() &&
        it->get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
        return std::nullopt;
    return it->get<long long>();
}

bool boolean(const Json& j, const std::string& key) {
    if (!j.is_object()) return false;
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

Json array(const Json& j, const std::string& key) {
    if (j.is_object()) {
        auto it = j.find(key);
        if (it != j.end() && it->is_array()) return *it;
    }
    return Json::array();
}

Json object(const Json& j, const std::string& key) {
    if (j.is_object()) {
        auto it = j.find(key);
        if (it != j.end() && it->is_object()) return *it;
    }
    return Json::object();
}

std::string text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    // Numbers, booleans, arrays and objects come back as their one-line JSON text, for example 42
    // as "42".
    return compact(value);
}

std::string pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// Invalid UTF-8 inside strings is replaced instead of throwing, in both dumps.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace kesu::json
