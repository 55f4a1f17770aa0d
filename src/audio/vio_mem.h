// libsndfile virtual-I/O callbacks over a memory block (tw_vio_mem_t).
#pragma once
#include <sndfile.h>

#include "audio/audio.h"

sf_count_t sfcb_get_filelen(void* user);
sf_count_t sfcb_seek(sf_count_t offset, int whence, void* user);
sf_count_t sfcb_read(void* ptr, sf_count_t count, void* user);
sf_count_t sfcb_write(const void* ptr, sf_count_t count, void* user);
sf_count_t sfcb_tell(void* user);
