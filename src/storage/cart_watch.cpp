// Cartridges edited on the host while the system runs: a cartridge mount notes what it read from
// its host file, is mounted again when the host changes the file, and never writes over a host change.
#include "storage/cart_watch.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/machine.h"
#include "base/pbuffer.h"
#include "kernel/process.h"
#include "platform/host.h"
#include "storage/anywhen.h"
#include "storage/capture.h"
#include "storage/murmur.h"

namespace {

const char* text_of(const pbuffer* b) { return b && b->data ? reinterpret_cast<const char*>(b->data) : ""; }

// The host path behind a cartridge path itself (not its mounted folder), or "" when it is no
// host file. Mounts nothing.
std::string host_file_of(const char* path) {
    uint32_t saved = automount_blocked;
    automount_blocked = 1;
    uint32_t kind = 0;
    pbuffer* origin = resolve_to_origin(path, &kind, 1);
    automount_blocked = saved;
    std::string host = origin && origin->length > 0 && kind == MOUNT_HOST ? text_of(origin) : "";
    destroy_buffer(origin);
    return host;
}

bool same_file(const host_stamp& a, const host_stamp& b) {
    return a.state == b.state && a.size == b.size && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec &&
           a.inode == b.inode && a.device == b.device;
}

bool bytes_hash_to(const char* host_path, const uint8_t hash[16]) {
    pbuffer* bytes = create_buffer_from_file(host_path);
    if (!bytes) return false;
    uint8_t h[16];
    murmurhash3_x64_128(bytes->data, size_t(bytes->length), 0, h);
    destroy_buffer(bytes);
    return memcmp(h, hash, 16) == 0;
}

// Cartridge mounts made from files inside the cartridge at mount point mp.
std::vector<std::string> cartridges_inside(const char* mp) {
    std::vector<std::string> inside;
    size_t n = strlen(mp);
    for (int32_t i = 0; i < pmounts; i++) {
        const char* other = text_of(pmount_table[i].mount_point);
        if (strncmp(other, mp, n) == 0 && other[n] == '/' && q64_path_kind(other) != 0) inside.push_back(other);
    }
    return inside;
}

// The cartridge file's name without its folder and extension, and the extension as written.
void split_cartridge_name(const std::string& path, std::string* folder, std::string* name, std::string* ext) {
    size_t slash = path.rfind('/');
    *folder = path.substr(0, slash + 1);
    std::string file = path.substr(slash + 1);
    size_t ext_length = q64_path_kind(file.c_str()) == 1 ? 4 : 8;
    *name = file.substr(0, file.size() - ext_length);
    *ext = file.substr(file.size() - ext_length);
}

}  // namespace

host_stamp host_stamp_take(const char* host_path) {
    host_stamp s = {};
    struct stat st;
    if (!host_path || stat(host_path, &st) != 0) {
        s.state = STAMP_ABSENT;
        return s;
    }
    s.state = STAMP_FILE;
    s.size = int64_t(st.st_size);
    s.mtime_sec = int64_t(st.st_mtim.tv_sec);
    s.mtime_nsec = int64_t(st.st_mtim.tv_nsec);
    s.inode = uint64_t(st.st_ino);
    s.device = uint64_t(st.st_dev);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t window = s.mtime_nsec == 0 ? STAMP_RACY_WHOLE_SECONDS_MS : STAMP_RACY_MS;
    const int64_t mtime_ms = s.mtime_sec * 1000 + s.mtime_nsec / 1000000;
    const int64_t now_ms = int64_t(now.tv_sec) * 1000 + int64_t(now.tv_nsec) / 1000000;
    s.racy = mtime_ms + window >= now_ms ? 1 : 0;
    return s;
}

void host_stamp_hash(host_stamp* stamp, const void* bytes, int64_t length) {
    if (!stamp) return;
    murmurhash3_x64_128(bytes, length > 0 && bytes ? size_t(length) : 0, 0, stamp->hash);
}

bool host_stamp_changed(host_stamp* stamp, const char* host_path) {
    if (stamp->state == STAMP_STALE) return true;
    const host_stamp now = host_stamp_take(host_path);
    if (same_file(*stamp, now)) {
        if (now.state != STAMP_FILE || !stamp->racy) return false;
        if (!bytes_hash_to(host_path, stamp->hash)) return true;
        // Past the window a later write moves the time, so the bytes need not be read again.
        if (!now.racy) stamp->racy = 0;
        return false;
    }
    // A file saved again with the same bytes (or only touched) holds nothing new.
    if (now.state != STAMP_FILE || stamp->state != STAMP_FILE || now.size != stamp->size ||
        !bytes_hash_to(host_path, stamp->hash))
        return true;
    stamp->mtime_sec = now.mtime_sec;
    stamp->mtime_nsec = now.mtime_nsec;
    stamp->inode = now.inode;
    stamp->device = now.device;
    stamp->racy = now.racy;
    return false;
}

host_stamp cartridge_stamp(const char* path) {
    std::string host = host_file_of(path);
    host_stamp s = {};
    if (!host.empty()) s = host_stamp_take(host.c_str());
    s.checked_frame = app.frames_run;
    return s;
}

void refresh_cartridge_mount(const char* path) {
    pmount* m = get_mount_record(path, MOUNT_RAM);
    if (!m || m->host.state == STAMP_NONE) return;
    if (m->host.state != STAMP_STALE && m->host.checked_frame == app.frames_run) return;
    m->host.checked_frame = app.frames_run;
    // A changed cartridge looks at the host file when it is written back.
    if (m->dirty) return;
    const std::vector<std::string> inside = cartridges_inside(path);
    for (const std::string& mp : inside) {
        const pmount* inner = get_mount_record(mp.c_str(), MOUNT_RAM);
        if (inner && inner->dirty) return;
    }
    const std::string host = host_file_of(path);
    if (host.empty() || !host_stamp_changed(&m->host, host.c_str())) return;
    for (auto it = inside.rbegin(); it != inside.rend(); ++it) delete_mount_point(it->c_str());
    const std::string mount_point = path;  // path may be the mount's own text
    delete_mount_point(mount_point.c_str());
    struct stat st;
    if (stat(host.c_str(), &st) == 0) anywhen_event(0, mount_point.c_str(), host.c_str());
}

int keep_host_change(pmount* m, const pbuffer* image) {
    if (!m || !image || m->host.state == STAMP_NONE) return 0;
    murmurhash3_x64_128(image->data, size_t(image->length), 0, m->host.image_hash);
    const std::string mount_point = text_of(m->mount_point);
    const std::string host = host_file_of(mount_point.c_str());
    if (host.empty() || !host_stamp_changed(&m->host, host.c_str())) return 0;
    // Gone from the host: written back as before, nothing of the host's is lost.
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return 0;

    // The copy goes into the cartridge's host folder; nothing is mounted meanwhile, so the
    // mount table (and m) stays as it is.
    std::string folder, name, ext;
    split_cartridge_name(mount_point, &folder, &name, &ext);
    char beside[VELT_PATH_MAX];
    uint32_t saved = automount_blocked;
    automount_blocked = 1;
    bool named = folder.size() + name.size() + ext.size() + 8 < sizeof beside &&
                 get_free_filename(folder.c_str(), name.c_str(), ext.c_str(), beside, sizeof beside);
    ram_file* f = named ? pfopen(beside, "wf") : nullptr;
    bool written = f && f->contents && bwrite(image->data, 1, image->length, f->contents) == image->length;
    if (f && !written) free_pfile(f);  // nothing half written is left behind
    else if (f && pfclose(f) != 0) written = false;
    automount_blocked = saved;
    if (!written) {
        snprintf(velt_debug_string, sizeof(velt_debug_string),
                 "** %s changed on the host; could not keep this system's version beside it\n", mount_point.c_str());
        velt_debug(velt_debug_string);
        return -1;
    }
    snprintf(velt_debug_string, sizeof(velt_debug_string),
             "%s changed on the host: kept as it is, this system's version written to %s\n", mount_point.c_str(),
             beside);
    velt_debug(velt_debug_string);
    char message[2 * VELT_PATH_MAX + 64];
    snprintf(message, sizeof message, "%s holds the version edited outside; this system's version is in %s",
             mount_point.c_str(), beside);
    notify(message);
    m->host.state = STAMP_STALE;
    return 1;
}

void note_cartridge_written(pmount* m) {
    if (!m || m->host.state == STAMP_NONE) return;
    const std::string host = host_file_of(text_of(m->mount_point));
    if (host.empty()) return;
    host_stamp s = host_stamp_take(host.c_str());
    memcpy(s.hash, m->host.image_hash, sizeof s.hash);
    s.checked_frame = app.frames_run;
    m->host = s;
}
