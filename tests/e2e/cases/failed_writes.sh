# Writes the host refuses are said so. On a full file system (a small tmpfs of the test's own) and
# onto a folder, store, cp and mkdir return a message naming the path and the host's reason, log
# one line and keep the old file or folder, with no temporary file left; a cartridge whose
# write-back fails keeps its changes, the user is told once, and it is written once there is
# room again.

m=$(machine failed_writes)
drive="$m/home/drive"
mkdir -p "$drive/dir" "$drive/full"
echo kept >"$drive/dir/in.txt"
head -c 600000 /dev/zero | tr '\0' 'b' >"$drive/big.txt"
full=false
if mount -t tmpfs -o size=1m tmpfs "$drive/full" 2>"$m/mount.err"; then
    full=true
    # Unmounted however the run ends, before the runner removes its folder.
    full_mount="$drive/full"
    trap 'umount -l "$full_mount" 2>/dev/null; rm -rf "$work"' EXIT
    printf 'old\n' >"$drive/full/old.txt"
    printf 'orvalune cartridge // t\nversion 2\n\n:: main.lua\nold version\n:: [eoc]\n' >"$drive/full/c.q64"
    head -c 2000000 /dev/zero >"$drive/full/filler" 2>/dev/null
else
    echo "skipped: failed writes on a full file system (a tmpfs could not be mounted: $(head -n 1 "$m/mount.err"))"
fi
# Process 2 writes; process 3 stands for the window manager: it prints what the user is told,
# checks that the cartridge file still holds its old version, and then makes room.
image_from_scripts "$m" "boot.lua=_create_process_from_code([=[
local raw = '--[[mox_format=\"raw\",metadata_format=\"none\"]]'
local function say(what, ...) printh(what .. ': ' .. tostring((...))) end
say('store onto a folder', store('/dir', 'x'))
say('cp onto a folder', cp('/big.txt', '/dir'))
if $full then
  local big = string.rep('n', 512 * 1024)
  say('store new', store('/full/new.txt', big, raw))
  say('store over old', store('/full/old.txt', big, raw))
  say('cp', cp('/big.txt', '/full/old.txt'))
  say('mkdir', mkdir('/full/old.txt/sub'))
  store('/full/c.q64/data.txt', 'system version', raw)
  local frames = 0
  while not string.find(fetch('/full/c.q64', 2) or '', 'system version', 1, true) and frames < 1500 do
    flip()
    frames += 1
  end
  say('written back once there is room', frames < 1500)
end
_signal(33)
while true do flip() end]=], 'writer', '/apps/writer.lua')
_create_process_from_code([=[
while true do
  local m = _read_message()
  if m and m.event == 'user_notification' then
    printh('told: ' .. m.content)
    local say_old = string.find(fetch('/full/c.q64', 2) or '', 'old version', 1, true) ~= nil
    printh('old version kept: ' .. tostring(say_old))
    _fdelete('/full/filler')
  else
    flip()
  end
end]=], 'wm', '/system/wm.lua')
while true do
  for _, p in ipairs(_get_process_list()) do
    if p.id ~= 1 then _run_process_slice(p.id, 0.5) end
  end
  flip()
end"
out=$(run_machine "$m"); rc=$?
log="$m/home/log.txt"
check "failed writes: store and cp onto a folder say so and keep the folder" $([ $rc = 0 ] &&
    echo "$out" | grep -qx "store onto a folder: could not write /dir: Is a directory" &&
    echo "$out" | grep -qx "cp onto a folder: could not write /dir: Is a directory" &&
    [ "$(ls -A "$drive/dir")" = in.txt ] && [ "$(cat "$drive/dir/in.txt")" = kept ]; echo $?)
if $full; then
    nospace="No space left on device"
    check "failed writes: on a full disk store, cp and mkdir name the path and the reason" $(
        echo "$out" | grep -qx "store new: could not write /full/new.txt: $nospace" &&
        echo "$out" | grep -qx "store over old: could not write /full/old.txt: $nospace" &&
        echo "$out" | grep -qx "cp: could not write /full/old.txt: $nospace" &&
        echo "$out" | grep -qx "mkdir: mkdir failed: /full/old.txt/sub: Not a directory"; echo $?)
    check "failed writes: the old file stays whole, nothing new and no temporary file is left" $(
        [ "$(cat "$drive/full/old.txt")" = old ] && [ ! -e "$drive/full/new.txt" ] &&
        [ "$(ls -A "$drive/full" | grep -vx filler | sort | tr "\n" " ")" = "c.q64 old.txt " ]; echo $?)
    check "failed writes: each failure is one line of the log" $(
        [ "$(grep -c "could not write $drive/full/new.txt: $nospace" "$log")" = 1 ] &&
        [ "$(grep -c "could not write $drive/full/old.txt: $nospace" "$log")" = 2 ]; echo $?)
    check "failed writes: a failed cartridge write-back is told once and keeps the old file meanwhile" $(
        [ "$(echo "$out" | grep -c "^told: ")" = 1 ] &&
        echo "$out" | grep -qx "told: could not write /full/c.q64: $nospace (its changes are kept and written once it can be)" &&
        echo "$out" | grep -qx "old version kept: true"; echo $?)
    check "failed writes: the cartridge is written back once there is room" $(
        echo "$out" | grep -qx "written back once there is room: true" &&
        grep -qx "system version" "$drive/full/c.q64" && grep -qx "old version" "$drive/full/c.q64"; echo $?)
    umount "$full_mount" 2>/dev/null || umount -l "$full_mount"
    trap 'rm -rf "$work"' EXIT
fi
