#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string_view>

#include "version.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        auto meta = nlohmann::json::parse(tessivo::kVersionJson, nullptr, false);
        std::string version = "0.0.0";
        if (meta.is_object() && meta.contains("version") && meta["version"].is_string()) {
            version = meta["version"].get<std::string>();
        }
        fmt::print("tessivo, version {}\n", version);
        return 0;
    }
    fmt::print(stderr, "usage: tessivo --version\n");
    return 2;
}
