// What the script API asks of the app above it, filled in once at start-up (app/hooks.cpp).
// A hook left null does nothing.
#pragma once
#include <cstdint>

struct api_hooks {
    void (*apply_setting)(const char* name, int64_t value);  // one named setting into config
    void (*apply_settings)();                                // the settings take effect
};
extern api_hooks api_hook;
