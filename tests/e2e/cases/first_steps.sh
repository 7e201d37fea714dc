# A new user's first steps, headless, on the bundled window manager with a boot script that
# presses its keys: the example cartridge of README.md runs, sounds and stores its file in
# itself; a cartridge's traceback shows only its own frames, a syntax error is one, and a
# cartridge without main.lua says what it lacks; the highlight follows its cartridge through
# a rescan; a cartridge's screenshot is reported on screen and on stdout; the idle list shows
# no new frame; a typed array unpacks to one value past its end.

# Builds machine $1 on the bundled system scripts, whose boot also sends the window manager
# the keys given as "frame:scancode" words (frame:cp:<from>:<to> copies a file, frame:quit
# quits, frame:lua:<code> runs code, at every frame when frame is "all").
first_steps_machine() {
    local m
    m=$(machine "$1"); shift
    local steps=""
    for s in "$@"; do
        local frame="${s%%:*}" what="${s#*:}"
        case "$what" in
        quit) steps="$steps if frame == $frame then _signal(33) end" ;;
        lua:*) if [ "$frame" = all ]; then steps="$steps ${what#lua:}"
            else steps="$steps if frame == $frame then ${what#lua:} end"; fi ;;
        cp:*) local a="${what#cp:}"; steps="$steps if frame == $frame then cp(\"${a%%:*}\", \"${a#*:}\") end" ;;
        *) steps="$steps if frame == $frame then send_message(3, {event = \"keydown\", scancode = $what}) end" ;;
        esac
    done
    local src="$m/system_src"
    cp -r "$here/../../system" "$src"
    python3 - "$src/boot.lua" "$steps" <<'EOF'
import sys
boot = open(sys.argv[1]).read()
at = boot.index("while true do\n")
boot = boot[:at] + "local frame = 0\nwhile true do\n\tframe += 1\n\t" + sys.argv[2] + "\n" + boot[at + 14:]
open(sys.argv[1], "w").write(boot)
EOF
    "$mkrom" -add "$(dirname "$bundled")/system_font.bin" fonts/system_font.bin "$src" "$m/sysrom.dat" >/dev/null
    mkdir -p "$m/home/drive/desktop"
    echo "$m"
}

# A text cartridge at path $1 whose main.lua is $2.
text_cart() {
    printf 'orvalune cartridge // www.orvalune.net\nversion 2\n\n:: main.lua\n%s\n:: [eoc]\n' "$2" >"$1"
}

# Writes the README's example cartridge to file $1.
readme_example() {
    python3 - "$here/../../README.md" "$1" <<'EOF'
import sys
text = open(sys.argv[1]).read()
body = text.split("<!-- example cartridge: begin -->\n")[1].split("<!-- example cartridge: end -->")[0]
open(sys.argv[2], "w").write("".join(line[4:] + "\n" for line in body.splitlines()))
EOF
}

# The README's example: listed, run with Enter, quit with the quit signal.
m=$(first_steps_machine first_cartridge 30:40 150:quit)
readme_example "$m/home/drive/desktop/hello.q64"
out=$(SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$m/audio.raw" timeout 20 "$m/orvalune" -x -home "$m/home" 2>&1)
rc=$?
check "first steps: the README's cartridge runs without error and the program quits with status 0" \
    $([ $rc = 0 ] && ! echo "$out" | grep -q "error"; echo $?)
check "first steps: the README's cartridge is heard" $(python3 - "$m/audio.raw" <<'EOF'
import struct, sys
raw = open(sys.argv[1], "rb").read()
s = struct.unpack("<%dh" % (len(raw) // 2), raw)
print(0 if sum(1 for v in s if abs(v) > 500) > 4410 else 1)
EOF
)
check "first steps: the README's cartridge stores its file inside itself" \
    $(grep -qx ":: hello.mox" "$m/home/drive/desktop/hello.q64"; echo $?)

# The README's steps in their order: the first start makes /desktop and places the demo; the
# example saved there afterwards is listed after it (Down, then Enter runs it).
m=$(first_steps_machine demo_first 30:quit)
rm -rf "$m/home/drive/desktop"
timeout 20 "$m/orvalune" -x -home "$m/home" >/dev/null 2>&1; rc=$?
readme_example "$m/home/drive/desktop/hello.q64"
again=$(first_steps_machine demo_first_again 30:81 60:40 150:quit)
out=$(timeout 20 "$again/orvalune" -x -home "$m/home" 2>&1)
check "first steps: after the first start the demo and the README's cartridge are both there and listed" \
    $([ $rc = 0 ] && [ -f "$m/home/drive/desktop/demo.q64" ] &&
      grep -qx ":: hello.mox" "$m/home/drive/desktop/hello.q64" && ! echo "$out" | grep -q "error"; echo $?)

# A syntax error, a cartridge pasted with its indentation, and an error two calls deep, each
# run in turn and left with Escape: the traceback ends at the cartridge's main chunk (and has
# the only frame of 'error').
m=$(first_steps_machine traceback 30:40 40:41 50:81 60:40 70:41 80:81 90:40 120:quit)
text_cart "$m/home/drive/desktop/a_syntax.q64" 'local x = 1
x = = 2'
text_cart "$m/home/drive/desktop/b_indented.q64" 'printh("ran b")'
sed -i 's/^/    /' "$m/home/drive/desktop/b_indented.q64"
text_cart "$m/home/drive/desktop/broken.q64" 'local function inner() error("broken on purpose") end
local function outer() inner() end
outer()'
out=$(timeout 20 "$m/orvalune" -x -home "$m/home" 2>&1)
check "first steps: a syntax error names the cartridge's file and line, and no frame of the launcher" \
    $(echo "$out" | grep -A1 -x "error: \*syntax error" | diff - <(printf '%s\n' "error: *syntax error" \
        "error: /desktop/a_syntax.q64/main.lua:2: unexpected symbol near '='") >/dev/null &&
        [ "$(echo "$out" | grep -c "in function 'error'\|a_syntax.q64:[0-9]*: in")" = 1 ]; echo $?)
check "first steps: a cartridge without a main.lua line says what it must hold" \
    $(echo "$out" | grep -qx 'error: no main.lua in /desktop/b_indented.q64: .*":: main.lua" at the start of a line'; echo $?)
want=$(printf '%s\n' "error: stack traceback:" "	[C]: in function 'error'" \
    "	/desktop/broken.q64/main.lua:1: in upvalue 'inner'" \
    "	/desktop/broken.q64/main.lua:2: in local 'outer'" \
    "	/desktop/broken.q64/main.lua:3: in main chunk")
check "first steps: a cartridge's traceback shows only its own frames, down to its main chunk" \
    $(echo "$out" | grep -A4 -x "error: stack traceback:" | diff - <(echo "$want") >/dev/null; echo $?)
[ "$(echo "$out" | grep -A4 -x "error: stack traceback:")" = "$want" ] || echo "$out" | tail -n 12

# A cartridge too big to compile within the bound of one call fails alone, with its message.
m=$(first_steps_machine big 30:40 60:quit)
text_cart "$m/home/drive/desktop/big.q64" "$(python3 -c 'print("x = 1\n" * 300000)')"
out=$(timeout 20 "$m/orvalune" -x -home "$m/home" 2>&1); rc=$?
check "first steps: a cartridge too big to start leaves the desktop running" $([ $rc = 0 ] &&
    echo "$out" | grep -qx "error: too many cycles in non-yieldable code"; echo $?)

# Down to /c.q64, then /b.q64 appears above it: after the rescan Enter still runs /c.q64.
m=$(first_steps_machine rescan 20:81 40:cp:/a.q64:/b.q64 200:40 230:quit)
text_cart "$m/home/drive/a.q64" 'printh("ran a") while true do flip() end'
text_cart "$m/home/drive/c.q64" 'printh("ran c") while true do flip() end'
out=$(timeout 20 "$m/orvalune" -x -home "$m/home" 2>&1)
check "first steps: after a rescan the highlight stays on its cartridge" \
    $([ "$(echo "$out" | grep -x "ran [abc]")" = "ran c" ]; echo $?)

# The idle list keeps the no-new-frame bit set, a key makes one new frame; a running cartridge
# shows every frame, over a palette of its own, and its whole-screen screenshot is reported
# at the bottom of the screen (seen in a second screenshot) and on stdout.
held='_ppeek(3, 0x547f) & 2 ~= 0'
m=$(first_steps_machine notify "all:lua:n = n or {} k = frame // 60 if $held then n[k] = (n[k] or 0) + 1 end" \
    245:81 300:40 "420:lua:printh(\"held \" .. (n[3] or 0) .. \" \" .. (n[4] or 0) .. \" \" .. (n[6] or 0))" 421:quit)
text_cart "$m/home/drive/desktop/shot.q64" 'pal(1, 0xff0000, 2) cls(1) flip()
_signal(65)
local function shot(name)
  poke2(0x50, 0, 0, 480, 270, 1, 0, 0, 0)
  for i = 1, 64 do poke(0x5f + i, name:byte(i) or 0) end
  _signal(21)
end
shot("shot")
for i = 1, 40 do flip() end
shot("after")
while true do flip() end'
mkdir -p "$m/user/Desktop"
out=$(HOME="$m/user" XDG_CONFIG_HOME="$m/user/.config" timeout 30 "$m/orvalune" -home "$m/home" 2>&1)
desk="$m/user/Desktop/orvalune_desktop"
check "first steps: the idle list holds its frame, a key draws it anew, a cartridge shows every frame" \
    $(echo "$out" | grep -qx "held 60 5[0-9] 0"; echo $?)
check "first steps: a cartridge's whole-screen screenshot is 480x270 and its notification is printed" \
    $([ "$(identify -format '%wx%h' "$desk/shot.png" 2>/dev/null)" = 480x270 ] &&
        echo "$out" | grep -qx "notification: captured 480x270 (x1) screenshot: /desktop/host/shot.png"; echo $?)
check "first steps: the notification shows at the bottom of the cartridge's screen, in the system's colours" \
    $(convert "$desk/after.png" -depth 8 rgb:- 2>/dev/null | python3 -c '
import sys
d = sys.stdin.buffer.read()
px = lambda x, y: d[(y * 480 + x) * 3:(y * 480 + x) * 3 + 3]
rows = lambda y0, y1: {px(x, y) for y in range(y0, y1) for x in range(480)}
top, band = rows(0, 200), rows(262, 270)
sys.exit(0 if top == {b"\xff\0\0"} and {b"\x1d\x2b\x53", b"\xff\xf1\xe8"} <= band else 1)'; echo $?)

# table.unpack of a typed array without bounds: indices 0 to #t.
m=$(machine unpack_plain)
image_from_scripts "$m" 'boot.lua=local u = userdata("u8", 3, "0a0b0c")
printh(select("#", table.unpack(u)) .. " " .. table.concat({table.unpack(u, 0, 2)}, ","))
printh(tostring(select(4, table.unpack(u))))'
out=$(run_machine "$m")
check "first steps: table.unpack of a typed array gives n + 1 values, the last nil" \
    $([ "$out" = "$(printf '4 10,11,12\nnil')" ]; echo $?)
