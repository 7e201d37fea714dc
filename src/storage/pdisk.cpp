// File table, path rules and file handles.
#include "storage/pdisk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <dirent.h>

#include "kernel/process.h"
#include "kernel/slice.h"
#include "platform/host.h"
#include "storage/anywhen.h"
#include "storage/cart_watch.h"
#include "storage/murmur.h"

// Table of entries kept in name order among its non-empty slots: pfile_insert places each new
// entry before the first larger name, free_pfile zeroes an entry in place, and sweep_empty_pfiles
// later frees and removes the empty ones.
ram_file* pfile[MAX_PFILES];
int32_t num_pfiles = 0;
// Entries freed since the last sweep (an upper bound: the sweep is skipped only when none were).
static int32_t freed_since_sweep = 0;
// Counts every call of pfopen and host_origin_of, whether or not it succeeds.
uint64_t total_pdisk_calls = 0;
// Nonzero while automount_prefixes runs, and while trace_pfopen runs. automount_prefixes calls
// pfopen, which resolves the path and would call automount_prefixes again; the flag turns that
// nested call into a no-op.
uint32_t automount_blocked = 0;
// Cap on ram_file_bytes, which is the sum of the counted sizes of all ram entries.
// ram_file_refusals counts the writes, copies and room checks refused because of this cap.
int64_t ram_file_limit = RAM_FILE_LIMIT_DEFAULT;
int64_t ram_file_bytes = 0;
uint64_t ram_file_refusals = 0;

// A written host file goes to a fresh file beside it and replaces it only once every
// byte is known to be on disk.
struct host_stream {
    FILE* file;         // the temporary file
    // Both paths are strdup copies owned by the stream and freed by release_host_stream.
    char* temp_path;
    char* target_path;  // the file it replaces
    int append;         // the target's current bytes go first
};

namespace {

// Gives "" for a null buffer or null data, so callers can pass the result to strcmp or printf
// without checking.
const char* text_of(const pbuffer* b) { return b && b->data ? reinterpret_cast<const char*>(b->data) : ""; }

pbuffer* text_buffer(const char* s, size_t n) {
    // n is capped at PBUFFER_MAX_LENGTH-2 so that n plus the terminator still fits. For example,
    // "abc" gets a buffer of capacity 4.
    if (n > size_t(PBUFFER_MAX_LENGTH - 2)) return nullptr;
    pbuffer* b = create_buffer_2(int64_t(n) + 1, BUFFER_TAG_PATH);
    if (!b) return nullptr;
    if (n) bwrite(s, 1, int64_t(n), b);
    to_cstr(b);
    return b;
}

pbuffer* empty_text() { return text_buffer("", 0); }

// The same set is used to check virtual paths and to replace characters in dropped file names.
bool is_path_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_';
}

// Every character before the first '#' is allowed.
bool path_chars_allowed(const char* p) {
    // Checking stops at '#', so "/x/a#b c" passes even though the space comes after it.
    for (; *p && *p != '#'; p++) {
        if (!is_path_char(*p)) return false;
    }
    return true;
}

// Splits on '/' and tests each segment as a whole: "a/../b" is true, "a/..b" and "a/b.." are
// false.
bool is_dotdot_segment_in(const char* p) {
    while (*p) {
        while (*p == '/') p++;
        const char* e = p;
        while (*e && *e != '/') e++;
        if (e - p == 2 && p[0] == '.' && p[1] == '.') return true;
        p = e;
    }
    return false;
}

// Copies the path up to its first NUL within length and folds it segment by segment. "." is
// dropped, ".." removes the last kept segment, and any segment longer than PATH_SEGMENT_MAX
// rejects the whole path. For example, "/a/./b/../c" writes "/a", then "/a/b", rewinds to "/a",
// and ends as "/a/c".
pbuffer* collapse_ex(const char* path, int64_t length, int debug, bool allow_protocol) {
    if (!path || length < 0) return nullptr;
    size_t n = strnlen(path, size_t(length));
    pbuffer* out = create_buffer_2(int64_t(n) + 2, BUFFER_TAG_PATH);
    if (!out) return nullptr;
    size_t prefix = 0;
    if (allow_protocol) {
        for (size_t i = 0; i < 15 && i + 2 < n; i++) {
            if (path[i] == ':' && path[i + 1] == '/' && path[i + 2] == '/') {
                prefix = i + 3;
                break;
            }
        }
    }
    if (prefix) bwrite(path, 1, int64_t(prefix), out);
    // A relative path keeps no leading '/': "a/../b" becomes "b".
    bool relative = prefix == 0 && (n == 0 || path[0] != '/');
    std::vector<int32_t> starts;  // where each written segment (with its '/') begins
    size_t i = prefix;
    while (i < n) {
        while (i < n && path[i] == '/') i++;
        if (i >= n) break;
        size_t j = i;
        while (j < n && path[j] != '/') j++;
        size_t len = j - i;
        if (len == 1 && path[i] == '.') {
            if (debug) printf("collapse_path: drop \".\"\n");
        } else if (len == 2 && path[i] == '.' && path[i + 1] == '.') {
            if (!starts.empty()) {
                // Rewinding both length and cursor to the segment's start discards it together
                // with its '/'. A ".." with nothing kept is ignored, so "/../x" gives "/x" and the
                // prefix is never cut.
                out->length = out->cursor = starts.back();
                starts.pop_back();
            }
            if (debug) printf("collapse_path: \"..\" -> %.*s\n", int(out->length), text_of(out));
        } else {
            if (len > size_t(PATH_SEGMENT_MAX)) {
                if (debug) printf("collapse_path: segment of %zu characters refused\n", len);
                destroy_buffer(out);
                return nullptr;
            }
            starts.push_back(out->length);
            // The first segment after a scheme prefix, or of a relative path, is written without a
            // '/'.
            bool first = size_t(out->length) == prefix;
            if (!(first && (prefix > 0 || relative))) bwrite("/", 1, 1, out);
            bwrite(path + i, 1, int64_t(len), out);
            if (debug) printf("collapse_path: \"%.*s\" -> %.*s\n", int(len), path + i, int(out->length), text_of(out));
        }
        i = j;
    }
    // A path that folds to nothing, such as "", "/", "/.." or "a/..", becomes "/".
    if (out->length == 0) bwrite("/", 1, 1, out);
    to_cstr(out);
    if (debug) printf("collapse_path: result %s\n", text_of(out));
    return out;
}

// Window of the table that holds every entry named name: [lo, hi). lo is the last probe
// whose first non-empty entry is below name, hi the first probe whose first non-empty
// entry is above it.
struct table_window {
    int32_t lo;
    int32_t hi;
};

// Looks only at the first non-empty entry of each block of PFILE_PROBE_STEP entries and skips
// blocks that are all empty. With a step of 4 and block heads "b", "d", "f" at 0, 4 and 8, the
// name "d" gives lo 0, because entries named "d" may end block 0, and hi 8. This relies on the
// non-empty entries being in name order.
table_window find_window(const char* name) {
    table_window w{0, num_pfiles};
    for (int32_t p = 0; p < num_pfiles; p += PFILE_PROBE_STEP) {
        int32_t end = p + PFILE_PROBE_STEP < num_pfiles ? p + PFILE_PROBE_STEP : num_pfiles;
        int32_t e = p;
        while (e < end && pfile[e]->kind == PFILE_EMPTY) e++;
        if (e == end) continue;
        int c = strcmp(text_of(pfile[e]->name), name);
        if (c < 0) {
            w.lo = p;
        } else if (c > 0) {
            w.hi = p;
            break;
        }
    }
    return w;
}

// A null stream is a no-op. After a successful rename the temporary file no longer exists, so
// commit_host_write asks for its removal only on error.
void release_host_stream(host_stream* hs, bool remove_temp) {
    if (!hs) return;
    if (hs->file) fclose(hs->file);
    if (remove_temp && hs->temp_path) unlink(hs->temp_path);
    free(hs->temp_path);
    free(hs->target_path);
    free(hs);
}

// Opens a host file for reading without blocking on special files; -1 for anything
// that is not a regular file.
int open_regular_for_reading(const char* host_path, struct stat* st) {
    int fd = open(host_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return -1;
    }
    // O_NONBLOCK only guarded the open. Once the file is known to be regular it is cleared, so
    // later reads block normally.
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Reads fd to its end in chunks, handing each to take(chunk, bytes), which answers 1 to go on,
// 0 to stop early, -1 to fail. False when a read or take fails.
template <typename Take>
bool read_chunks(int fd, Take take) {
    // One static buffer serves every call, and each read overwrites it, so take must use the bytes
    // before it returns.
    static uint8_t chunk[HOST_READ_CHUNK];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        int r = take(chunk, got);
        // A take of 0 ends the read as a success and -1 as a failure.
        if (r <= 0) return r == 0;
    }
}

// Reads a host file into f->contents: whole, or with modifier 'm' up to the chunk that
// reaches HOST_READ_LIMIT_M. False when the file is not a readable regular file below
// 2 GiB or a read fails.
bool read_host_file(ram_file* f, const char* host_path, char modifier) {
    struct stat st;
    int fd = open_regular_for_reading(host_path, &st);
    if (fd < 0) return false;
    // The size is checked from fstat before any byte is read.
    if (st.st_size > PBUFFER_MAX_LENGTH) {
        close(fd);
        return false;
    }
    // Modifier 'e' only checks that a suitable file is there: nothing is read and contents stay
    // empty.
    if (modifier == 'e') {
        close(fd);
        return true;
    }
    bool ok = read_chunks(fd, [&](const uint8_t* chunk, ssize_t got) {
        if (bwrite(chunk, 1, got, f->contents) != got) return -1;  // grew past what a buffer can hold
        // The limit is checked after each chunk, so contents may pass HOST_READ_LIMIT_M by less
        // than one chunk.
        return modifier == 'm' && f->contents->length >= HOST_READ_LIMIT_M ? 0 : 1;
    });
    close(fd);
    return ok;
}

// Why the last refused write failed (an errno value; 0 when nothing was noted).
int write_error = 0;

// Keeps the trailing '/' so that folder plus name forms a path: "/h/a/b.txt" gives "/h/a/". A bare
// name gives "", which places the temporary file in the current directory.
std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return path.substr(0, slash + 1);
}

// Prepares a pending write of a host file: refuses folders and other non-regular files,
// files the host would not let us write, and folders that cannot take a new file.
host_stream* begin_host_write(const char* host_path, char mode) {
    write_error = 0;
    std::string target = host_path;
    struct stat st;
    // A symbolic link is replaced by its resolved path, so the later rename replaces the file it
    // points to rather than the link. If realpath fails, the link path is used as it stands.
    if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = realpath(target.c_str(), nullptr);
        if (real) {
            target = real;
            free(real);
        }
    }
    // An existing target must be a regular, writable file. A missing target (ENOENT) is accepted
    // as a new file, and any other stat failure refuses the write.
    if (stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            note_write_failure(target.c_str(), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
            return nullptr;
        }
        if (access(target.c_str(), W_OK) != 0) {
            note_write_failure(target.c_str(), errno);
            return nullptr;
        }
    } else if (errno != ENOENT) {
        note_write_failure(target.c_str(), errno);
        return nullptr;
    }
    // The pid and a counter shared by every call name the temporary file. O_EXCL makes a taken
    // name fail with EEXIST, and the next name is tried, up to 64 names before giving up with
    // EEXIST.
    static uint32_t counter = 0;
    std::string dir = folder_of(target);
    for (int attempt = 0; attempt < 64; attempt++) {
        char name[96];
        snprintf(name, sizeof name, ".orvalune_wb_%ld_%u", long(getpid()), counter++);
        std::string temp = dir + name;
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            note_write_failure(target.c_str(), errno);
            return nullptr;
        }
        FILE* fp = fdopen(fd, "wb");
        if (!fp) {
            note_write_failure(target.c_str(), errno);
            close(fd);
            unlink(temp.c_str());
            return nullptr;
        }
        // The three allocations are checked together. On any failure the stream is closed and the
        // temporary file removed before ENOMEM is noted.
        host_stream* hs = static_cast<host_stream*>(calloc(1, sizeof(host_stream)));
        char* tp = strdup(temp.c_str());
        char* tg = strdup(target.c_str());
        if (!hs || !tp || !tg) {
            fclose(fp);
            unlink(temp.c_str());
            free(hs);
            free(tp);
            free(tg);
            note_write_failure(target.c_str(), ENOMEM);
            return nullptr;
        }
        hs->file = fp;
        hs->temp_path = tp;
        hs->target_path = tg;
        // Only the flag is set here; the target's bytes are copied at commit time.
        hs->append = mode == 'a';
        return hs;
    }
    note_write_failure(target.c_str(), EEXIST);
    return nullptr;
}

// Copies the target's current bytes into the temporary file (for appending); a
// missing target counts as empty.
bool copy_existing_target(host_stream* hs) {
    struct stat st;
    int fd = open_regular_for_reading(hs->target_path, &st);
    // open_regular_for_reading gives -1 for a missing target as well, so ENOENT is treated as an
    // empty target and any other failure as an error.
    if (fd < 0) return errno == ENOENT;
    bool ok = read_chunks(fd, [&](const uint8_t* chunk, ssize_t got) {
        return fwrite(chunk, 1, size_t(got), hs->file) == size_t(got) ? 1 : -1;
    });
    close(fd);
    return ok;
}

// Writes the contents to the temporary file and moves it over the target: 0, or the error of
// the first step that failed. On any failure the target is left as it was and the temporary
// file removed.
int commit_host_write(host_stream* hs, const pbuffer* contents) {
    // step keeps only the first failure. errno is cleared first so that a step failing without
    // setting errno reports EIO.
    int error = 0;
    auto step = [&](bool ok) {
        if (!ok && !error) error = errno ? errno : EIO;
    };
    errno = 0;
    if (hs->append) step(copy_existing_target(hs));
    // Null contents count as zero bytes; host_write_finish commits this way after writing its
    // pieces itself.
    int32_t len = contents ? contents->length : 0;
    if (!error && len > 0 && contents->data) step(fwrite(contents->data, 1, size_t(len), hs->file) == size_t(len));
    struct stat st;
    // The temporary file takes the permission bits of the existing target, so the replacement
    // keeps its mode.
    if (!error && stat(hs->target_path, &st) == 0 && S_ISREG(st.st_mode)) fchmod(fileno(hs->file), st.st_mode & 07777);
    step(fflush(hs->file) == 0 && !ferror(hs->file));
    // The stream is closed even after an earlier error, and the rename happens only when every
    // step succeeded. Because the temporary file sits in the target's own folder, POSIX rename
    // swaps it in as one step.
    step(fclose(hs->file) == 0);
    hs->file = nullptr;
    if (!error) step(rename(hs->temp_path, hs->target_path) == 0);
    release_host_stream(hs, error != 0);
    return error;
}

// New contents start with a capacity of 1024 bytes.
pbuffer* new_contents() { return create_buffer_2(1024, BUFFER_TAG_FILE); }

// Brings the budget up to date with a ram entry's present size.
void count_ram_entry(ram_file* f) {
    // counted holds the size last added to ram_file_bytes, so adding the difference keeps the
    // total equal to the sum. Going from 100 counted to 250 adds 150 and sets counted to 250.
    // Entries that are not ram entries are ignored.
    if (f->kind != PFILE_RAM) return;
    int64_t size = f->contents ? f->contents->length : 0;
    ram_file_bytes += size - f->counted;
    f->counted = size;
}

// True when ram entry f may grow to size bytes.
bool ram_entry_fits(const ram_file* f, int64_t size) {
    // Staying the same size or shrinking always fits. Otherwise the entry's old count is swapped
    // for the new size: with a limit of 1000, a total of 900 and counted 100, growing to 250 gives
    // 1050 and is refused.
    if (f->kind != PFILE_RAM || size <= f->counted) return true;
    return ram_file_bytes - f->counted + size <= ram_file_limit;
}

void too_many_files() {
    // The message goes to stdout and to the debug log.
    printf("** too many files **\n");
    velt_debug("** too many files **\n");
}

// True when origin is the origin of a ram mount (a ram folder root).
bool is_ram_mount_origin(const char* origin) {
    for (int32_t i = 0; i < pmounts; i++) {
        const pmount& m = pmount_table[i];
        if (m.kind == MOUNT_RAM && strcmp(text_of(m.origin), origin) == 0) return true;
    }
    return false;
}

// True when a mount point lies inside path (below it, not at it).
bool mount_point_inside(const char* path) {
    // The mount point must continue with '/' right after path. For path "/a", "/a/b" counts, while
    // "/a" itself and "/ab" do not.
    size_t n = strlen(path);
    for (int32_t i = 0; i < pmounts; i++) {
        const char* mp = text_of(pmount_table[i].mount_point);
        if (strncmp(mp, path, n) == 0 && mp[n] == '/') return true;
    }
    return false;
}

// The deepest matching mount point wins, and on equal depth the earlier one is kept. "/" matches
// any path at depth 0. With skip_exact, a mount whose point equals the path is passed over, so the
// path resolves through the mount above it.
int find_mount_for(const char* norm, int skip_exact) {
    int best = -1;
    int best_depth = -1;
    for (int32_t i = 0; i < pmounts; i++) {
        const char* mp = text_of(pmount_table[i].mount_point);
        if (skip_exact && strcmp(mp, norm) == 0) continue;
        int d = get_path_parent_match_depth(mp, norm);
        if (d > best_depth) {
            best = i;
            best_depth = d;
        }
    }
    return best;
}

// Resolution of a normalised path; null when no mount covers it.
pbuffer* resolve_normalised(const char* norm, uint32_t* kind, int skip_exact) {
    // Past a mount at the path itself the cartridge file is wanted, not its contents.
    automount_prefixes(norm, !skip_exact);
    // The path after the mount point is appended to the origin. With mount point "/h" and origin
    // "/home/u", "/h/a.txt" leaves "/a.txt" and gives "/home/u/a.txt".
    int i = find_mount_for(norm, skip_exact);
    if (i < 0) return nullptr;
    const pmount& m = pmount_table[i];
    const char* rest = norm + m.mount_point->length;
    // A host origin never leaves its mount's folder.
    if (m.kind == MOUNT_HOST && is_dotdot_segment_in(rest)) return nullptr;
    std::string origin = std::string(text_of(m.origin)) + rest;
    // A host mount reached at its own point with an empty origin resolves to the host root.
    if (origin.empty() && m.kind == MOUNT_HOST) origin = "/";
    // Ram paths are table keys, which never end in '/' (the root mount leaves one).
    if (m.kind == MOUNT_RAM && origin.size() > 1 && origin.back() == '/') origin.pop_back();
    // Null is returned also when the buffer cannot be made; *kind is set only on success.
    pbuffer* b = text_buffer(origin.data(), origin.size());
    if (b && kind) *kind = m.kind;
    return b;
}

// Installed by pfile_init as velt_resolve_to_origin; it always resolves without skip_exact.
pbuffer* resolve_hook(const char* path, uint32_t* kind) { return resolve_to_origin(path, kind, 0); }

// Each entry's buffers and its struct are freed, and the budget and sweep counters restart at
// zero.
void free_all_entries() {
    for (int32_t i = 0; i < num_pfiles; i++) {
        free_pfile(pfile[i]);
        free(pfile[i]);
        pfile[i] = nullptr;
    }
    num_pfiles = 0;
    freed_since_sweep = 0;
    ram_file_bytes = 0;
}

// Both buffers of every mount are destroyed and each slot zeroed.
void free_all_mounts() {
    for (int32_t i = 0; i < pmounts; i++) {
        destroy_buffer(pmount_table[i].mount_point);
        destroy_buffer(pmount_table[i].origin);
        memset(&pmount_table[i], 0, sizeof(pmount));
    }
    pmounts = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

pbuffer* collapse_path(const char* path, int64_t length, int debug) { return collapse_ex(path, length, debug, true); }

// Refuses null and empty paths, paths starting with '#' or '-', and paths with disallowed
// characters. A relative path is joined to the current process's pwd, or to "/" when there is
// none; the joined path is checked again, its trailing '/' dropped and then folded. With pwd
// "/home", "a/../b.txt" gives "/home/b.txt".
pbuffer* normalise_orvalune_path(const char* path) {
    if (!path || !path[0] || path[0] == '#' || path[0] == '-') return nullptr;
    if (!path_chars_allowed(path)) return nullptr;
    std::string joined;
    if (path[0] == '/') {
        joined = path;
    } else {
        std::string pwd = "/";
        if (cproc) {
            // strnlen is bounded by the array, since pwd is read without assuming a terminator.
            size_t n = strnlen(cproc->pwd, sizeof(cproc->pwd));
            if (n) pwd.assign(cproc->pwd, n);
        }
        // A working directory stored unchecked is made absolute too.
        if (pwd[0] != '/') pwd.insert(0, "/");
        joined = pwd;
        if (joined.back() != '/') joined += '/';
        joined += path;
        if (!path_chars_allowed(joined.c_str())) return nullptr;
    }
    if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    if (joined == "/") return text_buffer("/", 1);
    // Virtual paths never carry a scheme prefix: every ".." is folded.
    return collapse_ex(joined.c_str(), int64_t(joined.size()), 0, false);
}

// Gives -1 when the mount point is not the path or a parent folder of it, 0 for "/", and otherwise
// the number of segments in the mount point. "/a/b" against "/a/b/c" gives 2, and against "/a/bc"
// gives -1 because 'c' follows the prefix.
int get_path_parent_match_depth(const char* mount_point, const char* path) {
    if (!mount_point || !path) return -1;
    if (strcmp(mount_point, "/") == 0) return 0;
    size_t lm = strlen(mount_point);
    if (strncmp(mount_point, path, lm) != 0) return -1;  // also covers a longer mount point
    if (path[lm] != '/' && path[lm] != 0) return -1;
    int depth = 0;
    for (const char* p = mount_point; *p;) {
        while (*p == '/') p++;
        if (!*p) break;
        depth++;
        while (*p && *p != '/') p++;
    }
    return depth;
}

// An empty buffer stands for "cannot resolve", so callers test its length; the caller destroys the
// result.
pbuffer* resolve_to_origin(const char* path, uint32_t* kind, int skip_exact) {
    pbuffer* norm = normalise_orvalune_path(path);
    if (!norm) return empty_text();
    pbuffer* origin = resolve_normalised(text_of(norm), kind, skip_exact);
    destroy_buffer(norm);
    return origin ? origin : empty_text();
}

// whole includes the last name of the path, while automount_parents stops before it.
void automount_p_path(const char* path) { automount_prefixes(path, true); }

void automount_parents(const char* path) { automount_prefixes(path, false); }

// Walks the path at each '/' (and at its end when whole is set) and looks at the last name of each
// prefix. A prefix with a cartridge extension is refreshed, and when it is not already a folder it
// is opened as a file and mounted if it exists. For "/c/game.q64/data.txt" without whole,
// "/c/game.q64" is tried and the loop ends before "data.txt".
void automount_prefixes(const char* path, bool whole) {
    if (automount_blocked || !path || strlen(path) < 2) return;
    automount_blocked = 1;
    std::string prefix;
    size_t name_start = 0;  // the last name of the prefix, where its extension lies
    for (size_t i = 1;; i++) {
        if (path[i] == 0 && !whole) break;
        if (path[i] == '/' || path[i] == 0) {
            // Only a prefix named like a cartridge is copied, so a long path costs its length.
            bool cartridge = q64_path_kind(std::string(path + name_start, i - name_start).c_str()) != 0;
            name_start = i + 1;
            // No host or cartridge path is this long: nothing further can be a cartridge file.
            if (cartridge && i > size_t(AUTOMOUNT_PATH_MAX)) break;
            if (cartridge) prefix.assign(path, i);
            // A cartridge changed on the host is read again.
            if (cartridge) refresh_cartridge_mount(prefix.c_str());
            if (cartridge && !pdisk_directory_exists(prefix.c_str(), 1)) {
                ram_file* f = pfopen(prefix.c_str(), "r");
                if (f) {
                    pfclose(f);
                    mount_q64_path(prefix.c_str());
                } else if (!mount_point_inside(prefix.c_str())) {
                    // Stopping here is skipped when a mount lies below the missing prefix, since
                    // that mount can still hold later names.
                    break;  // nothing is there, so nothing further down the path is either
                }
            }
        }
        if (path[i] == 0) break;
    }
    automount_blocked = 0;
}

// Returns a lowercased extension that begins after the second-last dot of the final name:
// "a.Q64.PNG" gives "q64.png" and "a.b.c.d" gives "c.d". It gives "" when the final name has no
// dot or the extension is longer than EXT_MAX. The static buffer is overwritten by each call.
const char* get_ext(const char* path) {
    static char ext[EXT_MAX + 1];
    ext[0] = 0;
    if (!path) return ext;
    int64_t n = int64_t(strlen(path));
    int64_t i = n - 1;
    while (i >= 0 && path[i] != '.') {
        if (path[i] == '/') return ext;
        i--;
    }
    if (i < 0) return ext;
    int64_t start = i + 1;
    for (int64_t j = i - 1; j >= 0 && path[j] != '/'; j--) {
        if (path[j] == '.') {
            start = j + 1;
            break;
        }
    }
    int64_t len = n - start;
    if (len > EXT_MAX) return ext;
    for (int64_t k = 0; k < len; k++) {
        char c = path[start + k];
        ext[k] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    ext[len] = 0;
    return ext;
}

// Because get_ext lowercases, "GAME.Q64" also gives 1.
int q64_path_kind(const char* path) {
    const char* ext = get_ext(path);
    if (strcmp(ext, "q64") == 0) return 1;
    if (strcmp(ext, "q64.rom") == 0) return 2;
    if (strcmp(ext, "q64.png") == 0) return 3;
    return 0;
}

// Mode "re" opens a host file without reading it, and a host folder reports 0. A ram entry is
// found through pfopen and pfclose, which leave its cursor and its mode at 0.
int pdisk_file_exists(const char* path) {
    ram_file* f = pfopen(path, "re");
    if (!f) return 0;
    pfclose(f);
    return 1;
}

int host_directory_exists(const char* host_path) {
    if (!host_path) return 0;
    DIR* d = opendir(host_path);
    if (!d) return 0;
    closedir(d);
    return 1;
}

// A host origin is measured by stat and a ram origin by its contents' length. An unresolvable or
// missing path gives 0.
int64_t pfile_size(const char* path, int skip_exact) {
    uint32_t kind = 0;
    pbuffer* origin = resolve_to_origin(path, &kind, skip_exact);
    int64_t size = 0;
    if (origin->length > 0) {
        if (kind == MOUNT_HOST) {
            struct stat st;
            if (stat(text_of(origin), &st) == 0) size = int64_t(st.st_size);
        } else {
            ram_file* f = find_ram_file(text_of(origin));
            if (f && f->contents) size = f->contents->length;
        }
    }
    destroy_buffer(origin);
    return size;
}

// ---------------------------------------------------------------------------
// File table

void pfile_init() {
    // Only init installs the resolve hook; pfile_reset clears the same state without installing
    // it.
    free_all_entries();
    free_all_mounts();
    velt_resolve_to_origin = resolve_hook;
}

void pfile_reset() {
    free_all_entries();
    free_all_mounts();
}

// A ram entry, or an entry whose origin equals its name, shares one buffer for name and origin;
// free_pfile checks this so the buffer is destroyed once. A name already present is not refused.
ram_file* pfile_insert(const char* name, uint32_t kind, const char* origin) {
    if (!name || num_pfiles >= MAX_PFILES) return nullptr;
    ram_file* f = static_cast<ram_file*>(calloc(1, sizeof(ram_file)));
    if (!f) return nullptr;
    size_t n = strlen(name);
    f->name = text_buffer(name, n);
    if (!f->name) {
        free(f);
        return nullptr;
    }
    f->name_hash = murmurhash3_x86_32(name, n, 0);
    f->kind = kind;
    if (kind == PFILE_RAM || !origin || strcmp(origin, name) == 0) {
        f->origin = f->name;
    } else {
        f->origin = text_buffer(origin, strlen(origin));
        if (!f->origin) {
            destroy_buffer(f->name);
            free(f);
            return nullptr;
        }
    }
    table_window w = find_window(name);
    // The new entry goes before the first larger non-empty name in the window, or at hi when none
    // is larger, so it lands after entries of equal name. The room for memmove is guaranteed by
    // the MAX_PFILES check.
    int32_t pos = w.hi;
    for (int32_t i = w.lo; i < w.hi; i++) {
        if (pfile[i]->kind != PFILE_EMPTY && strcmp(text_of(pfile[i]->name), name) > 0) {
            pos = i;
            break;
        }
    }
    memmove(&pfile[pos + 1], &pfile[pos], sizeof(ram_file*) * size_t(num_pfiles - pos));
    pfile[pos] = f;
    num_pfiles++;
    return f;
}

int32_t get_index_by_name(const char* name) {
    if (!name) return -1;
    // The hash filters candidates cheaply before strcmp. Any non-empty kind matches here, while
    // find_ram_file accepts only ram entries.
    uint32_t h = murmurhash3_x86_32(name, strlen(name), 0);
    table_window w = find_window(name);
    for (int32_t i = w.lo; i < w.hi; i++) {
        const ram_file* f = pfile[i];
        if (f->kind != PFILE_EMPTY && f->name_hash == h && strcmp(text_of(f->name), name) == 0) return i;
    }
    return -1;
}

ram_file* find_ram_file(const char* name) {
    if (!name) return nullptr;
    uint32_t h = murmurhash3_x86_32(name, strlen(name), 0);
    table_window w = find_window(name);
    for (int32_t i = w.lo; i < w.hi; i++) {
        ram_file* f = pfile[i];
        if (f->kind == PFILE_RAM && f->name_hash == h && strcmp(text_of(f->name), name) == 0) return f;
    }
    return nullptr;
}

// Gives an index at or before the first entry named name, from which a caller can scan forward; a
// null name gives 0.
int32_t pfile_range_start(const char* name) { return name ? find_window(name).lo : 0; }

// The entry stays in the table, zeroed, until sweep_empty_pfiles frees it. Its budget share is
// given back, and a pending host write is dropped along with its temporary file.
void free_pfile(ram_file* f) {
    if (!f) return;
    freed_since_sweep++;
    if (f->kind == PFILE_RAM) ram_file_bytes -= f->counted;
    release_host_stream(f->host_file, true);
    if (f->origin && f->origin != f->name) destroy_buffer(f->origin);
    destroy_buffer(f->name);
    destroy_buffer(f->contents);
    memset(f, 0, sizeof(ram_file));
}

void sweep_empty_pfiles() {
    // Once a frame: nothing freed, nothing to sweep.
    if (freed_since_sweep == 0) return;
    // Compacting keeps the order of the remaining entries. An entry freed by free_pfile stays
    // valid memory only until this runs.
    freed_since_sweep = 0;
    int32_t kept = 0;
    for (int32_t i = 0; i < num_pfiles; i++) {
        if (pfile[i]->kind == PFILE_EMPTY) {
            free(pfile[i]);
        } else {
            pfile[kept++] = pfile[i];
        }
    }
    for (int32_t i = kept; i < num_pfiles; i++) pfile[i] = nullptr;
    num_pfiles = kept;
}

int32_t pdisk_num_pfiles() { return num_pfiles; }

ram_file* pfile_by_index(int32_t i) { return i >= 0 && i < num_pfiles ? pfile[i] : nullptr; }

ram_file* pfile_by_name(const char* name) { return find_ram_file(name); }

int32_t pfile_count_of_kind(uint32_t kind) {
    int32_t n = 0;
    for (int32_t i = 0; i < num_pfiles; i++) n += pfile[i]->kind == kind;
    return n;
}

// After the sweep the copy holds only non-empty entries; it shares their pointers. The extra slot
// keeps the allocation nonzero for an empty table, and the caller frees the array.
ram_file** pfile_snapshot(int32_t* count) {
    sweep_empty_pfiles();
    if (count) *count = num_pfiles;
    ram_file** copy = static_cast<ram_file**>(malloc(sizeof(ram_file*) * size_t(num_pfiles + 1)));
    if (copy && num_pfiles) memcpy(copy, pfile, sizeof(ram_file*) * size_t(num_pfiles));
    if (!copy && count) *count = 0;
    return copy;
}

// Only ram entries are found; the mode is left as it was.
ram_file* pfile_reopen(const char* name) {
    ram_file* f = find_ram_file(name);
    if (!f) return nullptr;
    if (f->contents) f->contents->cursor = 0;
    f->last_open_time = os_get_time();
    return f;
}

// The source is read through pfopen, from a host or ram mount, and its bytes are stored as a ram
// entry named by the normalised virtual path. When that ram entry is the source itself nothing is
// copied. A copy over the budget is counted as a refusal and gives null.
ram_file* pfile_copy_to_ram(const char* path) {
    pbuffer* norm = normalise_orvalune_path(path);
    if (!norm) return nullptr;
    ram_file* src = pfopen(text_of(norm), "r");
    ram_file* dst = nullptr;
    if (src) {
        pbuffer* copy = create_buffer_from_buffer_2(src->contents, BUFFER_TAG_FILE);
        if (copy) {
            dst = find_ram_file(text_of(norm));
            if (dst == src) {
                destroy_buffer(copy);  // already a ram entry of that name
            } else {
                if (!dst) dst = pfile_insert(text_of(norm), PFILE_RAM, text_of(norm));
                if (dst && !ram_entry_fits(dst, copy->length)) {
                    ram_file_refusals++;
                    destroy_buffer(copy);
                    dst = nullptr;
                } else if (dst) {
                    destroy_buffer(dst->contents);
                    dst->contents = copy;
                    count_ram_entry(dst);
                } else {
                    destroy_buffer(copy);
                }
            }
        }
        pfclose(src);
    }
    destroy_buffer(norm);
    return dst;
}

// Prints each resolution step. Automounting is blocked so that tracing mounts nothing, and the
// earlier flag is restored at the end.
void trace_pfopen(const char* path) {
    printf("trace_pfopen: %s\n", path ? path : "(null)");
    pbuffer* norm = normalise_orvalune_path(path);
    if (!norm) {
        printf("  does not normalise\n");
        return;
    }
    printf("  normalised: %s\n", text_of(norm));
    uint32_t saved = automount_blocked;
    automount_blocked = 1;
    int i = find_mount_for(text_of(norm), 0);
    if (i < 0) {
        printf("  no mount covers it\n");
    } else {
        const pmount& m = pmount_table[i];
        printf("  mount %d kind: %u mount_point: %s origin: %s\n", i, m.kind, text_of(m.mount_point),
               text_of(m.origin));
        uint32_t kind = 0;
        pbuffer* origin = resolve_normalised(text_of(norm), &kind, 0);
        printf("  origin: %s (kind %u)\n", origin ? text_of(origin) : "(refused)", kind);
        if (origin && kind == MOUNT_RAM) {
            ram_file* f = find_ram_file(text_of(origin));
            if (!f) printf("  no ram entry\n");
            else printf("  ram entry: %s, %d bytes\n", (f->flags & PFILE_FLAG_FOLDER) ? "folder" : "file",
                        f->contents ? f->contents->length : 0);
        } else if (origin && kind == MOUNT_HOST) {
            struct stat st;
            if (stat(text_of(origin), &st) != 0) printf("  host file missing\n");
            else printf("  host %s, %lld bytes\n", S_ISDIR(st.st_mode) ? "folder" : "file", (long long)st.st_size);
        }
        destroy_buffer(origin);
    }
    automount_blocked = saved;
    destroy_buffer(norm);
}

// ---------------------------------------------------------------------------
// Handles

ram_file* pfopen(const char* path, const char* mode) {
    total_pdisk_calls++;
    if (!mode || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return nullptr;
    char m = mode[0];
    // The modifier is the second character: 'f' skips a mount at the exact path, and with 'r' also
    // flushes dirty mounts; 'e' and 'm' shape host reads.
    char modifier = mode[1];
    if (m != 'r') write_error = 0;
    pbuffer* norm = normalise_orvalune_path(path);
    if (!norm) return nullptr;
    uint32_t kind = 0;
    pbuffer* origin = resolve_normalised(text_of(norm), &kind, modifier == 'f');
    // The flush comes after resolving and before any byte is read.
    if (m == 'r' && modifier == 'f') flush_dirty_mounts_immediately();
    if (!origin) {
        destroy_buffer(norm);
        return nullptr;
    }
    ram_file* f = nullptr;
    // Ram entries persist across opens. A missing entry fails for reading, a write to a ram
    // mount's own root is refused as a folder, and any other write creates the entry.
    if (kind == MOUNT_RAM) {
        f = find_ram_file(text_of(origin));
        if (f) {
            if (f->flags & PFILE_FLAG_FOLDER) {
                if (m != 'r') note_write_failure(text_of(norm), EISDIR);
                f = nullptr;
            } else {
                if (!f->contents) f->contents = new_contents();
                // Truncation reaches the budget only at the next pfwrite or at pfclose, through
                // count_ram_entry.
                if (m == 'w') f->contents->length = 0;
                // Appending continues at the end; other modes start at the beginning.
                f->contents->cursor = m == 'a' ? f->contents->length : 0;
                f->mode = m;
                f->mode_modifier = modifier;
            }
        } else if (m != 'r' && is_ram_mount_origin(text_of(origin))) {
            note_write_failure(text_of(norm), EISDIR);
        } else if (m != 'r') {
            f = pfile_insert(text_of(origin), PFILE_RAM, text_of(origin));
            if (!f) {
                too_many_files();
                write_error = ENFILE;
            } else {
                f->contents = new_contents();
                f->mode = m;
                f->mode_modifier = modifier;
            }
        }
    } else {
        // Each host open inserts a fresh entry under the virtual path, whose bytes live in memory
        // until pfclose.
        f = pfile_insert(text_of(norm), PFILE_HOST, text_of(origin));
        if (!f) {
            too_many_files();
            write_error = ENFILE;
        } else {
            f->contents = new_contents();
            bool ok = f->contents != nullptr;
            if (ok && m == 'r') {
                ok = read_host_file(f, text_of(origin), modifier);
                // The CPU charge is 16 for an existence check, otherwise a length of 80000 bytes
                // costs 10000.
                if (ok && modifier == 'e') spend_cpu(16);
                else if (ok) spend_cpu(f->contents->length / 8);
            } else if (ok) {
                f->host_file = begin_host_write(text_of(origin), m);
                ok = f->host_file != nullptr;
            }
            if (!ok) {
                free_pfile(f);
                f = nullptr;
            } else {
                // For a host append contents are still empty, so the cursor is 0; the target's
                // bytes are joined at commit.
                f->contents->cursor = m == 'a' ? f->contents->length : 0;
                f->mode = m;
                f->mode_modifier = modifier;
            }
        }
    }
    destroy_buffer(norm);
    destroy_buffer(origin);
    return f;
}

// Reads come from the in-memory contents for both kinds of entry.
int32_t pfread(void* buffer, int64_t size, int64_t count, ram_file* f) {
    if (!f || !f->contents) return 0;
    return bread(buffer, size, count, f->contents);
}

int32_t pfwrite(const void* buffer, int64_t size, int64_t count, ram_file* f) {
    if (!f || !f->contents) return 0;
    if (f->kind == PFILE_RAM && size > 0 && count > 0) {
        // A write no buffer could hold is measured as one byte more than any can.
        int64_t end = count <= PBUFFER_MAX_LENGTH / size ? f->contents->cursor + size * count : PBUFFER_MAX_LENGTH + 1;
        if (!ram_entry_fits(f, std::max<int64_t>(end, f->contents->length))) {
            ram_file_refusals++;
            return 0;
        }
    }
    // For host entries the bytes only reach memory; the host file is written at pfclose.
    int32_t written = bwrite(buffer, size, count, f->contents);
    count_ram_entry(f);
    return written;
}

// Answers before a write whether length bytes in this mode would fit; non-ram and unresolvable
// paths answer 1. With a limit of 1000, a total of 700 and an entry of 200, 'a' with 150 gives 850
// and fits, and 'w' with 400 gives 900 and fits.
int pdisk_ram_room(const char* path, const char* mode, int64_t length) {
    if (!mode || length < 0) return 0;
    pbuffer* norm = normalise_orvalune_path(path);
    if (!norm) return 1;  // nothing can be written there anyway
    uint32_t kind = 0;
    pbuffer* origin = resolve_normalised(text_of(norm), &kind, mode[1] == 'f');
    int fits = 1;
    if (origin && kind == MOUNT_RAM) {
        const ram_file* f = find_ram_file(text_of(origin));
        int64_t counted = f ? f->counted : 0;
        int64_t kept = f && mode[0] == 'a' && f->contents ? f->contents->length : 0;
        fits = ram_file_bytes - counted + kept + length <= ram_file_limit;
    }
    destroy_buffer(origin);
    destroy_buffer(norm);
    if (!fits) ram_file_refusals++;
    return fits;
}

namespace {

// Notes a host file written whole: the file history records it and the host is told.
void record_host_write(const char* name, const char* origin) {
    anywhen_event(0, name, origin);
    host_write_flag = 1;
}

}  // namespace

// Gives null when no failure was noted since the last reset.
const char* pdisk_write_error() { return write_error ? strerror(write_error) : nullptr; }

void note_write_failure(const char* target, int error) {
    // An error of 0 is recorded as EIO. The message is built in the shared velt_debug_string.
    write_error = error ? error : EIO;
    snprintf(velt_debug_string, sizeof(velt_debug_string), "** could not write %s: %s\n", target ? target : "",
             strerror(write_error));
    velt_debug(velt_debug_string);
}

int pfclose(ram_file* f) {
    if (!f) return 0;
    int result = 0;
    // A pending host write is committed here, and failure makes the result 1. The host_file field
    // is cleared first so the entry no longer points at the stream.
    if (f->host_file) {
        host_stream* hs = f->host_file;
        f->host_file = nullptr;
        int32_t len = f->contents ? f->contents->length : 0;
        spend_cpu(len / 8 + frame_budget() / 4);
        // The target is copied because commit_host_write frees the stream and its paths.
        std::string target = hs->target_path;
        int error = commit_host_write(hs, f->contents);
        if (error == 0) {
            record_host_write(text_of(f->name), text_of(f->origin));
        } else {
            note_write_failure(target.c_str(), error);
            result = 1;
        }
    }
    count_ram_entry(f);
    // Ram entries written or appended mark their origin dirty.
    if (f->kind == PFILE_RAM && (f->mode == 'w' || f->mode == 'a')) mark_ram_origin_dirty(text_of(f->origin));
    // Host entries are freed, so the handle is invalid after this; ram entries stay in the table
    // with their mode cleared.
    if (f->kind == PFILE_HOST) {
        free_pfile(f);
    } else {
        f->mode = 0;
        f->mode_modifier = 0;
    }
    return result;
}

// --- Files dropped on the window ---------------------------------------------------------------

void process_dropped_file(const char* host_path) {
    if (!host_path) return;
    snprintf(velt_debug_string, sizeof(velt_debug_string), "dropped file: %s\n", host_path);
    velt_debug(velt_debug_string);
    // The name after the last '/' or '\\' is kept, placed under /ram/drop/ and cut to 1024 bytes;
    // disallowed characters become '_'. "/tmp/my game.q64" gives "/ram/drop/my_game.q64".
    const char* name = host_path;
    for (const char* c = host_path; *c; c++) {
        if (*c == '/' || *c == '\\') name = c + 1;
    }
    char path[1024];
    snprintf(path, sizeof(path), "/ram/drop/%s", name);
    for (char* c = path; *c; c++) {
        if (!is_path_char(*c)) *c = '_';
    }
    ram_file* f = pfopen(path, "wf");
    if (!f) {
        snprintf(velt_debug_string, sizeof(velt_debug_string), " ** could not open temp file: %s\n", path);
        velt_debug(velt_debug_string);
        return;
    }
    // A folder has no bytes to copy: it is refused like an empty file, with a word to the user.
    bool folder = host_directory_exists(host_path);
    pbuffer* bytes = folder ? create_buffer_2(0, BUFFER_TAG_FROM_FILE) : create_buffer_from_file(host_path);
    if (!bytes) {
        pfclose(f);
        snprintf(velt_debug_string, sizeof(velt_debug_string), " ** could not create buffer from file: %s\n",
                 host_path);
        velt_debug(velt_debug_string);
        return;
    }
    if (bytes->length == 0) {
        destroy_buffer(bytes);
        pfclose(f);
        notify("** dropping folders (and size zero files) not supported **");
        return;
    }
    // The budget is checked here because the contents are swapped in directly rather than through
    // pfwrite; pfclose then counts the new size.
    if (!pdisk_ram_room(path, "wf", bytes->length)) {
        destroy_buffer(bytes);
        pfclose(f);
        snprintf(velt_debug_string, sizeof(velt_debug_string), " ** ram file limit reached: %s\n", path);
        velt_debug(velt_debug_string);
        notify("** ram file limit reached **");
        return;
    }
    destroy_buffer(f->contents);
    f->contents = bytes;
    pfclose(f);
    pbuffer* msg = create_buffer_2(1024, BUFFER_TAG_MESSAGE);
    bappend_str(msg, "{event=\"drop_items\",_flags=1,items={{mox_type=\"location\",filenav_op=\"move\",location=\"");
    bappend_str_escaped(msg, path);
    bappend_str(msg, "\"}}}");
    // The drop message goes to process 3 when it exists; msg is destroyed after sending either
    // way.
    process_record* wm = get_process(3);
    if (wm) send_process_message(wm, msg);
    destroy_buffer(msg);
}

// ---------------------------------------------------------------------------
// Host files piece by piece

pbuffer* host_origin_of(const char* path, const char* mode) {
    total_pdisk_calls++;
    if (!mode || (mode[0] != 'r' && mode[0] != 'w' && mode[0] != 'a')) return nullptr;
    pbuffer* norm = normalise_orvalune_path(path);
    if (!norm) return nullptr;
    uint32_t kind = 0;
    pbuffer* origin = resolve_normalised(text_of(norm), &kind, mode[1] == 'f');
    if (mode[0] == 'r' && mode[1] == 'f') flush_dirty_mounts_immediately();
    destroy_buffer(norm);
    if (origin && kind == MOUNT_HOST) return origin;
    destroy_buffer(origin);
    return nullptr;
}

// Opens in replace mode, so no existing bytes are copied at finish.
host_stream* host_write_begin(const char* host_path) { return begin_host_write(host_path, 'w'); }

bool host_write_piece(host_stream* hs, const void* bytes, int64_t n) {
    if (!hs || !hs->file) return false;
    // A count of zero or less is accepted as written. After a failure the stream stays open until
    // it is finished or abandoned.
    if (n <= 0 || fwrite(bytes, 1, size_t(n), hs->file) == size_t(n)) return true;
    note_write_failure(hs->target_path, errno);
    return false;
}

bool host_write_finish(host_stream* hs, const char* name, const char* origin) {
    if (!hs) return false;
    std::string target = hs->target_path;
    // The stream is freed whether or not the commit succeeds.
    int error = commit_host_write(hs, nullptr);
    if (error == 0) {
        record_host_write(name, origin);
        return true;
    }
    note_write_failure(target.c_str(), error);
    return false;
}

// The temporary file is removed and the target left untouched.
void host_write_abandon(host_stream* hs) { release_host_stream(hs, true); }

// The caller owns the returned descriptor. It is -1 for anything that is not a regular file no
// larger than PBUFFER_MAX_LENGTH.
int host_read_open(const char* host_path) {
    struct stat st;
    int fd = open_regular_for_reading(host_path, &st);
    if (fd >= 0 && st.st_size > PBUFFER_MAX_LENGTH) {
        close(fd);
        return -1;
    }
    return fd;
}
