#include "tape/frexoz_reader.h"

#include <vector>

#include "common/codes.h"
#include "compress/inflate.h"
#include "tape/frexo_reader.h"

int tw_tape_parse_frexoz(const uint8_t* data, size_t len, tw_tape_image_t* image,
                         std::string* why) {
  std::vector<uint8_t> text;
  std::string inflate_why;
  int rc = tw_tape_inflate(data, len, true, TW_TAPE_INFLATE_LIMIT, &text, &inflate_why);
  if (rc != TW_OK && rc != TW_E_IMAGE_DAMAGED) {
    *why = "FREXOZ: " + inflate_why;
    return rc;
  }
  // The text before the damage still reads; a last line cut in the middle
  // is not part of it.
  if (rc != TW_OK) {
    while (!text.empty() && text.back() != '\n') text.pop_back();
  }
  std::string text_why;
  int text_rc = tw_tape_parse_frexo(reinterpret_cast<const char*>(text.data()), text.size(), image,
                                    &text_why);
  image->format = tw_tape_image_format::frexoz;
  if (rc == TW_OK) {
    *why = text_why;
    return text_rc;
  }
  // The text's own complaint about its cut end says less than zlib's. A
  // sound text cut before its first data span is a damaged image too;
  // text that is no FREXO at all is no image.
  *why = "FREXOZ: " + inflate_why;
  if (text_rc == TW_E_IMAGE && text_why.find("no data spans") == std::string::npos)
    return TW_E_IMAGE;
  return TW_E_IMAGE_DAMAGED;
}
