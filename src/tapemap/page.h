// The fixed parts of the report page: its style sheet, the SVG patterns
// that tell the block states apart without colour, and the script that
// draws the map.
#pragma once

extern const char TW_TAPEMAP_CSS[];
extern const char TW_TAPEMAP_PATTERNS[];
extern const char TW_TAPEMAP_SCRIPT[];
