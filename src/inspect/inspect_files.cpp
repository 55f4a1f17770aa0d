// Opening and closing inspection files, and the virtual-I/O callbacks that
// let libsndfile write a WAV file through a stream this program owns.
#include <sndfile.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/file_io.h"
#include "files/safe_write.h"
#include "inspect/inspect.h"
#include "inspect/writers.h"

namespace {

tw_inspect_priv_t* as_priv(void* user) { return static_cast<tw_inspect_priv_t*>(user); }

bool rate_legal(int rate) { return rate == 22050 || rate == 44100 || rate == 48000; }

// Undoes a failed open: the slot returns to its prepared state, so that a
// later call tries again.
void abandon_open(tw_inspect_t* slot) {
  // Passing false discards the temporary. Init also comes here before tw_safe_open has run, while
  // safe is still all zero bytes. The path must be freed before the memset, which wipes the
  // pointer to it; dir, filename, rate and allow_overwrite lie outside priv and survive for the
  // retry.
  tw_safe_close(&slot->priv.safe, false);
  tw_free(slot->priv.path);
  std::memset(&slot->priv, 0, sizeof slot->priv);
  slot->sf = nullptr;
}

}  // namespace

sf_count_t sfcb_inspect_get_filelen(void* user) { return as_priv(user)->len; }

// Moves the stream and pos together; pos changes only once fseeko has succeeded. A whence other
// than SEEK_SET or SEEK_END counts from pos.
sf_count_t sfcb_inspect_seek(sf_count_t offset, int whence, void* user) {
  tw_inspect_priv_t* p = as_priv(user);
  if (p->f == nullptr) {
    tw_printf("B: %s: priv->f is NULL\n", "sfcb_inspect_seek");
    return -1;
  }
  int64_t target = offset;
  if (whence == SEEK_END) {
    target += p->len;
  } else if (whence != SEEK_SET) {
    target += p->pos;
  }
  // Clamping keeps pos within 0..len, so a later write cannot leave a gap: with len 1044, SEEK_END
  // plus 10 gives 1054 and lands on 1044.
  if (target < 0) target = 0;
  if (target > p->len) target = p->len;
  if (fseeko(p->f, static_cast<off_t>(target), SEEK_SET) != 0) {
    tw_printf("E: inspect file seek to %lld failed.\n", static_cast<long long>(target));
    p->failed = 1;
    return -1;
  }
  p->pos = target;
  return target;
}

sf_count_t sfcb_inspect_read(void*, sf_count_t, void*) {
  tw_printf("B: libsndfile called %s -- shouldn't happen\n", "sfcb_inspect_read");
  return -1;
}

// Writes at pos and raises len only when the write ends beyond it. If libsndfile returns to byte 0
// of a 1044-byte file to rewrite a 44-byte header, pos becomes 44 and len stays 1044. Each error
// path sets failed, which makes tw_inspect_close_all drop the file.
sf_count_t sfcb_alpha2_write(const void* data, sf_count_t count, void* user) {
  tw_inspect_priv_t* p = as_priv(user);
  // Bounding count first keeps the sum in the next test small, since pos never passes the limit
  // either.
  if (count > TW_INSPECT_MAX_BYTES) {
    p->failed = 1;
    tw_printf("\nsfcb_alpha2_write: insane libsndfile somehow tried to write %lld bytes\n",
              static_cast<long long>(count));
    return -1;
  }
  if (p->pos + count > TW_INSPECT_MAX_BYTES) {
    p->failed = 1;
    tw_printf(
        "\nsfcb_alpha2_write: tried to write more total audio frames than are allowed (%lld vs. "
        "%lld)\n",
        static_cast<long long>(p->len + count), static_cast<long long>(TW_INSPECT_MAX_BYTES));
    return -1;
  }
  if (count > 0 && tw_fwrite_fully(p->f, data, static_cast<size_t>(count), p->path) != 0) {
    p->failed = 1;
    return -1;
  }
  p->pos += count;
  if (p->pos > p->len) p->len = p->pos;
  return count;
}

sf_count_t sfcb_inspect_tell(void* user) { return as_priv(user)->pos; }

// Opens the slot on first use and returns at once afterwards, so writers can call it before every
// append. is_open is set only near the end, and each failure after the path is built goes through
// abandon_open.
int tw_inspect_file_init(tw_inspect_t* slot) {
  if (slot->priv.is_open) return TW_OK;

  char* path = nullptr;
  int e = tw_inspect_build_and_stat_path(slot->dir, slot->filename, &path);
  if (e != TW_OK) return e;

  // Has to come before the path is stored, or the pointer would be wiped.
  std::memset(&slot->priv, 0, sizeof slot->priv);
  slot->priv.path = path;

  tw_stat_t st{};
  e = tw_stat_file(path, &st);
  // TW_OK means something already has this name. TW_E_MISSING is the normal answer for a new file;
  // other codes are passed on.
  if (e == TW_OK) {
    if (!slot->allow_overwrite) {
      tw_printf("E: Refusing to overwrite file: %s\n", path);
      abandon_open(slot);
      return TW_E_CREATE;
    }
    if (st.is_dir) {
      tw_printf("E: Cannot overwrite inspect file, as it is not a file: %s\n", path);
      abandon_open(slot);
      return TW_E_CREATE;
    }
  } else if (e != TW_E_MISSING) {
    abandon_open(slot);
    return e;
  }

  // Written to a temporary that replaces the file when it is closed.
  e = tw_safe_open(path, slot->allow_overwrite != 0, &slot->priv.safe);
  if (e != TW_OK) {
    if (e == TW_E_CREATE) {
      if (tw_utf8_valid(path)) tw_printf("E: Could not open file \"%s\".\n", path);
      tw_printf("E: Could not open inspect file for writing: %s\n", path);
    }
    abandon_open(slot);
    return e;
  }
  // A second pointer to the stream held in safe, for the callbacks; closing goes through
  // tw_safe_close.
  slot->priv.f = slot->priv.safe.f;

  if (!rate_legal(slot->rate)) {
    tw_printf("W: tw_test_rate_legal: bad sample rate (%d)\n", slot->rate);
    tw_printf("B: %s: bad sample rate %d.\n", "tw_inspect_file_init", slot->rate);
    abandon_open(slot);
    return TW_E_RATE;
  }

  // Mono, unsigned 8-bit PCM. Samples are handed over as 16-bit values and libsndfile reduces
  // them, so fine differences in level do not survive in the file.
  SF_INFO info{};
  info.frames = 0;
  info.samplerate = slot->rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
  info.sections = 0;
  info.seekable = 0;
  SF_VIRTUAL_IO vio{sfcb_inspect_get_filelen, sfcb_inspect_seek, sfcb_inspect_read,
                    sfcb_alpha2_write, sfcb_inspect_tell};
  // libsndfile holds the address of priv as user data until sf_close, so the slot must not move in
  // memory while it is open.
  SNDFILE* sf = sf_open_virtual(&vio, SFM_WRITE, &info, &slot->priv);
  if (sf == nullptr) {
    tw_printf("E: Could not open inspect file: %s\n", path);
    tw_printf("   Error from libsndfile is \"%s\".\n", sf_strerror(nullptr));
    abandon_open(slot);
    return TW_E_INSPECT_SF;
  }

  slot->sf = sf;
  tw_printf("  inspect -> %s\n", path);
  slot->priv.is_open = 1;
  // libsndfile writes the header with the first samples, not while opening.
  slot->priv.pos = 0;
  slot->priv.len = 0;
  return TW_OK;
}

// Closes every open slot even after one has failed, and returns the first error met. sf_close must
// come before failed is read, because its header writes can still set that flag.
int tw_inspect_close_all(tw_inspect_block_t* blk) {
  if (!blk->inspect_enabled) return TW_OK;
  int first = TW_OK;
  for (tw_inspect_t& slot : blk->inspect_files) {
    if (!slot.priv.is_open) continue;
    // Closing completes the WAV header through the seek and write callbacks.
    if (slot.sf != nullptr) sf_close(slot.sf);
    // A failed write has printed its message; one that no writer saw
    // (libsndfile's own header writes) must still fail the run.
    const bool whole = !slot.priv.failed;
    bool ok = whole;
    const int closed = tw_safe_close(&slot.priv.safe, whole);
    if (closed == TW_E_EXISTS) {
      // Made by someone else while the run wrote it: theirs stays.
      tw_printf("E: Refusing to overwrite file: %s\n", slot.priv.path);
      if (first == TW_OK) first = TW_E_CREATE;
    } else if (closed != TW_OK) {
      tw_printf("E: Error writing file: %s\n", slot.priv.path);
      ok = false;
    }
    if (!ok && first == TW_OK) first = TW_E_WRITE;
    // Freed only now because the messages above print it.
    tw_free(slot.priv.path);
    std::memset(&slot.priv, 0, sizeof slot.priv);
    slot.sf = nullptr;
  }
  return first;
}

// The slot must have been opened by tw_inspect_file_init. With one channel, items and frames are
// the same count, so a result below n is a short write.
int tw_inspect_append_s16(tw_inspect_t* slot, const int16_t* samples, int64_t n) {
  sf_count_t done = sf_write_short(slot->sf, samples, static_cast<sf_count_t>(n));
  if (done < n) {
    slot->priv.failed = 1;
    tw_printf("E: Failed to append to inspect file: %s\n", slot->priv.path);
    return TW_E_INSPECT_SHORT;
  }
  return TW_OK;
}
