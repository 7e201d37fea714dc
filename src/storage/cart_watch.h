// Cartridges edited on the host while the system runs: a cartridge mount notes what it read from
// its host file, is mounted again when the host changes the file, and never writes over a host change.
#pragma once
#include <cstdint>
#include "storage/pdisk.h"

// A file whose time lies within this many milliseconds of the moment it was looked at could be
// written again without its time moving (two seconds where times hold whole seconds only).
constexpr int64_t STAMP_RACY_MS = 50;
constexpr int64_t STAMP_RACY_WHOLE_SECONDS_MS = 2000;

// The host's word on host_path now: STAMP_FILE with size, time and inode, or STAMP_ABSENT. The
// hash is left zero.
host_stamp host_stamp_take(const char* host_path);
void host_stamp_hash(host_stamp* stamp, const void* bytes, int64_t length);
// True when the host file holds other bytes than stamp noted. One stat tells: the same size,
// time, inode and device mean the same bytes, unless the stamp is racy (then the file is read,
// until the window has passed). A file that came or went, or another size, is a change; another
// time or inode is read once to tell a change from a save of the same bytes (the stamp then
// takes the new time).
bool host_stamp_changed(host_stamp* stamp, const char* host_path);

// The stamp of a cartridge path's host file, taken before the file is read (STAMP_NONE when
// the cartridge is no host file).
host_stamp cartridge_stamp(const char* path);

// Called on every access through a cartridge path: a clean cartridge mount whose host file
// changed is dropped (with the clean cartridges mounted from inside it), so that the access
// mounts the host's version again; the file history records that version. The host file is
// looked at once a frame at most.
void refresh_cartridge_mount(const char* path);

// Before a dirty cartridge mount is written back: 0 when the host file is as it was read (write
// it back); 1 when the host changed it, so the image went to a free name beside it and the
// mount reads the host's version on its next access; -1 when that copy could not be written.
int keep_host_change(pmount* m, const pbuffer* image);
// After the write-back of the image given to keep_host_change succeeded.
void note_cartridge_written(pmount* m);
