// Test entry point: every test runs with HOME and the XDG folders in a fresh temporary folder
// and with SDL's dummy drivers, so no test touches the real home or opens a window; after each
// test the machine's shared state is put back as the program started, for the next.
#include <gtest/gtest.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

#include "base/machine.h"
#include "kernel/process.h"
#include "kernel/slice.h"
#include "platform/audio_device.h"
#include "platform/host.h"
#include "platform/window.h"

extern char** environ;

namespace {

std::map<std::string, std::string> environment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; e++) {
        const char* eq = strchr(*e, '=');
        if (eq) out[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    return out;
}

// Whether the open log file is the one the settings name now (and is still on the disk).
bool log_is_where_the_settings_say() {
    char link[64], path[4096], want[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fileno(velt_debug_file));
    ssize_t n = readlink(link, path, sizeof(path) - 1);
    if (n <= 0) return false;
    path[n] = 0;
    velt_prefix_with_appdata_path("log.txt", want);
    char real[PATH_MAX];
    return realpath(want, real) && strcmp(real, path) == 0;
}

// What one test may leave behind in the machine's globals, taken before the first test and
// put back after each: a test then runs as it would alone, whatever ran before it.
struct state_reset : testing::EmptyTestEventListener {
    app_config start_config;
    app_state start_app;
    std::map<std::string, std::string> start_env;
    std::string start_dir;
    int32_t start_cycles_max = 0;
    sdl_state_block start_sdl;
    int32_t start_input[7];

    state_reset() {
        start_config = config;
        start_app = app;
        start_env = environment();
        char dir[PATH_MAX];
        if (getcwd(dir, sizeof(dir))) start_dir = dir;
        start_cycles_max = cpu_cycles_max;
        start_sdl = sdl_state;
        save_input(start_input);
    }

    static void save_input(int32_t* v) {
        int32_t now[7] = {last_mx, last_my, last_mb, mouse_lock_step_scale, mouse_lock_pointer_scale,
                          last_locked_host_mx, last_locked_host_my};
        memcpy(v, now, sizeof(now));
    }
    static void restore_input(const int32_t* v) {
        last_mx = v[0], last_my = v[1], last_mb = v[2];
        mouse_lock_step_scale = v[3], mouse_lock_pointer_scale = v[4];
        last_locked_host_mx = v[5], last_locked_host_my = v[6];
    }

    void OnTestEnd(const testing::TestInfo&) override {
        // The audio thread first: its callback mixes and logs, and a test's own must not
        // reach into the next test's mixer or capture.
        audio_close_output_device();
        lock_level = 0;
        audio_use_silent_output(false);
        processes_init();
        prepare_processes_for_frame();  // the frame's cycle totals, as at a frame's start
        total_frame_cycles_since_wm_flip = 0;
        cpu_cycles = 0;
        cpu_cycles_max = start_cycles_max;
        cpu_superyielding = 0;
        cpu_overrun_bound = NATIVE_OVERRUN_BOUND;
        config = start_config;
        app = start_app;
        // Keys held and the pointer's last position; a window a test left open stays its own.
        sdl_state_block open = sdl_state;
        sdl_state = start_sdl;
        sdl_state.window = open.window;
        sdl_state.renderer = open.renderer;
        sdl_state.texture = open.texture;
        restore_input(start_input);
        std::map<std::string, std::string> now = environment();
        for (auto& [name, value] : now)
            if (!start_env.count(name)) unsetenv(name.c_str());
        for (auto& [name, value] : start_env) {
            auto at = now.find(name);
            if (at == now.end() || at->second != value) setenv(name.c_str(), value.c_str(), 1);
        }
        if (!start_dir.empty() && chdir(start_dir.c_str()) != 0) fprintf(stderr, "cannot return to %s\n", start_dir.c_str());
        // A log opened under other settings (or in a folder since removed) is opened anew
        // where the settings say, at the next line.
        if (velt_debug_file && !log_is_where_the_settings_say()) velt_close_debug_log();
    }
};

}  // namespace

int main(int argc, char** argv) {
    char tmpl[] = "/tmp/orvalune_test_home_XXXXXX";
    const char* home = mkdtemp(tmpl);
    if (home) {
        std::string h = home;
        setenv("HOME", home, 1);
        setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
        setenv("XDG_DESKTOP_DIR", (h + "/Desktop").c_str(), 1);
    }
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new state_reset);
    int rc = RUN_ALL_TESTS();
    if (home) {
        std::string cmd = std::string("rm -rf '") + home + "'";
        if (system(cmd.c_str()) != 0) rc = rc ? rc : 0;
    }
    return rc;
}
