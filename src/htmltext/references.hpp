#pragma once
// Character references inside the module: the numeric rule of the HTML tokenizer's text, which
// keeps the code points that decode_html_entities drops.

#include <string>
#include <string_view>

namespace tessivo::htmltext {

// Appends the character of a numeric reference named as the tokenizer reports it: ASCII digits,
// or "x"/"X" and hexadecimal digits. Surrogates and values above U+10FFFF give U+FFFD; 0x80-0x9F
// read as windows-1252; everything else, controls and NUL included, stands for itself.
void append_char_ref(std::string& out, std::string_view name);

}  // namespace tessivo::htmltext
