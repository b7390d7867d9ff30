#pragma once
// The probe: a test-only program that evaluates library functions on JSON-lines input
// ({"fn": name, "args": [...]}) and answers one JSON line each ({"ok": result}).
// Bytes travel as lower-case hexadecimal text; text travels as JSON strings.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessivo::probe {

using Json = nlohmann::ordered_json;
using Handler = std::function<Json(const Json& args)>;

void register_function(std::string name, Handler handler);

std::string from_hex(std::string_view hex);
std::string to_hex(std::string_view bytes);

struct Registrar {
    Registrar(std::string name, Handler handler) {
        register_function(std::move(name), std::move(handler));
    }
};

}  // namespace tessivo::probe

#define TESSIVO_PROBE_CONCAT2(a, b) a##b
#define TESSIVO_PROBE_CONCAT(a, b) TESSIVO_PROBE_CONCAT2(a, b)
// PROBE_FUNCTION("name", [](const Json& args) -> Json { ... });
#define PROBE_FUNCTION(name, ...)                                                              \
    static const ::tessivo::probe::Registrar TESSIVO_PROBE_CONCAT(probe_registrar_, __LINE__)( \
        name, __VA_ARGS__)
