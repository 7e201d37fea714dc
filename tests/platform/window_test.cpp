// The host window: destination rectangles, pre-scale and the 720p blend, pacing, window
// creation under SDL's dummy driver, presentation read back from the renderer, title and icon.
#include <gtest/gtest.h>

#include <SDL.h>
#include <string>
#include <vector>

#include "gfx/draw_state.h"
#include "base/memmap.h"
#include "kernel/memory.h"
#include "platform/host_text.h"
#include "window_fixture.h"

using namespace window_test;

namespace {

struct rect_case {
    int W, H, w, h;
    bool pixel_perfect, stretch, wide;
    dest_rect want;
};

// Each case is worked out by hand from the window and picture sizes. Pixel-perfect 480 x 270 in
// 1000 x 600 takes the whole factor 2, so 960 x 540 is centred at ((1000-960)/2, (600-540)/2) =
// (20, 30). In 400 x 300 the factor stays 1 and the picture overhangs, so x = (400-480)/2 = -40.
// Without pixel-perfect in 1000 x 1000 the width fills and the height is 1000*270/480 = 562.5, cut
// to 562, so y = (1000-562)/2 = 219.
TEST(DestRect, EachSettingCombination) {
    // With stretch and pixel-perfect each axis takes its own whole factor. In 1500 x 600 that is 3
    // across (1440) and 2 down (540), giving x = 30. In 400 x 600 the factor across is 0, so the
    // width is 0 and x = 200. The wide case centres 1280 x 720 in 1000 x 600 at (-140, -60).
    const rect_case cases[] = {
        {1000, 600, 480, 270, true, false, false, {20, 30, 960, 540}},
        {400, 300, 480, 270, true, false, false, {-40, 15, 480, 270}},
        {1000, 600, 480, 270, true, true, false, {20, 30, 960, 540}},
        {1500, 600, 480, 270, true, true, false, {30, 30, 1440, 540}},
        {400, 600, 480, 270, true, true, false, {200, 30, 0, 540}},  // nothing fits across
        {1000, 1000, 480, 270, false, false, false, {0, 219, 1000, 562}},
        {1000, 400, 480, 270, false, false, false, {144, 0, 711, 400}},
        {1000, 600, 480, 270, false, true, false, {0, 0, 1000, 600}},
        {1000, 600, 480, 270, true, true, true, {-140, -60, 1280, 720}},
        {0, 0, 480, 270, false, false, false, {0, 0, 0, 0}},
        {1000, 600, 0, 270, true, false, false, {0, 0, 0, 0}},  // no display: no division
    };
    // Cases share no state, so one failing case does not hide the rest; SCOPED_TRACE names the
    // case in any failure.
    for (const rect_case& c : cases) {
        dest_rect r = fit_dest_rect(c.W, c.H, c.w, c.h, c.pixel_perfect, c.stretch, c.wide);
        SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " pp " << c.pixel_perfect << " st " << c.stretch
                                        << " wide " << c.wide);
        EXPECT_EQ(r.x, c.want.x);
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.w, c.want.w);
        EXPECT_EQ(r.h, c.want.h);
    }
}

// A pixel scale of 0 becomes 2, and others are held to 1..16. The pre-scale expected is one more
// than the smaller whole factor by which the destination holds the 480 x 270 frame. 1440 x 810
// holds it 3 times each way, giving 4; 809 rows hold it only twice, giving 3. 960 x 540 gives 3
// and 959 x 540 gives 2. Either flag set gives 1.
TEST(WindowScales, PixelScaleAndPreScale) {
    EXPECT_EQ(clamp_pixel_scale(0), 2);
    EXPECT_EQ(clamp_pixel_scale(20), 16);
    EXPECT_EQ(clamp_pixel_scale(-3), 1);
    EXPECT_EQ(clamp_pixel_scale(5), 5);
    EXPECT_EQ(choose_preblit_scale(1440, 810, false, false), 4);
    EXPECT_EQ(choose_preblit_scale(1440, 809, false, false), 3);
    EXPECT_EQ(choose_preblit_scale(960, 540, false, false), 3);
    EXPECT_EQ(choose_preblit_scale(959, 540, false, false), 2);
    EXPECT_EQ(choose_preblit_scale(1920, 1080, true, false), 1);
    EXPECT_EQ(choose_preblit_scale(1920, 1080, false, true), 1);
}

// Builds a row-major frame of the full frame size with pitch FRAME_WIDTH, each pixel taken from
// the given function.
std::vector<uint32_t> frame_of(uint32_t (*pixel)(int x, int y)) {
    std::vector<uint32_t> f(FRAME_WIDTH * FRAME_HEIGHT);
    for (int y = 0; y < FRAME_HEIGHT; y++)
        for (int x = 0; x < FRAME_WIDTH; x++) f[y * FRAME_WIDTH + x] = pixel(x, y);
    return f;
}

// Eight output columns come from three source columns. Columns 2 and 5 of each eight are mixes.
// Even two whites mix to slightly less than white (0xFD and 0xFE), so the exact values are pinned.
TEST(Blend720p, WhiteFrameAndVerticalPattern) {
    std::vector<uint32_t> out(1280 * 720);
    auto white = frame_of([](int, int) { return 0x00FFFFFFu; });
    blend_720p(white.data(), FRAME_WIDTH, out.data());
    for (int x = 0; x < 1280; x++) {
        uint32_t want = x % 8 == 2 ? 0x00FDFDFD : x % 8 == 5 ? 0x00FEFEFE : 0x00FFFFFF;
        // The first and last output rows are checked, so the vertical mapping reaches both ends of
        // the 720 rows.
        ASSERT_EQ(out[x], want) << x;
        ASSERT_EQ(out[719 * 1280 + x], want) << x;
    }
    // Rows alternate white, black, white...: each block of eight reads A A A B B B C C with
    // rows 2 and 5 blended like the columns.
    auto rows = frame_of([](int, int y) { return y % 2 ? 0u : 0x00FFFFFFu; });
    blend_720p(rows.data(), FRAME_WIDTH, out.data());
    // Row 2 mixes white row A with black row B and comes out lighter than row 5, which mixes black
    // B with white C.
    const uint32_t want_rows[8] = {0xFFFFFF, 0xFFFFFF, 0xBEBEBE, 0, 0, 0x7F7F7F, 0xFFFFFF, 0xFFFFFF};
    for (int y = 0; y < 8; y++) EXPECT_EQ(out[y * 1280], want_rows[y]) << y;
}

// Each source pixel fills a 3 x 3 block of the 9 x 6 output, so output (4, 5) takes frame[1*3 + 1]
// = 5.
TEST(PreScale, EachPixelBecomesABlock) {
    const uint32_t frame[2 * 3] = {1, 2, 3, 4, 5, 6};  // two rows of three, pitch 3
    std::vector<uint32_t> out(6 * 9);
    prescale_frame(frame, 3, 3, 2, 3, out.data());
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 9; x++) ASSERT_EQ(out[y * 9 + x], frame[(y / 3) * 3 + x / 3]) << x << "," << y;
}

// A clock for pace_frame that advances by step with every delay.
uint32_t fake_now = 0, fake_step = 0;
// Counts the delay calls, so a test can see how many one-millisecond waits pace_frame made.
int delays = 0;
uint32_t fake_ticks() { return fake_now; }
// A step of 0 makes a clock that never moves, which tests how pace_frame stops waiting.
void fake_delay(uint32_t ms) {
    delays++;
    fake_now += fake_step * ms;
}

// Expected results traced from last, now and frame length. Starting at 1000 with a 16 ms frame
// needs 16 one-ms delays and returns 1016. Starting at 1005 toward 1032 needs 27. At 1040 the
// target 1016 has passed, so there are no delays and now is returned. A stuck clock stops after
// 100 delays. 0xFFFFFFF8 + 16 wraps to 8 and still takes 16 delays.
TEST(Pacing, WaitsOutTheFrameInMillisecondSteps) {
    struct pace_case {
        uint32_t last, now, step, frame_ms;
        int want_delays;
        uint32_t want_tick;
    } cases[] = {
        {1000, 1000, 1, 16, 16, 1016},
        {1000, 1005, 1, 32, 27, 1032},
        {1000, 1040, 1, 16, 0, 1040},    // the frame took longer
        {1000, 1000, 0, 16, 100, 1000},  // a clock that stands still
        {0xFFFFFFF8u, 0xFFFFFFF8u, 1, 16, 16, 8},
    };
    for (const pace_case& c : cases) {
        fake_now = c.now;
        fake_step = c.step;
        delays = 0;
        EXPECT_EQ(pace_frame(c.last, c.frame_ms, fake_ticks, fake_delay), c.want_tick);
        EXPECT_EQ(delays, c.want_delays);
    }
}

// Idle time is now minus last_input_ms. At 1501 it is 501 ms, over half a second, so the frame
// doubles to 32 and the flag is set. At exactly 500 ms it is 16 again and the flag clears. With
// the boot unfinished or the setting off, the frame stays 16.
TEST(Pacing, BatterySaverNeedsTheSettingTheBootAndHalfASecondIdle) {
    app_config saved = config;
    memset(&app, 0, sizeof(app));
    config.battery_saver = 1;
    app.boot_finished = 1;
    app.last_input_ms = 1000;
    EXPECT_EQ(choose_frame_length(1501), 32u);
    EXPECT_EQ(app.battery_saver_active, 1u);
    EXPECT_EQ(choose_frame_length(1500), 16u);
    EXPECT_EQ(app.battery_saver_active, 0u);
    app.boot_finished = 0;
    EXPECT_EQ(choose_frame_length(5000), 16u);
    app.boot_finished = 1;
    config.battery_saver = 0;
    EXPECT_EQ(choose_frame_length(5000), 16u);
    // The frame after which the loop quits is not waited out; one that waits for an exclusive
    // process is.
    app.quit_requested = 1;
    EXPECT_EQ(choose_frame_length(5000), 0u);
    // quit_requested is still set here: a pending reboot alone brings the frame back to 16.
    app.reboot_requested = 1;
    EXPECT_EQ(choose_frame_length(5000), 16u);
    app.reboot_requested = 0;
    // With quit still set and reboot cleared, an exclusive process also keeps the full frame.
    app.exclusive_process = 7;
    EXPECT_EQ(choose_frame_length(5000), 16u);
    // config and app are globals shared by every later test, so both are put back by hand; this
    // test has no fixture to do it.
    config = saved;
    memset(&app, 0, sizeof(app));
}

using Window = WindowTest;

// The window is the frame times the stored scale. 0 is stored as 2, giving 960 x 540. 20 is held
// to 16, giving 7680 x 4320. -3 is raised to 1, giving 480 x 270.
TEST_F(Window, CreationLogsSizeFlagsAndScale) {
    struct creation_case {
        int32_t pixel_scale, stored, w, h;
    } cases[] = {{0, 2, 960, 540}, {20, 16, 7680, 4320}, {-3, 1, 480, 270}};
    for (const creation_case& c : cases) {
        config.pixel_scale = c.pixel_scale;
        os_apply_video_config();
        ASSERT_NE(sdl_state.renderer, nullptr);
        EXPECT_EQ(app.window_created, 1u);
        // os_apply_video_config writes the clamped scale back into config, not only into the
        // window size.
        EXPECT_EQ(config.pixel_scale, c.stored);
        int w = 0, h = 0;
        SDL_GetWindowSize(sdl_state.window, &w, &h);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        // The fixture turns fullscreen off, so only the shown and resizable flags are expected;
        // the log writes them as a decimal number.
        uint32_t flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE;
        std::string line = "creating SDL window " + std::to_string(c.w) + " " + std::to_string(c.h) + " flags " +
                           std::to_string(flags) + "\n";
        // debug_log returns the whole log, so lines from earlier cases are still there; only
        // presence is checked.
        EXPECT_NE(debug_log().find(line), std::string::npos) << line;
        close_window();
        last_win_w = last_win_h = 0;  // a fresh window each time, not the saved geometry
    }
    EXPECT_NE(debug_log().find("renderer_scale: 1.000000,1.000000\n"), std::string::npos);
}

TEST_F(Window, FullscreenTakesTheDesktopAndLeavingItRestoresTheWindowedSize) {
    os_apply_video_config();
    // The resize gives the window a size other than its created one, so the restore below proves
    // that size was kept.
    resize(1000, 600);
    config.fullscreen = 1;
    os_apply_video_config();
    SDL_DisplayMode desktop;
    ASSERT_EQ(SDL_GetDesktopDisplayMode(0, &desktop), 0);
    // sdl_state's own size follows the desktop mode, not only the SDL window.
    EXPECT_EQ(sdl_state.window_width, desktop.w);
    EXPECT_EQ(sdl_state.window_height, desktop.h);
    EXPECT_TRUE(SDL_GetWindowFlags(sdl_state.window) & SDL_WINDOW_FULLSCREEN_DESKTOP);
    config.fullscreen = 0;
    os_apply_video_config();
    int w = 0, h = 0;
    SDL_GetWindowSize(sdl_state.window, &w, &h);
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 600);
}

// The fixture makes processes 1 to 3 only, so the shown process 4 does not exist yet and no window
// may open.
TEST_F(Window, NothingBeforeTheShownProcessOrWhenHeadless) {
    config.headless = 1;
    os_apply_video_config();
    EXPECT_EQ(sdl_state.window, nullptr);
    config.headless = 0;
    config.video_process_id = 4;
    os_apply_video_config();
    EXPECT_EQ(sdl_state.window, nullptr);
    EXPECT_EQ(app.window_created, 0u);
}

TEST_F(Window, DisplaySizeOfProcessFourIsHeldToTheFrame) {
    config.video_process_id = 4;
    // As the fourth process created, cart is the one video_process_id 4 names.
    process_record* cart = create_process_from_code("", "cart", "cart", "");
    // Writes width and height as little-endian 16-bit values into the process's memory.
    auto set_size = [&](int w, int h) {
        poke_proc(cart, ADDR_DISPLAY_WIDTH, w & 255);
        poke_proc(cart, ADDR_DISPLAY_WIDTH + 1, w >> 8);
        poke_proc(cart, ADDR_DISPLAY_HEIGHT, h & 255);
        poke_proc(cart, ADDR_DISPLAY_HEIGHT + 1, h >> 8);
    };
    set_size(0, 0);
    os_apply_video_config();
    EXPECT_EQ(app.window_created, 0u);

    // A width of 60000 is held to the frame's 480, while a height of 100 is taken as given.
    set_size(60000, 100);
    os_apply_video_config();
    ASSERT_NE(sdl_state.renderer, nullptr);
    EXPECT_EQ(display_width, 480);
    EXPECT_EQ(display_height, 100);

    set_size(0, 50);  // an axis given as 0 keeps its size
    os_apply_video_config();
    EXPECT_EQ(display_width, 480);
    EXPECT_EQ(display_height, 50);
    int tw = 0, th = 0;
    // The texture is sized to the held display, not the full frame.
    SDL_QueryTexture(sdl_state.texture, nullptr, nullptr, &tw, &th);
    EXPECT_EQ(tw, 480);
    EXPECT_EQ(th, 50);
    // Presenting reads only the frame, and mapping the pointer divides by nothing empty.
    std::vector<uint32_t> frame(FRAME_WIDTH * FRAME_HEIGHT, 0x123456);
    // The frame buffer keeps the full pitch while only 480 x 50 of it is shown.
    blit_to_sdl_window_hardware(frame.data(), FRAME_WIDTH);
    int32_t mx, my;
    dest_rect r;
    get_dest_rect(&r);
    // The bottom-right pixel of the destination maps to the last display pixel (479, 49).
    map_pointer(r.x + r.w - 1, r.y + r.h - 1, r, false, &mx, &my);
    EXPECT_EQ(mx, 479);
    EXPECT_EQ(my, 49);
}

// The window's pixels as the renderer holds them.
std::vector<uint32_t> read_back(int w, int h) {
    // Reads the renderer as ARGB8888 with a pitch of w*4 bytes.
    std::vector<uint32_t> px(w * h);
    EXPECT_EQ(SDL_RenderReadPixels(sdl_state.renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, px.data(), w * 4), 0)
        << SDL_GetError();
    // Alpha is dropped so the pixels compare with frames built without it.
    for (uint32_t& p : px) p &= 0xFFFFFF;
    return px;
}

// Adjacent pixels always differ, so a shifted or wrongly scaled pixel fails the comparison.
uint32_t pattern(int x, int y) { return (uint32_t)(x * 531 + y * 7919) & 0xFFFFFF; }

TEST_F(Window, PresentedFramesShowScaledAndBlended) {
    auto frame = frame_of(pattern);
    // Pixel-perfect, 1000 x 600: twice the frame at (20, 30), black around it.
    os_apply_video_config();
    // The resize comes after creation, so the blit takes its destination from the new size.
    resize(1000, 600);
    blit_to_sdl_window_hardware(frame.data(), FRAME_WIDTH);
    auto px = read_back(1000, 600);
    for (int y = 0; y < 600; y++) {
        for (int x = 0; x < 1000; x++) {
            // Inside (20, 30, 960, 540) each window pixel maps back to frame pixel ((x-20)/2,
            // (y-30)/2).
            bool inside = x >= 20 && x < 980 && y >= 30 && y < 570;
            uint32_t want = inside ? pattern((x - 20) / 2, (y - 30) / 2) : 0;
            ASSERT_EQ(px[y * 1000 + x], want) << x << "," << y;
        }
    }
    // The 720p blend in a window of exactly that size.
    close_window();
    // The window is closed and a saved geometry of 1280 x 720 set, so the new window opens at
    // exactly the blend's size.
    config.blit_720p = 1;
    config.pixel_perfect = 0;
    last_win_w = 1280;
    last_win_h = 720;
    os_apply_video_config();
    blit_to_sdl_window_hardware(frame.data(), FRAME_WIDTH);
    std::vector<uint32_t> want(1280 * 720);
    // The expected picture comes from blend_720p itself, so only the presentation path is under
    // test here.
    blend_720p(frame.data(), FRAME_WIDTH, want.data());
    EXPECT_EQ(read_back(1280, 720), want);
}

TEST_F(Window, EmptyDestinationPresentsNothing) {
    // With stretch and pixel-perfect, 400 x 200 holds the 480 x 270 frame 0 times each way
    // (400/480 and 200/270), so the destination is empty.
    config.stretch = 1;
    os_apply_video_config();
    resize(400, 200);
    std::vector<uint32_t> frame(FRAME_WIDTH * FRAME_HEIGHT, 0xFFFFFF);
    blit_to_sdl_window_hardware(frame.data(), FRAME_WIDTH);
    EXPECT_STREQ(last_debug_msg, "** failed: blit_to_sdl_window_hardware can not find blit dest_rect\n");
}

TEST_F(Window, WindowFailureExitsWithFailureAndTheHostsReason) {
    // A saved window geometry that the host refuses.
    last_win_w = 20000;
    last_win_h = 20000;
    EXPECT_EXIT(os_apply_video_config(), testing::ExitedWithCode(1), "");
    std::string log = debug_log();
    size_t at = log.find("could not create renderer (no window): ");
    ASSERT_NE(at, std::string::npos);
    // The newline must come after the prefix's end, so a non-empty reason follows it.
    EXPECT_GT(log.find('\n', at), at + strlen("could not create renderer (no window): "));  // the host's reason
}

TEST_F(Window, TitleIsConvertedAndBoundedAndSurvivesRecreation) {
    // 1023 characters are kept; 1024 are refused and the earlier title stays.
    std::string title(1023, 'a');
    os_set_window_title(title.c_str());
    EXPECT_EQ(std::string(os_window_title()), title);
    os_set_window_title(std::string(1024, 'b').c_str());
    EXPECT_EQ(std::string(os_window_title()), title);

    const char system_text[] = "w\x9a\x10!";  // t6scii glyphs become UTF-8 for the host
    os_set_window_title(system_text);
    pbuffer* utf8 = encode_host_text(system_text);
    std::string want((const char*)utf8->data, utf8->length);
    destroy_buffer(utf8);
    // The four input bytes become more than four, so at least one glyph became a multi-byte
    // sequence.
    EXPECT_GT(want.size(), 4u);
    // The window created now takes the title stored before it existed.
    os_apply_video_config();
    EXPECT_EQ(std::string(SDL_GetWindowTitle(sdl_state.window)), want);
    // With a window open, a new title reaches it at once.
    os_set_window_title("Orvalune");
    EXPECT_STREQ(SDL_GetWindowTitle(sdl_state.window), "Orvalune");
}

// The 16 x 16 cells make a 128 x 128 icon, each cell an 8 x 8 block. Cell value 64 is expected to
// give palette entry 0, opaque. Only a cell of 0 gives the transparent pixel 0.
TEST_F(Window, IconCellsUsePaletteWithOnlyZeroTransparent) {
    uint8_t cells[256] = {};
    cells[0] = 64;
    cells[1] = 7;
    cells[255] = 0;
    os_set_window_icon(cells, 16, 16, system_palette);
    const uint32_t* px = os_window_icon_pixels();
    EXPECT_EQ(px[0], system_palette[0] | 0xFF000000u);
    // (7, 7) is the last pixel of cell 0's block and (8, 0) the first of cell 1's.
    EXPECT_EQ(px[7 * 128 + 7], system_palette[0] | 0xFF000000u);
    EXPECT_EQ(px[8], system_palette[7] | 0xFF000000u);
    EXPECT_EQ(px[127 * 128 + 127], 0u);
    os_apply_video_config();  // the window takes the custom icon on creation
    // Clearing the icon keeps the custom one out of later tests.
    os_set_window_icon(nullptr, 0, 0, system_palette);
}

}  // namespace

// A held frame presents nothing, until the host loses the window's picture: then the last
// frame is shown again, once.
TEST_F(Window, AHeldFrameIsShownAgainWhenTheWindowIsUncovered) {
    // video_out is a plain function pointer, so its lambda cannot capture; the frame and flag live
    // in statics, reset on each run.
    static std::vector<uint32_t> frame;
    frame = frame_of(pattern);
    static bool held;
    held = false;
    window_sources saved = window_source;
    window_source.video_out = [](int* w, int* h) -> const uint32_t* {
        *w = FRAME_WIDTH;
        *h = FRAME_HEIGHT;
        return held ? nullptr : frame.data();
    };
    os_apply_video_config();
    resize(480, 270);
    // Clears the renderer to black, so a read-back shows whether end_frame presented anything.
    auto blank = [] {
        SDL_SetRenderDrawColor(sdl_state.renderer, 0, 0, 0, 255);
        SDL_RenderClear(sdl_state.renderer);
    };
    end_frame();
    EXPECT_EQ(read_back(480, 270), frame);
    held = true;
    blank();
    end_frame();
    // Pixel 1000 (row 2, column 40) stays black: a held frame presents nothing.
    EXPECT_EQ(read_back(480, 270)[1000], 0u);
    // Both the exposed and the size-changed event each cause one re-show, followed again by
    // nothing.
    for (Uint8 event : {SDL_WINDOWEVENT_EXPOSED, SDL_WINDOWEVENT_SIZE_CHANGED}) {
        SDL_Event e = {};
        e.type = SDL_WINDOWEVENT;
        e.window.event = event;
        handle_sdl_event(&e);
        end_frame();
        EXPECT_EQ(read_back(480, 270), frame);
        blank();
        end_frame();
        EXPECT_EQ(read_back(480, 270)[1000], 0u);
    }
    // window_source is global, so the saved sources are put back for later tests.
    window_source = saved;
}
