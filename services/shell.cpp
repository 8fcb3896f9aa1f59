#include "console/screen.h"
#include "scc/scc.h"
#include "services/services.h"

uint8_t shell_buffer[4096];

// The line stays open while the command interpreter runs: characters that
// arrive are drawn into the receive pane's area of whatever is on screen, and
// the restore below covers them; the pane's saved cursor has moved on. The
// capture goes on too: DOS writes the log's queue out whenever it is free.
void shell(void) {
    hold();
    gettext(1, 1, SCREEN_COLS, SCREEN_ROWS, shell_buffer);
    window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    textcolor(LIGHTGRAY);
    textbackground(BLACK);
    clrscr();
    release();
    background(log_write_out);
    int code = spawnlp(P_WAIT, "command", (const char *)0);
    background(0);
    if (code == -1 && _doserrno == DOSERR_NO_MEMORY) {
        hold();
        puts("Not enogh Memory to load COMMAND.COM !");
        puts("\nPress any key");
        release();
        getch();
    }
    hold();
    puttext(1, 1, SCREEN_COLS, SCREEN_ROWS, shell_buffer);
    release();
}
