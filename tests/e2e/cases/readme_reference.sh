# README.md's reference of what a cartridge calls: every function it names exists in a process
# set up as the desktop sets up a cartridge (the bundled head script run first), so the page
# cannot name a function that the machine does not have.

m=$(machine readme_reference)
src="$m/system_src"
cp -r "$here/../../system" "$src"
ref_names=$(python3 - "$here/../../README.md" <<'EOF_PY'
import re, sys
text = open(sys.argv[1]).read()
block = text.split("<!-- cartridge reference: begin -->\n")[1].split("<!-- cartridge reference: end -->")[0]
names = []
for line in block.splitlines():
    line = line.strip()
    if not line or line.startswith("--"):
        continue
    m = re.match(r"([A-Za-z_][A-Za-z0-9_]*)\(", line)
    names.append(m.group(1) if m else "(unreadable line: %s)" % line)
print(" ".join('"%s",' % n for n in names))
EOF_PY
)
cat >"$src/boot.lua" <<EOF_LUA
local check = [[
local names, missing = {$ref_names}, 0
for _, name in ipairs(names) do
  if type(_ENV[name]) ~= "function" then printh("missing: " .. name) missing += 1 end
end
printh("checked " .. #names .. ", missing " .. missing)
]]
local id = _create_process_from_code('load(fetch("/system/lib/head.lua"), "@/system/lib/head.lua")() ' .. check,
  "reference", "/desktop/reference.q64")
for i = 1, 30 do _run_process_slice(id, 1.0) flip() end
_signal(33)
while true do flip() end
EOF_LUA
"$mkrom" -add "$(dirname "$bundled")/system_font.bin" fonts/system_font.bin "$src" "$m/sysrom.dat" >/dev/null
out=$(run_machine "$m")
echo "$out" | grep "^missing" | head -n 5
check "README reference: every function it names exists in a cartridge" \
    $(echo "$out" | grep -qx "checked [0-9][0-9]*, missing 0" && [ "$(echo "$out" | grep -o "checked [0-9]*" | cut -d' ' -f2)" -ge 50 ]; echo $?)
