// The program's result codes; every one is also a process exit status.
#pragma once

enum tw_code : int {
  TW_OK = 0,
  TW_E_READ = 2,              // read error while loading the input
  TW_E_EOF = 3,               // end of file loading / EOF indication writing
  TW_E_RATE = 4,              // illegal sample rate
  TW_E_BUG = 5,               // internal consistency failure ("B:" line)
  TW_E_IS_DIR = 6,            // a name denotes a directory, not a file
  TW_E_OPEN = 7,              // the input cannot be opened
  TW_E_TOO_LARGE = 8,         // input larger than TW_INPUT_MAX_BYTES
  TW_E_MISSING = 9,           // file or directory does not exist
  TW_E_EXISTS = 10,           // output exists and "-!" not given
  TW_E_CREATE = 11,           // output/inspection file cannot be created
  TW_E_WRITE = 12,            // write error
  TW_E_CSW_ATOMS = 13,        // CSW: equal/adjacent atoms, pulse below 1
  TW_E_CLI = 14,              // help printed or command line refused
  TW_E_SF_OPEN = 15,          // libsndfile cannot open the input
  TW_E_TOO_MANY_FRAMES = 16,  // too many frames / vector buffer too large
  TW_E_SF_READ = 17,          // a frame read delivered nothing
  TW_E_CHANNELS = 18,         // channel count not 1 or 2
  TW_E_NO_FRAMES = 20,        // no frames
  TW_E_CHANNEL_SEL = 21,      // right channel on mono; illegal "-c"
  TW_E_CSW_GAP = 22,          // CSW: gap between atoms above 32 bits
  TW_E_NOT_DIR = 23,          // inspection path is not a directory
  TW_E_OOM = 24,              // out of memory
  TW_E_TOO_MANY_ATOMS = 25,   // more than TW_ATOMS_MAX atoms in one array
  TW_E_NO_SIGNAL = 26,        // no signal detected, or no spans
  TW_E_CSW_PULSE = 27,        // CSW: pulse length above 32 bits
  TW_E_ZLIB = 28,             // zlib compression failed
  TW_E_ZLIB_INIT = 29,        // zlib initialisation failed
  TW_E_INSPECT_SHORT = 30,    // an append to an inspection file was short
  TW_E_INSPECT_SF = 31,       // libsndfile cannot open an inspection file
  TW_E_CSW_SQUEEZE = 33,      // silent span < 3 samples must take an inverting pulse
  TW_E_COLLISION = 34,        // two paths name the same file
  TW_E_UTF8 = 36,             // a path is not valid UTF-8
  TW_E_FULLPATH = 37,         // the full path of a file cannot be obtained
  // The block layer's own (tape images); tarnwick never ends with these.
  TW_E_IMAGE = 64,          // not a tape image the block layer reads
  TW_E_IMAGE_DAMAGED = 65,  // a tape image is damaged or cut short
};
