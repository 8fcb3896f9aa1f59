// The program's background work while a child runs, on DOS: see idle.S for
// when it gets its turns.
#include "platform/dos/idle.h"

#include "platform/dos/dos.h"

static void (*bg_work)(void);
static uint8_t bg_hooked;

void background(void (*work)(void)) {
    bg_work = work;
}

static uint16_t current_psp(void) {
    uint32_t ax = 0x5100, bx;
    asm volatile("int $0x21" : "+a"(ax), "=b"(bx) : : "memory");
    return (uint16_t)bx;
}

static void set_psp(uint16_t psp) {
    uint32_t ax = 0x5000;
    asm volatile("int $0x21" : "+a"(ax) : "b"((uint32_t)psp) : "memory");
}

// The work's file calls go through the program's handles, so DOS is told
// that the program runs, not the child (50h/51h are safe here from DOS 3
// on). Ctrl-C and critical errors meanwhile must not end the program or the
// child: they get the program's own handlers for the time.
extern "C" void bg_run(void) {
    if (!bg_work) return;
    uint16_t psp = current_psp();
    set_psp(our_segment());
    vect_t on_break = getvect(0x23), on_critical = getvect(0x24);
    setvect(0x23, far_address(break_entry));
    setvect(0x24, far_address(critical_entry));
    bg_work();
    setvect(0x24, on_critical);
    setvect(0x23, on_break);
    set_psp(psp);
}

void bg_begin(void) {
    if (!bg_work) return;
    uint32_t ax = 0x3400, bx;
    uint16_t es;
    asm volatile("pushl %%es\n\t"
                 "int $0x21\n\t"
                 "mov %%es, %w2\n\t"
                 "popl %%es"
                 : "+a"(ax), "=b"(bx), "=r"(es)
                 :
                 : "memory");
    bg_indos = (uint32_t)es << 16 | (uint16_t)bx;
    bg_old_idle = getvect(0x28);
    bg_old_timer = getvect(0x08);
    setvect(0x28, far_address(idle_entry));
    setvect(0x08, far_address(timer_entry));
    bg_hooked = 1;
}

// A resident program the child left behind on these vectors is cut off
// here; the program's own memory goes back to DOS at its exit, so its
// entries cannot stay.
void bg_end(void) {
    if (!bg_hooked) return;
    setvect(0x08, bg_old_timer);
    setvect(0x28, bg_old_idle);
    bg_hooked = 0;
}
