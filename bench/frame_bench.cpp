// Frame cost: host time of whole kernel frames (prepare, the root's slice with its nested
// slices, the end-of-frame work) with 1, 50 and 200 idle processes, each flipping at once,
// and with one process that spends a full frame budget; measured in the same run against a
// frame of the root alone and against stock Lua 5.4.2 doing the busy process's steps unsliced.
// Times are the thread's processor time, and frames count by the median of batches, which
// a shared machine's preemptions do not move.
// Last, a hostile process: one that makes costly searches (a native call worth many frames'
// budget apiece) while its parent hands it slices of 8 to 64 cycles until one reports that the
// frame has no room left; the longest and the mean host time of the root's frames are given
// as shares of the 100 ms that no frame may take; and the same for a chain of processes, each
// running the next in a whole slice from inside its own and then overrunning its budget.
// Targets: under 0.2 µs of host time per idle process per frame, under 1 ms for a full
// budget of plain script, and under 100 ms for the longest frame beside the hostile process.
//
// Built with the project as the frame_bench target; run it as `frame_bench [rounds]` in a
// Release build (each measurement is the best of `rounds` rounds, default 7).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "bench_machine.h"
#include "app/app.h"
#include "base/machine.h"
#include "kernel/process.h"
#include "kernel/slice.h"
#include "lauxlib.h"
#include "lua.h"
#include "stock_lua.h"
#include "storage/pdisk.h"

namespace {

constexpr int DEFAULT_ROUNDS = 7;
constexpr int IDLE_FRAMES = 2000;
constexpr int BUSY_FRAMES = 200;
constexpr double IDLE_TARGET_US = 0.2;
constexpr double BUSY_TARGET_MS = 1.0;

// The root hands a slice to every process in its list each frame, then ends its own.
const char* ROOT = R"(
local run, ids = _run_process_slice, IDS
while true do
  for i = 1, #ids do run(ids[i], 1.0) end
  flip()
end
)";

const char* IDLE = "while true do flip() end";

// The hostile case: the root slices its one process finely until the frame has no room left.
const char* FINE_ROOT = R"(
local run, id = _run_process_slice, IDS[1]
while true do
  local k, share, _ = 0
  repeat k = k % 57 + 1 _, share = run(id, (k + 7) / 279620) until share == 0
  flip()
end
)";
const char* SEARCHER = "while true do string.find(string.rep('a', 2000), '.-b') end";
constexpr int HOSTILE_FRAMES = 300;
// The nested case: a chain of processes, each running the next in a whole slice and then
// spending its own whole budget and more: a search that runs until the interpreter stops it
// for overrunning in code that cannot yield, then plain script.
const char* CHAIN_ROOT = "local run, id = _run_process_slice, IDS[1] while true do run(id, 1) flip() end";
const char* CHAIN_LINK = R"(
local run, s = _run_process_slice, string.rep('a', 20000)
while true do
  if NEXT then run(NEXT, 1) end
  pcall(string.find, s, '.-b')
  local x = 0 for i = 1, 1e9 do x = x + i end
end
)";
constexpr int CHAIN_LENGTH = 100;
constexpr int CHAIN_FRAMES = 20;
constexpr double FRAME_GAP_MS = 100.0;

// The busy work: locals made once, then one step per loop iteration. A process runs the
// steps in an endless loop; the baseline calls them in a bare state.
struct busy_script {
    const char* name;
    const char* setup;
    const char* step;
    bool has_target;
};

const busy_script BUSY[] = {
    // Plain script: arithmetic, table reads and writes, calls.
    {"plain script",
     "local t, s = {}, 0 local function f(x) return x * 3 + 1 end for i = 1, 100 do t[i] = i end",
     "local k = i % 100 + 1 t[k] = f(t[k]) % 1000 s = s + t[k]", true},
    // Coroutine switches, each a yield and a resume.
    {"coroutine switches",
     "local s = 0 local co = coroutine.wrap(function(a) while true do a = coroutine.yield(a + 1) end end)",
     "s = co(s)", false},
};

std::string busy_process(const busy_script& b) {
    return std::string(b.setup) + " local i = 0 while true do i = i + 1 " + b.step + " DONE = i end";
}

// The same steps as a function of the step count, for stock Lua: the locals are made again by
// each call (a small part of its work).
std::string busy_function(const busy_script& b) {
    return std::string("return function(n) ") + b.setup + " local i = 0 for _ = 1, n do i = i + 1 " + b.step +
           " DONE = i end end";
}

double now() { return thread_seconds(); }

// The application-data folder of the run (the log goes there), removed at the end.
char home[64] = "/tmp/orvalune_frame_bench_XXXXXX";

void reset_kernel() { bench_reset_kernel(home); }

// A root with `idle` idle processes and, when busy is given, one process running it; the
// root is the process in slot 0, as at boot.
bool build_machine(int idle, const std::string& busy, const char* root_code = ROOT) {
    reset_kernel();
    process_record* root = create_process_from_code(root_code, "[root]", "[root]", "");
    if (!root) return false;
    root_process = root;
    lua_State* L = root->L;
    lua_newtable(L);
    int n = 0;
    for (int i = 0; i < idle + (busy.empty() ? 0 : 1); i++) {
        bool is_busy = !busy.empty() && i == idle;
        process_record* p = create_process_from_code(is_busy ? busy.c_str() : IDLE, "p", "/apps/p.lua", "");
        if (!p) return false;
        lua_pushinteger(L, p->id);
        lua_rawseti(L, -2, ++n);
    }
    lua_setglobal(L, "IDS");
    return true;
}

// Seconds per frame: frames are timed in batches and a run of `frames` frames counts by its
// median batch, so that batches disturbed by the rest of the machine do not count; the best
// of `rounds` runs.
double time_frames(int frames, int rounds) {
    for (int i = 0; i < 20; i++) run_process_frame();  // first slices, warm caches
    const int batch = frames >= 1000 ? 50 : 1;
    const int batches = frames / batch;
    std::vector<double> times(static_cast<size_t>(batches), 0.0);
    double best = INFINITY;
    for (int r = 0; r < rounds; r++) {
        for (int b = 0; b < batches; b++) {
            double start = now();
            for (int i = 0; i < batch; i++) run_process_frame();
            times[size_t(b)] = (now() - start) / batch;
        }
        std::nth_element(times.begin(), times.begin() + batches / 2, times.end());
        best = std::min(best, times[size_t(batches / 2)]);
    }
    return best;
}

// Seconds per frame with `idle` idle processes, and of the root alone, their rounds taking
// turns so that both see the same machine conditions.
bool time_idle(int idle, int rounds, double* with, double* alone) {
    *with = *alone = INFINITY;
    for (int r = 0; r < rounds; r++) {
        if (!build_machine(0, "")) return false;
        *alone = std::min(*alone, time_frames(IDLE_FRAMES, 1));
        if (!build_machine(idle, "")) return false;
        *with = std::min(*with, time_frames(IDLE_FRAMES, 1));
    }
    return true;
}

// How many loop iterations the busy process got through in one frame.
int64_t busy_iterations(int frames) {
    process_record* busy = get_process_by_index(get_process_count() - 1);
    lua_getglobal(busy->L, "DONE");
    int64_t done = lua_tointeger(busy->L, -1);
    lua_pop(busy->L, 1);
    return done / std::max(frames, 1);
}

// Seconds for `iterations` steps of the busy work in stock Lua 5.4.2, unsliced: the median of
// `runs` calls in one state.
double time_stock(const busy_script& b, int64_t iterations, int runs) {
    std::string code = busy_function(b);
    return time_stock_calls(code.data(), code.size(), (long long)iterations, runs);
}

// Makes the chain: a root running the first of `length` processes, each running the next.
bool build_chain(int length) {
    reset_kernel();
    process_record* root = create_process_from_code(CHAIN_ROOT, "[root]", "[root]", "");
    if (!root) return false;
    root_process = root;
    std::vector<process_record*> links;
    for (int i = 0; i < length; i++) {
        process_record* p = create_process_from_code(CHAIN_LINK, "link", "/apps/link.lua", "");
        if (!p) return false;
        links.push_back(p);
    }
    lua_newtable(root->L);
    lua_pushinteger(root->L, links[0]->id);
    lua_rawseti(root->L, -2, 1);
    lua_setglobal(root->L, "IDS");
    for (int i = 0; i + 1 < length; i++) {
        lua_pushinteger(links[size_t(i)]->L, links[size_t(i) + 1]->id);
        lua_setglobal(links[size_t(i)]->L, "NEXT");
    }
    return true;
}

// The longest and the mean host time of `frames` frames of the root on the machine that build
// makes, in seconds; the best of `rounds` runs.
template <typename Build>
bool time_longest(Build build, int frames, int rounds, double* longest, double* mean) {
    *longest = *mean = INFINITY;
    for (int r = 0; r < rounds; r++) {
        if (!build()) return false;
        double most = 0, total = 0;
        for (int i = 0; i < frames; i++) {
            double start = now();
            run_process_frame();
            double took = now() - start;
            most = std::max(most, took);
            total += took;
        }
        *longest = std::min(*longest, most);
        *mean = std::min(*mean, total / frames);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = bench_parse_rounds(argc, argv, DEFAULT_ROUNDS, 100);
    if (rounds < 0) {
        fprintf(stderr, "usage: %s [rounds 1..100]\n", argv[0]);
        return 2;
    }
    if (!mkdtemp(home)) return 1;
    reset_kernel();
    pfile_init();
    pfile_reset();

    printf("host time per frame, best of %d rounds\n", rounds);
    bool ok = true;
    for (int idle : {1, 50, 200}) {
        double t = 0, empty = 0;
        if (!time_idle(idle, rounds, &t, &empty)) return 1;
        double per = (t - empty) / idle;
        bool within = per * 1e6 < IDLE_TARGET_US;
        ok &= within;
        printf("%-3d idle processes %15s %10.3f us (root alone %.3f us), %.3f us per idle process (target %.1f)%s\n",
               idle, "", t * 1e6, empty * 1e6, per * 1e6, IDLE_TARGET_US, within ? "" : "  above target");
    }

    for (const busy_script& b : BUSY) {
        if (!build_machine(1, busy_process(b))) return 1;
        double t = time_frames(BUSY_FRAMES, rounds);
        int64_t iterations = busy_iterations(BUSY_FRAMES * rounds + 20);
        double stock = time_stock(b, iterations, BUSY_FRAMES);
        if (stock <= 0) return 1;
        bool within = !b.has_target || t * 1e3 < BUSY_TARGET_MS;
        ok &= within;
        printf("full budget of %-19s %10.3f us, its %lld steps in stock Lua %.3f us: ratio %.3f", b.name, t * 1e6,
               (long long)iterations, stock * 1e6, t / stock);
        if (b.has_target) printf(" (target %.1f ms)%s", BUSY_TARGET_MS, within ? "" : "  above target");
        printf("\n");
    }
    double longest = 0, mean = 0;
    auto hostile = [] { return build_machine(0, SEARCHER, FINE_ROOT); };
    if (!time_longest(hostile, HOSTILE_FRAMES, std::min(rounds, 3), &longest, &mean)) return 1;
    bool held = longest * 1e3 < FRAME_GAP_MS;
    ok &= held;
    printf("costly searches in fine slices    longest frame %.3f ms (%.3f of the %.0f ms gap), mean %.3f ms%s\n",
           longest * 1e3, longest * 1e3 / FRAME_GAP_MS, FRAME_GAP_MS, mean * 1e3, held ? "" : "  above target");
    auto chain = [] { return build_chain(CHAIN_LENGTH); };
    if (!time_longest(chain, CHAIN_FRAMES, std::min(rounds, 3), &longest, &mean)) return 1;
    held = longest * 1e3 < FRAME_GAP_MS;
    ok &= held;
    printf("a chain of %d nested slices       longest frame %.3f ms (%.3f of the %.0f ms gap), mean %.3f ms%s\n",
           CHAIN_LENGTH, longest * 1e3, longest * 1e3 / FRAME_GAP_MS, FRAME_GAP_MS, mean * 1e3,
           held ? "" : "  above target");
    processes_init();
    std::string remove = std::string("rm -rf '") + home + "'";
    if (system(remove.c_str()) != 0) fprintf(stderr, "could not remove %s\n", home);
    return ok ? 0 : 1;
}
