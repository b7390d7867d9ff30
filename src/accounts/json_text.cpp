#include "accounts/json_text.hpp"

#include <unordered_map>

#include "desktop/pyjson.hpp"

namespace tessivo::accounts {
namespace {

// The JSON library's pretty writer, which the desktop application reads and writes with.
constexpr desktop::JsonLayout kPretty{.indent = true,
                                      .ascii_only = false,
                                      .lowest_positional_exponent = -5,
                                      .non_finite_as_null = true};
constexpr desktop::JsonLayout kCompact{.indent = false,
                                       .ascii_only = false,
                                       .lowest_positional_exponent = -5,
                                       .non_finite_as_null = true};

// Builds the value from the parser's events. The library's own builder inserts each member
// with a search through the members before it; here a repeated key is found through a hash
// of the keys seen, so that a text of n members costs time in n, not n squared.
class BoundedBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(number_unsigned_t value) { return put(Json(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) { return put(Json(value)); }
    bool string(string_t& value) { return put(Json(std::move(value))); }
    bool binary(binary_t& /*value*/) { return false; }

    bool start_object(std::size_t /*count*/) { return open(true); }
    bool key(string_t& name) {
        open_.back().key = std::move(name);
        return true;
    }
    bool end_object() {
        Open done = std::move(open_.back());
        open_.pop_back();
        return put(json_object(std::move(done.members)));
    }
    bool start_array(std::size_t /*count*/) { return open(false); }
    bool end_array() {
        Open done = std::move(open_.back());
        open_.pop_back();
        return put(Json(Json::array_t(std::move(done.elements))));
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) {
        return false;
    }

    Json take() { return std::move(root_); }

  private:
    struct Open {
        bool is_object = false;
        std::size_t count = 0;
        std::vector<Json> elements;
        std::vector<std::pair<std::string, Json>> members;
        std::unordered_map<std::string, std::size_t> places;  // key -> index in members
        std::string key;
    };

    bool open(bool is_object) {
        if (open_.size() == kMaxJsonDepth) return false;
        open_.emplace_back().is_object = is_object;
        return true;
    }

    bool put(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Open& container = open_.back();
        if (++container.count > kMaxJsonElements) return false;  // repeated keys count too
        if (!container.is_object) {
            container.elements.push_back(std::move(value));
            return true;
        }
        if (Json* same = repeated_member(container)) {
            *same = std::move(value);
            return true;
        }
        container.members.emplace_back(std::move(container.key), std::move(value));
        return true;
    }

    // The member already given the pending key, if any. Small objects are searched; a larger
    // one is indexed by key once, then kept indexed.
    static Json* repeated_member(Open& container) {
        auto& members = container.members;
        if (members.size() < kSearchedMembers) {
            for (auto& [key, member] : members) {
                if (key == container.key) return &member;
            }
            return nullptr;
        }
        if (container.places.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                container.places.emplace(members[i].first, i);
            }
        }
        auto [place, added] = container.places.try_emplace(container.key, members.size());
        return added ? nullptr : &members[place->second].second;
    }

    static constexpr std::size_t kSearchedMembers = 16;

    std::vector<Open> open_;
    Json root_;
};

}  // namespace

// A pass over the bytes before the parser builds anything; invalid text is the parser's to
// refuse.
bool within_json_bounds(std::string_view text) {
    std::vector<std::size_t> separators;  // "," seen in each open container
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (separators.size() == kMaxJsonDepth) return false;
                separators.push_back(0);
                break;
            case ']':
            case '}':
                if (!separators.empty()) separators.pop_back();
                break;
            case ',':
                if (!separators.empty() && ++separators.back() >= kMaxJsonElements) return false;
                break;
            default:
                break;
        }
    }
    return true;
}

std::optional<Json> parse_json_text(std::string_view text) {
    // The library would skip a byte-order mark by itself.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    BoundedBuilder builder;
    const bool parsed = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) return std::nullopt;
    return builder.take();
}

Json json_object(std::vector<std::pair<std::string, Json>> members) {
    Json value = Json::object();
    // The members go straight into the object's storage: its own insertion would search it.
    auto& storage = static_cast<Json::object_t::Container&>(value.get_ref<Json::object_t&>());
    storage.reserve(members.size());
    for (auto& [key, member] : members) storage.emplace_back(std::move(key), std::move(member));
    return value;
}

void write_json_pretty(const Json& value, std::string& out) {
    desktop::write_json(value, kPretty, 0, out);
}

void write_json_compact(const Json& value, std::string& out) {
    desktop::write_json(value, kCompact, 0, out);
}

void append_json_float(double value, std::string& out) {
    desktop::append_json_float(value, kPretty, out);
}

}  // namespace tessivo::accounts
