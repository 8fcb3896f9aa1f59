// A build of the program whose main path does not hold the receive interrupt
// off: the interleaving tests must fail with it.
#include "scc/scc.h"

void hold(void) {}
void release(void) {}
