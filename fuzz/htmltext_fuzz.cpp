// HTML bodies to text: the tokenizer fed in two steps as the converter feeds it, character
// references decoded, and the text the matcher reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "htmltext.hpp"
#include "htmltext/tokenizer.hpp"
#include "pystr.hpp"

namespace {

using tessivo::fuzz::check;
namespace htmltext = tessivo::htmltext;
namespace pystr = tessivo::pystr;

// Counts every event and checks two promises along the way: tag names hold no ASCII capitals, and
// CDATA text begins with "CDATA[". Nothing reads the count.
class CountingHandler final : public htmltext::HtmlHandler {
  public:
    size_t events = 0;
    void on_text(std::string_view) override { ++events; }
    void on_start_tag(std::string_view name) override { tag(name); }
    void on_self_closing_tag(std::string_view name) override { tag(name); }
    void on_end_tag(std::string_view name) override { tag(name); }
    void on_comment(std::string_view) override { ++events; }
    void on_declaration() override { ++events; }
    void on_processing_instruction() override { ++events; }
    void on_cdata(std::string_view text) override {
        check(text.starts_with("CDATA["), "a CDATA event starts with CDATA[");
        ++events;
    }
    void on_char_ref(std::string_view) override { ++events; }
    void on_named_ref(std::string_view) override { ++events; }

  private:
    void tag(std::string_view name) {
        // Only 'A' to 'Z' fail, so non-ASCII bytes in a name pass.
        for (char c : name) check(c < 'A' || c > 'Z', "tag names are lower-cased");
        ++events;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Bodies reach the converter as text, decoded by their charset.
    const std::string text = pystr::replace_invalid_utf8(tessivo::fuzz::as_bytes(data, size));

    CountingHandler handler;
    // With false, more text may follow, so the tokenizer may stop before an unfinished construct
    // and return where it stopped. The rest is then fed with true, and that call must consume
    // every byte of it.
    const size_t stop = htmltext::feed_html(handler, text, false);
    check(stop <= text.size(), "the tokenizer stops inside the text");
    const std::string_view rest = std::string_view(text).substr(stop);
    // The same handler sees both feeds, as one converter run would.
    check(htmltext::feed_html(handler, rest, true) == rest.size(), "at the end all is settled");

    check(pystr::is_valid_utf8(htmltext::html_to_text(text)), "the text of HTML is UTF-8");
    check(pystr::is_valid_utf8(htmltext::decode_html_entities(text)),
          "text with references decoded is UTF-8");
    (void)htmltext::lookup_named_entity(std::string_view(text).substr(0, 40));
    return 0;
}
