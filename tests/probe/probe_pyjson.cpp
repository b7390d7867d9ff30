/*
 * Exposes desktop::write_json_py, writing the first argument with the unsigned second argument and
 * answering the text.
 */
#include "desktop/pyjson.hpp"
#include "probe.hpp"

namespace tessivo::probe {
namespace {

PROBE_FUNCTION("pyjson.write_json_py", [](const Json& args) -> Json {
    std::string out;
    desktop::write_json_py(args.at(0), args.at(1).get<unsigned>(), out);
    return out;
});

}  // namespace
}  // namespace tessivo::probe
