// A shared library that, like GLib, allocates a block in its constructor and keeps no pointer to it: the loader
// calls the constructor from _dl_init before main runs.
#include <stdlib.h>
#include <string.h>

// The pointer is kept only in a scrambled form, so no word in memory points at the block.
volatile unsigned long qel_load_time_block_scrambled;

__attribute__((constructor)) static void allocate_at_load(void) {
  char *block = malloc(16384);
  memset(block, 1, 16384);
  qel_load_time_block_scrambled = ~(unsigned long)block;
}
