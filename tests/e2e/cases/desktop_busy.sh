# The bundled desktop beside a cartridge that starts twenty busy processes (real window on Xvfb,
# keys from xdotool): Escape ends the cartridge with every process it started, so the next
# cartridge finds only the system's three and itself; Ctrl+Q quits while the busy ones run.

desktop_busy_case() {
    local xdir="$work/busy_x" xvfb_pid display
    start_xvfb_with_keys "$xdir" "busy desktop" || return
    local m
    m=$(machine desktop_busy)
    cp "$bundled" "$m/sysrom.dat"
    mkdir -p "$m/home/drive/desktop"
    printf '%s\n' 'orvalune cartridge // www.orvalune.net' 'version 2' '' ':: main.lua' \
        'for i = 1, 20 do _create_process_from_code("while true do end", "busy", "/busy.lua") end' \
        'printh("spawned " .. #_get_process_list())' 'while true do cls(1) flip() end' ':: [eoc]' \
        >"$m/home/drive/desktop/a_spawn.q64"
    printf '%s\n' 'orvalune cartridge // www.orvalune.net' 'version 2' '' ':: main.lua' \
        'printh("processes " .. #_get_process_list())' 'while true do flip() end' ':: [eoc]' \
        >"$m/home/drive/desktop/b_count.q64"
    DISPLAY="$display" SDL_VIDEODRIVER=x11 timeout --foreground 120 "$m/orvalune" -home "$m/home" \
        >"$m/out" 2>&1 &
    local pid=$!
    keys() { DISPLAY="$display" xdotool key --delay 120 "$@"; }
    # Waits until the output has n lines that start with the text; Return is pressed meanwhile
    # when asked, until the first cartridge runs.
    wait_for() {  # text, n, press
        for _ in $(seq 300); do
            [ "$(grep -c "^$1" "$m/out")" -ge "$2" ] && return 0
            kill -0 "$pid" 2>/dev/null || return 1
            [ "${3:-}" = press ] && keys Return
            sleep 0.2
        done
        return 1
    }
    local spawned=1 ended=1 quit=1
    if wait_for spawned 1 press; then
        keys Escape Down Return
        wait_for processes 1 && grep -qx "processes 4" "$m/out" && ended=0
        keys Escape Up Return
        if wait_for spawned 2; then
            spawned=0
            keys ctrl+q
            for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        fi
    fi
    if kill -0 "$pid" 2>/dev/null; then
        echo "busy desktop: Ctrl+Q did not quit"
        kill -TERM "$pid" 2>/dev/null
        wait "$pid"
    else
        wait "$pid" && quit=0
    fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    [ $ended = 0 ] && [ $quit = 0 ] || { echo "busy desktop said:"; head -n 5 "$m/out"; }
    check "busy desktop: Escape ends a cartridge with the processes it started" $ended
    check "busy desktop: a cartridge with twenty busy processes runs again" $spawned
    check "busy desktop: Ctrl+Q quits beside twenty busy processes" $quit
}
desktop_busy_case
