# A slice bounds the work done in it: a child making ten costly searches (each a native call of
# about three frames' budget) takes as many frames as its slices pay for, however finely it is
# sliced, and a fifth of the frame takes it about five times as long as whole frames.

m=$(machine slice_debt)
image_from_scripts "$m" 'boot.lua=
LIB = [[
local run = _run_process_slice
local search = "for i = 1, 10 do string.find(string.rep(\"a\", 2000), \".-b\") end"
local function start() return _create_process_from_code(search, "searcher", "/apps/searcher.lua") end
-- Slices of 8 to 64 cycles until one reports no budget left; true once the process is gone.
local function fine(id)
  local k = 0
  while true do
    k = k % 57 + 1
    local _, share, gone = run(id, (k + 7) / 279620)
    if gone then return true end
    if share == 0 then return false end
  end
end
-- Frames until the searcher ends, given one slice of the fraction (or fine slices) a frame.
function frames(fraction)
  local id, first = start(), stat(303)
  if fraction then
    while not select(3, run(id, fraction)) do flip() end
  else
    while not fine(id) do flip() end
  end
  return math.tointeger(stat(303) - first)
end
]]
load(LIB)()
printh("whole " .. frames(1))
printh("fifth " .. frames(0.2))
printh("fine " .. frames())
local child = _create_process_from_code(LIB .. "printh(\"grandchild \" .. frames())", "slicer", "/apps/slicer.lua")
while not select(3, _run_process_slice(child, 1)) do flip() end
_signal(33)
while true do flip() end'
out=$(run_machine "$m"); rc=$?
count() { echo "$out" | sed -n "s/^$1 \([0-9]*\)$/\1/p"; }
whole=$(count whole); fifth=$(count fifth); fine=$(count fine); grand=$(count grandchild)
echo "slice debt: frames whole ${whole:-?}, fifth ${fifth:-?}, fine ${fine:-?}, grandchild ${grand:-?}"
check "slice debt: whole-frame slices take frames for the searches' cost" \
    $([ $rc = 0 ] && [ -n "$whole" ] && [ "$whole" -ge 20 ]; echo $?)
check "slice debt: a fifth of the frame takes at least 3.5 times as many frames" \
    $([ -n "$fifth" ] && [ $((fifth * 10)) -ge $((whole * 35)) ]; echo $?)
check "slice debt: fine slices take no fewer than 70% of the whole-frame count" \
    $([ -n "$fine" ] && [ $((fine * 10)) -ge $((whole * 7)) ]; echo $?)
check "slice debt: a grandchild sliced finely by a child takes no fewer either" \
    $([ -n "$grand" ] && [ $((grand * 10)) -ge $((whole * 7)) ]; echo $?)
