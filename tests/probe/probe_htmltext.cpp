// Probe functions of the HTML text module: reference decoding, the tokenizer's events and the
// HTML-to-text conversion.

#include <string>

#include "htmltext.hpp"
#include "htmltext/tokenizer.hpp"
#include "probe.hpp"
#include "pystr.hpp"

namespace {

using tessivo::probe::Json;
namespace ht = tessivo::htmltext;

// Writes every event as [kind, argument] (null for events without one).
class EventRecorder final : public ht::HtmlHandler {
  public:
    // Events accumulate here in callback order across both feed_html calls of one request.
    Json events = Json::array();

    void on_text(std::string_view t) override { add("text", t); }
    void on_start_tag(std::string_view n) override { add("start", n); }
    void on_self_closing_tag(std::string_view n) override { add("startend", n); }
    void on_end_tag(std::string_view n) override { add("end", n); }
    void on_comment(std::string_view t) override { add("comment", t); }
    // Declarations and processing instructions report no text, so their argument slot is null to
    // keep every event a two-element array.
    void on_declaration() override { events.push_back(Json::array({"decl", nullptr})); }
    void on_processing_instruction() override { events.push_back(Json::array({"pi", nullptr})); }
    void on_cdata(std::string_view t) override { add("cdata", t); }
    void on_char_ref(std::string_view n) override { add("charref", n); }
    void on_named_ref(std::string_view n) override { add("entityref", n); }

  private:
    // Copies the view into an owned string so the JSON holds its own text.
    void add(const char* kind, std::string_view arg) {
        events.push_back(Json::array({kind, std::string(arg)}));
    }
};

// Null where the lookup found nothing, otherwise the found text as a JSON string.
Json optional_text(std::optional<std::string_view> text) {
    return text ? Json(std::string(*text)) : Json(nullptr);
}

PROBE_FUNCTION("htmltext.decode_html_entities", [](const Json& args) -> Json {
    return ht::decode_html_entities(args.at(0).get<std::string>());
});

PROBE_FUNCTION("htmltext.lookup_named_entity", [](const Json& args) -> Json {
    return optional_text(ht::lookup_named_entity(args.at(0).get<std::string>()));
});

PROBE_FUNCTION("htmltext.lookup_reference_name", [](const Json& args) -> Json {
    return optional_text(ht::lookup_reference_name(args.at(0).get<std::string>()));
});

PROBE_FUNCTION("htmltext.html_to_text", [](const Json& args) -> Json {
    return ht::html_to_text(args.at(0).get<std::string>());
});

// {"stop": characters read by the first call, "events": [...]} of the two calls of feed_html.
PROBE_FUNCTION("htmltext.events", [](const Json& args) -> Json {
    // Kept as an owned string because both feed_html calls and the stop count take views into it.
    const std::string text = args.at(0).get<std::string>();
    EventRecorder recorder;
    // The first call is passed false and returns how many bytes it consumed. That is the point
    // where the second call resumes.
    const size_t stop = ht::feed_html(recorder, text, false);
    // The unconsumed remainder goes in with true, so events from both calls land in the same
    // recorder in order.
    ht::feed_html(recorder, std::string_view(text).substr(stop), true);
    Json result = Json::object();
    // The byte offset is reported as count_chars of the consumed prefix, so the harness receives a
    // character count rather than bytes.
    result["stop"] = tessivo::pystr::count_chars(std::string_view(text).substr(0, stop));
    // Moving out is fine because the recorder is discarded when the lambda returns.
    result["events"] = std::move(recorder.events);
    return result;
});

}  // namespace
