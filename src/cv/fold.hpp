#pragma once
// Characters that only present others, folded in CV text to the characters they present:
// ligatures (U+FB00-FB4F), Arabic presentation forms (U+FB50-FDFF, U+FE70-FEFF), Kangxi and CJK
// radicals (U+2E80-2FDF). PDF producers put them in their ToUnicode maps for what is plainly
// "fi", an Arabic word or an ordinary ideograph, and a keyword would miss the word otherwise.

#include <cstddef>
#include <string>

namespace tessivo::cv {

// The text with every such character replaced by its compatibility form (NFKC of that character
// alone); every other character, and text that holds none, is left as it is. The folded text is
// cut to its first `max_chars` characters (a cut may fall inside a fold), in the same pass: a
// long text is never folded beyond the cut.
std::string fold_presentation_forms(std::string text, std::size_t max_chars = std::string::npos);

}  // namespace tessivo::cv
