// The start-up code as a 286 would run it: the flags test takes the 286
// answer, so the message path can be seen on the 386 the tests run on.
#define TOLVARN_TEST_AS_286
#include "platform/dos/crt0.S"
