#pragma once

// Shown in the banner and stored as the creator of every CSW file.
inline constexpr const char TW_VERSION_TEXT[] = "Tarnwick 2.0.3";
inline constexpr const char TW_RELEASE_DATE[] = "1st June 2025";
