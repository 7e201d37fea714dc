# Cartridges edited on the host while the machine runs. The boot script and this shell take
# turns: the script writes /step.txt and waits, frame by frame, for /go.txt; the shell waits for
# the step, edits the host file and answers. Nothing of either side is lost: a clean cartridge is
# read again after a host edit, and a write-back that would replace a host edit goes to a free
# name beside it. A cartridge nobody edits is written exactly as before.

# Waits (at most about 30 s) until file $1 holds text $2.
host_edits_wait() {
    for _ in $(seq 600); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# Runs machine $1 in the background; the rest are "step|shell command|answer" turns. Sets out
# and rc; a turn that never comes stops the machine.
host_edits_run() {
    local m="$1"; shift
    run_machine "$m" >"$m/out" &
    local pid=$! turn
    for turn in "$@"; do
        if ! host_edits_wait "$m/home/drive/step.txt" "${turn%%|*}"; then
            echo "host edits: no step '${turn%%|*}' came"
            kill "$pid" 2>/dev/null
            break
        fi
        local rest="${turn#*|}"
        (cd "$m/home/drive" && eval "${rest%|*}")
        printf '%s' "${rest##*|}" >"$m/home/drive/go.txt"
    done
    wait "$pid"; rc=$?
    out=$(cat "$m/out")
}

host_edits_head='local raw = "--[[mox_format=\"raw\",metadata_format=\"none\"]]"
local function step(t) store("/step.txt", t, raw) end
local function wait_for(t) repeat flip() until fetch("/go.txt") == t end
local function show(name, v) printh(name .. ": " .. tostring(v)) end'

# The four steps of a user with a text editor beside the machine, then an edit made while a
# write-back is still pending (held back while the script owns the machine). Process 3 prints
# what the user is told.
m=$(machine host_edits_text)
image_from_scripts "$m" 'boot.lua=
_apply_system_settings({anywhen = true})
_create_process_from_code(fetch("/system/writer.lua"), "writer", "/system/writer.lua")
_create_process_from_code([[
while true do
  local m = _read_message()
  if m and m.event == "user_notification" then printh("told: " .. m.content) else flip() end
end]], "wm", "/system/wm.lua")
while true do
  for _, p in ipairs(_get_process_list()) do
    if p.id ~= 1 then _run_process_slice(p.id, 0.5) end
  end
  flip()
end' "writer.lua=$host_edits_head
mkdir(\"/h.q64\")
store(\"/h.q64/main.lua\", \"version A\", raw)
step(\"stored A\")
wait_for(\"edited B\")
show(\"after the edit\", fetch(\"/h.q64/main.lua\"))
store(\"/h.q64/data.txt\", \"data 1\", raw)
step(\"stored data 1\")
wait_for(\"seen\")
store(\"/h.q64/data.txt\", \"data 2\", raw)
_signal(40)
step(\"pending\")
wait_for(\"edited C\")
_signal(41)
step(\"released\")
wait_for(\"kept\")
show(\"host version\", fetch(\"/h.q64/main.lua\"))
show(\"host data\", fetch(\"/h.q64/data.txt\"))
show(\"kept version\", fetch(\"/h_1.q64/main.lua\"))
show(\"kept data\", fetch(\"/h_1.q64/data.txt\"))
_signal(33)
while true do flip() end"
host_edits_run "$m" \
    "stored A|host_edits_wait h.q64 'version A' && sed -i 's/version A/version B/' h.q64|edited B" \
    "stored data 1|host_edits_wait h.q64 'data 1'|seen" \
    "pending|sed -i 's/version B/version C/' h.q64|edited C" \
    "released|host_edits_wait h_1.q64 'data 2'|kept"
h="$m/home/drive/h.q64"
check "host edits: a clean cartridge edited on the host is read again" \
    $([ $rc = 0 ] && echo "$out" | grep -qx "after the edit: version B"; echo $?)
check "host edits: a later write-back keeps the host's edit and the stored text" \
    $(echo "$out" | grep -qx "host data: data 1" && grep -q "^version C$" "$h" && grep -q "^data 1$" "$h"; echo $?)
check "host edits: an edit during a pending write-back stays, the system's version goes beside it" \
    $(echo "$out" | grep -qx "host version: version C" && echo "$out" | grep -qx "kept version: version B" &&
      echo "$out" | grep -qx "kept data: data 2" && ! grep -q "data 2" "$h"; echo $?)
check "host edits: one log line and one notice name both files" \
    $([ "$(grep -c " /h.q64 changed on the host: .*/h_1.q64$" "$m/home/log.txt")" = 1 ] &&
      [ "$(echo "$out" | grep -c "^told: /h.q64 holds the version edited outside; .* /h_1.q64$")" = 1 ]; echo $?)
log=$(ls "$m"/home/anywhen/*/*.log 2>/dev/null | head -n 1)
# Written with A, read again with B, written with B and data 1, read again with C.
check "host edits: the file history records each version read again" \
    $([ -n "$log" ] && [ "$(grep -c '^[$+] [0-9a-f]\{32\} /h.q64$' "$log")" = 4 ]; echo $?)

# The same for binary and image cartridges: the host copies another version over a cartridge
# while a write-back is pending.
m=$(machine host_edits_binary)
image_from_scripts "$m" "boot.lua=$host_edits_head
local kinds = {\"q64.rom\", \"q64.png\"}
for _, k in ipairs(kinds) do
  for _, n in ipairs({\"a\", \"b\"}) do
    mkdir(\"/\" .. n .. \".\" .. k)
    store(\"/\" .. n .. \".\" .. k .. \"/main.lua\", n .. \" \" .. k, raw)
  end
end
ls(\"/\")
for _, k in ipairs(kinds) do store(\"/a.\" .. k .. \"/data.txt\", \"sys \" .. k, raw) end
_signal(40)
step(\"pending\")
wait_for(\"copied\")
_signal(41)
ls(\"/\")
for _, k in ipairs(kinds) do
  show(k, fetch(\"/a.\" .. k .. \"/main.lua\") .. \", kept \" .. fetch(\"/a_1.\" .. k .. \"/main.lua\") .. \" \" ..
    fetch(\"/a_1.\" .. k .. \"/data.txt\"))
end
_signal(33)
while true do flip() end"
host_edits_run "$m" "pending|cp b.q64.rom a.q64.rom && cp b.q64.png a.q64.png|copied"
check "host edits: binary and image cartridges keep the host's copy and the system's version" \
    $([ $rc = 0 ] && echo "$out" | grep -qx "q64.rom: b q64.rom, kept a q64.rom sys q64.rom" &&
      echo "$out" | grep -qx "q64.png: b q64.png, kept a q64.png sys q64.png"; echo $?)

# Never edited on the host: read every frame, written once per change, byte for byte.
m=$(machine host_edits_none)
mkdir -p "$m/home/drive"
printf 'orvalune cartridge // by hand\nversion 2\n\n:: main.lua\nstays\n:: [eoc]\n' >"$m/home/drive/n.q64"
cp "$m/home/drive/n.q64" "$work/host_edits_n.q64"
image_from_scripts "$m" "boot.lua=$host_edits_head
_apply_system_settings({anywhen = true})
for i = 1, 60 do fetch(\"/n.q64/main.lua\") flip() end
ls(\"/\")
step(\"read\")
wait_for(\"checked\")
for i = 1, 2 do
  store(\"/n.q64/count.txt\", \"count \" .. i, raw)
  for f = 1, 30 do fetch(\"/n.q64/main.lua\") flip() end
  ls(\"/\")
end
show(\"count\", fetch(\"/n.q64/count.txt\"))
_signal(33)
while true do flip() end"
host_edits_run "$m" "read|cmp -s n.q64 '$work/host_edits_n.q64' && echo same >same.txt|checked"
n="$m/home/drive/n.q64"
log=$(ls "$m"/home/anywhen/*/*.log 2>/dev/null | head -n 1)
check "host edits: a cartridge only read keeps its bytes" $([ -e "$m/home/drive/same.txt" ]; echo $?)
check "host edits: a cartridge nobody edits is written once per change, with nothing beside it" \
    $([ $rc = 0 ] && echo "$out" | grep -qx "count: count 2" && grep -q "^count 2$" "$n" &&
      [ ! -e "$m/home/drive/n_1.q64" ] && [ -n "$log" ] &&
      [ "$(grep -c '^[$+] [0-9a-f]\{32\} /n.q64$' "$log")" = 2 ]; echo $?)
