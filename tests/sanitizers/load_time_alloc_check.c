// Exits 0 when LeakSanitizer's suppressions cover the block its library allocated while being loaded. With the
// argument `leak` it also drops a block of its own, which must be reported.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

extern volatile unsigned long qel_load_time_block_scrambled;
volatile unsigned long qel_own_block_scrambled;

// Runs on a thread of its own, which has ended by the time the leak check runs: no copy of the block's address
// stays on a stack that the check reads.
static void *drop_a_block(void *unused) {
  (void)unused;
  char *block = malloc(4321);
  memset(block, 2, 4321);
  qel_own_block_scrambled = ~(unsigned long)block;
  return NULL;
}

int main(int argc, char **argv) {
  if (qel_load_time_block_scrambled == 0) return 2;  // the library's constructor did not run
  if (argc > 1 && strcmp(argv[1], "leak") == 0) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, drop_a_block, NULL) != 0 || pthread_join(thread, NULL) != 0) return 3;
  }
  return 0;
}
