# Sourced: runs C:\RUN.BAT of the folder $1/c under DOSBox, headless, with a
# 16 MB PC at its full speed and no sound; DOSBox's own output in $1/dosbox.log.
# Returns DOSBox's status (the batch's files tell what it did).
run_dosbox() {
    local tmp=$1
    cat >"$tmp/dosbox.conf" <<CONF
[sdl]
output=surface
[dosbox]
memsize=16
[cpu]
core=normal
cycles=max
[mixer]
nosound=true
[autoexec]
mount c "$tmp/c"
c:
call RUN.BAT
exit
CONF
    SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 dosbox -conf "$tmp/dosbox.conf" -exit \
        >"$tmp/dosbox.log" 2>&1
}
