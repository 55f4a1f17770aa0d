// The fixed parts of the report page: its style sheet, the SVG patterns
// that tell the block states apart without colour, and the script that
// draws the map. They are files of their own beside this header
// (page.css, patterns.svg, page.js), made into these arrays at build time.
// The colours are from the Okabe-Ito set, which stays distinct for the
// common colour-vision deficiencies; every state also has its own pattern
// and outline, and its glyph in the labels, so no reader depends on
// colour. The patterns are referenced by id from every SVG on the page (a
// zero-size SVG, not a hidden one: some browsers drop patterns of an
// element not rendered).
#pragma once

extern const char TW_TAPEMAP_CSS[];
extern const char TW_TAPEMAP_PATTERNS[];
extern const char TW_TAPEMAP_SCRIPT[];
