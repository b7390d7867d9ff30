#pragma once
// HTML text for matching: character references decoded as Python's html.unescape does, and the
// text of an HTML body as html.parser sees it (script, style, template, rt and rp left out).

#include <optional>
#include <string>
#include <string_view>

namespace tessivo::htmltext {

// Replaces every character reference ("&amp;", "&#233;", "&#x20AC;", "&eacute") in UTF-8 text.
std::string decode_html_entities(std::string_view text);

// Exact lookups in the named-reference tables; `name` with or without ";" as the table has it.
std::optional<std::string_view> lookup_named_entity(std::string_view name);
// `name` without its ";": every name of the standard is found here ("amp", "gnapprox").
std::optional<std::string_view> lookup_reference_name(std::string_view name);

// The text pieces of an HTML body (UTF-8) joined with one blank; never fails.
std::string html_to_text(std::string_view html);

}  // namespace tessivo::htmltext
