// Tape images as takes: a CSW capture, a UEF or a FREXO/FREXOZ file given
// beside the recordings is read by the block layer, and its stream joins
// the merge as a pass run of its own (pass "image"), its blocks copies like
// any recording's.
#pragma once
#include <string>

#include "rescue/passes.h"
#include "rescue/rescue.h"

// True when the file's first bytes are those of a tape image the block
// layer reads (UEF, gzip, CSW, FREXO's comment or header line); false for anything
// else, which is taken for a recording. Only regular files are looked at,
// so a pipe keeps every byte for the audio reader.
bool tr_is_image(const std::string& path);

// Reads the image at `path` into *rec (no samples; its rate the image's)
// and *run (the image's stream; code TW_OK, recording and pass left for the
// caller). A damaged image gives what was read before the damage, with
// the reason in *note. False with a message in *err when nothing is usable.
bool tr_load_image(const std::string& path, tr_recording* rec, tr_pass_run* run, std::string* note,
                   std::string* err);

// The pass table's decoder of the "image" row: a recording gives it nothing.
void tr_decode_image(const tr_recording& rec, const tr_pass_variant& v, tr_pass_run* run);
