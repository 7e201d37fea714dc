# Key taps on a real window (Xvfb, keys sent with xdotool): ten taps of Z 40 ms apart, each
# shorter than three frames, are ten keydowns and ten keyups for the window manager, and ten
# presses for btnp.

key_taps_case() {
    local xdir="$work/taps_x" xvfb_pid display
    start_xvfb_with_keys "$xdir" "key taps" || return
    local m
    m=$(machine key_taps)
    image_from_scripts "$m" "boot.lua=$boot_with_wm" 'wm.lua=
_signal(37)
local frames, downs, ups, presses = 0, 0, 0, 0
while true do
  frames += 1
  if frames == 30 then printh("ready") end
  _update_buttons(true)
  if btnp(4) then presses += 1 printh("press " .. presses) end
  for m in function() return _read_message() end do
    if m.scancode == 29 and m.event == "keydown" then downs += 1 printh("down " .. downs) end
    if m.scancode == 29 and m.event == "keyup" then ups += 1 printh("up " .. ups) end
  end
  flip()
end'
    DISPLAY="$display" SDL_VIDEODRIVER=x11 timeout 120 "$m/orvalune" -home "$m/home" >"$m/out" 2>&1 &
    local pid=$! sent=1 all=1
    for _ in $(seq 600); do
        grep -qx ready "$m/out" && { sent=0; break; }
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ $sent = 0 ]; then
        DISPLAY="$display" xdotool key --delay 40 z z z z z z z z z z
        for _ in $(seq 100); do
            grep -qx "down 10" "$m/out" && grep -qx "up 10" "$m/out" && grep -qx "press 10" "$m/out" && { all=0; break; }
            sleep 0.1
        done
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    [ $all = 0 ] || echo "key taps: the window manager said: $(grep -E 'down|up|press' "$m/out" | tail -n 3 | tr '\n' ' ')"
    check "key taps: ten taps 40 ms apart are ten keydowns, ten keyups and ten presses" \
        $([ $all = 0 ] && [ "$(grep -c '^down' "$m/out")" = 10 ] && [ "$(grep -c '^press' "$m/out")" = 10 ]; echo $?)
}
key_taps_case
