// The file system behind `spihost mount`: bind archives read once into a compact listing
// and served read-only over FUSE (the low-level interface, many threads). Entries read
// straight from the data file at their offsets; pictures are decoded by the picture
// plug-in on first read and kept in a bounded cache. Linux only.
#ifndef TOOLS_SPIHOST_MOUNT_FS_H
#define TOOLS_SPIHOST_MOUNT_FS_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/spihost/picture_files.h"
#include "tools/spihost/names.h"
#include "tools/spihost/plugin_set.h"

struct fuse_lowlevel_ops;

namespace spihost {

struct MountSettings {
    bool pictures = true;                // NAME.png (or .bmp) beside each picture entry
    bool preview = false;                // the preview instead of the full picture
    ImageFormat format = ImageFormat::png;
    uint64_t cache_bytes = 64u << 20;    // made pictures kept at most
    NameEncoding names = NameEncoding::cp932;
};

class MountFs;
void destroy_mount_fs(MountFs *fs);
struct MountFsDeleter {
    void operator()(MountFs *fs) const { destroy_mount_fs(fs); }
};
using MountFsPtr = std::unique_ptr<MountFs, MountFsDeleter>;

// One archive to show: its table and data file as found on disk (absolute paths), and the
// folder it becomes in the mount's top folder (empty: it is the top folder).
struct ArchiveSource {
    std::string table_path;
    std::string data_path;
    std::string folder;
};

// Reads the archives (reporting damage as `extract` does); null after a message naming
// the cause. `plugins` may be null when no pictures are shown.
MountFsPtr make_mount_fs(const std::vector<ArchiveSource> &sources, const MountSettings &settings,
                         const PluginSet *plugins);

// The operations, with `fs` as the session's user data.
const fuse_lowlevel_ops &mount_operations();

// Widens the kernel's read-ahead window for the mount on `dir` (an absolute path, just
// mounted) from its default 128 KiB to what the mount asks for, so that a big entry is
// read in fewer, larger requests. Only root may change it; for anyone else it stays.
void widen_read_ahead(const std::string &dir);

} // namespace spihost

#endif
