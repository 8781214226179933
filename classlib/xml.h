#pragma once
// What the /XDomNode natives share with their tests: the deepest element
// nesting a document may have, and the scan that finds where a text passes it.

#include <cstdint>

namespace classlib {

// The parser and the printer recurse once per level of elements; deeper text
// is refused before parsing, and deeper trees built by scripts are not printed.
constexpr uint32_t XML_MAX_DEPTH = 256;

// The offset of the '<' of the first start tag that opens level
// XML_MAX_DEPTH + 1 of the NUL-terminated text, or -1 when none does. Comments,
// CDATA sections, processing instructions, declarations and quoted attribute
// values do not nest; end tags close whatever is open.
int64_t xmlNestingOverflow(const char* text);

}  // namespace classlib
