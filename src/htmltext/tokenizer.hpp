#pragma once
// The HTML tokenizer of Python's html.parser (the form that reports character references as
// events and recognises CDATA sections), cutting UTF-8 text into events for a handler.

#include <cstddef>
#include <string_view>

namespace tessivo::htmltext {

class HtmlHandler {
  public:
    // The tokenizer's mode, kept by the handler between the two calls of feed_html: the element
    // whose content is raw text ("script", "style", "title", "textarea"; empty in normal mode),
    // and whether references are looked for in it.
    std::string_view raw_text_element;
    bool escapable = true;

    virtual void on_text(std::string_view text) = 0;
    virtual void on_start_tag(std::string_view name) = 0;  // names are lower-cased
    virtual void on_self_closing_tag(std::string_view name) = 0;
    virtual void on_end_tag(std::string_view name) = 0;
    virtual void on_comment(std::string_view text) = 0;
    virtual void on_declaration() = 0;
    virtual void on_processing_instruction() = 0;
    virtual void on_cdata(std::string_view text) = 0;      // starts with "CDATA["
    virtual void on_char_ref(std::string_view name) = 0;   // "65", "x41"
    virtual void on_named_ref(std::string_view name) = 0;  // "amp"

  protected:
    ~HtmlHandler() = default;
};

// Sends the events of `text` to `handler`. Without `at_end` it stops before the first construct
// that later text could still complete and returns that position; the caller passes the text
// from there with `at_end`, which settles everything and returns text.size().
size_t feed_html(HtmlHandler& handler, std::string_view text, bool at_end);

}  // namespace tessivo::htmltext
