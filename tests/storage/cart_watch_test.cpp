// Telling a host file's change from what a cartridge mount read: size, time, inode, and the
// bytes while the time cannot tell; a mount is read again only after a change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>

#include "storage/cart_watch.h"
#include "test_support.h"

namespace {

using namespace drive_test;

struct CartWatch : temp_drive {
    std::string file() const { return drive + "/c.q64"; }

    // Sets the file's time, seconds from now.
    void set_time(int64_t from_now) {
        struct timespec t[2];
        t[0].tv_sec = t[1].tv_sec = time(nullptr) + from_now;
        t[0].tv_nsec = t[1].tv_nsec = 123456789;
        ASSERT_EQ(utimensat(AT_FDCWD, file().c_str(), t, 0), 0);
    }

    // Overwrites the file in place (same inode) and gives it the time it had.
    void rewrite_keeping_time(const std::string& bytes) {
        struct stat st;
        ASSERT_EQ(stat(file().c_str(), &st), 0);
        host_put(file(), bytes);
        struct timespec t[2] = {st.st_mtim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, file().c_str(), t, 0), 0);
    }

    host_stamp stamp_of(const std::string& bytes) {
        host_stamp s = host_stamp_take(file().c_str());
        host_stamp_hash(&s, bytes.data(), int64_t(bytes.size()));
        return s;
    }
};

TEST_F(CartWatch, SizeTimeInodeAndBytesTellAChange) {
    host_put(file(), "version A");
    set_time(-3600);
    host_stamp s = stamp_of("version A");
    EXPECT_EQ(s.state, STAMP_FILE);
    EXPECT_EQ(s.racy, 0u);
    EXPECT_FALSE(host_stamp_changed(&s, file().c_str()));

    host_put(file(), "version AB");  // another size
    EXPECT_TRUE(host_stamp_changed(&s, file().c_str()));

    host_put(file(), "version A");  // the same bytes saved again: a new time, nothing new
    EXPECT_FALSE(host_stamp_changed(&s, file().c_str()));
    host_put(file(), "version B");  // the same size, a new time
    set_time(-1800);
    EXPECT_TRUE(host_stamp_changed(&s, file().c_str()));

    // Another file moved into place with the same size and time: its inode tells.
    host_put(file(), "version A");
    set_time(-3600);
    s = stamp_of("version A");
    const std::string other = drive + "/other";
    host_put(other, "version C");
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    struct timespec t[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), t, 0), 0);
    ASSERT_EQ(rename(other.c_str(), file().c_str()), 0);
    EXPECT_TRUE(host_stamp_changed(&s, file().c_str()));

    // Rewritten in place keeping its time (a write within the time's resolution): a stamp taken
    // that close to the file's time reads the bytes.
    host_put(file(), "version D");
    set_time(60);
    s = stamp_of("version D");
    EXPECT_EQ(s.racy, 1u);
    EXPECT_FALSE(host_stamp_changed(&s, file().c_str()));
    rewrite_keeping_time("version E");
    EXPECT_TRUE(host_stamp_changed(&s, file().c_str()));

    unlink(file().c_str());
    EXPECT_TRUE(host_stamp_changed(&s, file().c_str()));
    host_stamp gone = host_stamp_take(file().c_str());
    EXPECT_EQ(gone.state, STAMP_ABSENT);
    EXPECT_FALSE(host_stamp_changed(&gone, file().c_str()));
}

TEST_F(CartWatch, AMountIsReadAgainOnlyAfterAChangeAndOnceAFrame) {
    const std::string a = "orvalune cartridge // x\nversion 2\n\n:: main.lua\nversion A\n:: [eoc]\n";
    const std::string b = "orvalune cartridge // x\nversion 2\n\n:: main.lua\nversion B\n:: [eoc]\n";
    host_put(file(), a);
    set_time(-3600);
    EXPECT_EQ(get("/c.q64/main.lua"), "version A");
    const std::string origin = str(get_mount_record("/c.q64", MOUNT_RAM)->origin);
    EXPECT_EQ(get("/c.q64/main.lua"), "version A");
    EXPECT_EQ(str(get_mount_record("/c.q64", MOUNT_RAM)->origin), origin);  // nothing changed

    host_put(file(), b);
    EXPECT_EQ(get("/c.q64/main.lua"), "version A");  // looked at once this frame already
    app.frames_run++;
    EXPECT_EQ(get("/c.q64/main.lua"), "version B");
    EXPECT_NE(str(get_mount_record("/c.q64", MOUNT_RAM)->origin), origin);
    app.frames_run--;
}

}  // namespace
