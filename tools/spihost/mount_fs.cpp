#define FUSE_USE_VERSION 312
#include "tools/spihost/mount_fs.h"

#include <fuse_lowlevel.h>

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "archive/bind_table.h"
#include "frame/spi_abi.h"
#include "tools/host/plugin_library.h"
#include "tools/spihost/archive_view.h"
#include "tools/spihost/batch.h"
#include "tools/spihost/files.h"
#include "tools/spihost/messages.h"

namespace spihost {

namespace {

// Everything the mount shows is fixed while it lives, so the kernel may keep names and
// attributes as long as it likes.
constexpr double kForever = 86400.0 * 365;

// The read-ahead window wanted for the mount: the kernel reads an entry ahead in requests
// of up to 1 MiB (libfuse's largest), several at once, instead of one 128 KiB request at a
// time, its default. It is the kernel's to grant: see widen_read_ahead.
constexpr uint32_t kReadAhead = 4u << 20;

// An entry larger than this is not read whole to be decoded (a damaged record can claim
// 4 GiB); a picture a plug-in decodes is far smaller.
constexpr uint32_t kLargestPicture = 64u << 20;

// A file's identity and the facts that change when it is written.
struct Facts {
    dev_t device = 0;
    ino_t number = 0;
    off_t size = 0;
    struct timespec modified = {0, 0};
    bool operator==(const Facts &o) const {
        return device == o.device && number == o.number && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

Facts facts_of(const struct stat &st) {
    Facts f;
    f.device = st.st_dev;
    f.number = st.st_ino;
    f.size = st.st_size;
    f.modified = st.st_mtim;
    return f;
}

struct Entry {
    uint32_t offset; // in the data file
    uint32_t size;
};

enum : uint8_t { kEntryFile, kPictureFile };

// One file of an archive's folder: an entry as it is, or the picture made of one.
struct Node {
    uint32_t name_at; // into the archive's name arena, NUL-terminated there
    uint32_t index;   // the entry, or the picture
    uint8_t kind;
};

struct Picture {
    uint32_t entry;
    uint8_t plugin; // in the plug-in set
};

// The made picture files, most recently used first, within a bound of bytes. Files in use
// by an open handle stay alive through it even when dropped from here.
class PictureCache {
public:
    void set_limit(uint64_t limit) { limit_ = limit; }
    std::shared_ptr<const std::vector<uint8_t>> find(uint64_t key) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second.second);
        return it->second.first;
    }
    void put(uint64_t key, std::shared_ptr<const std::vector<uint8_t>> bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (map_.count(key) || bytes->size() > limit_) return;
        order_.push_front(key);
        used_ += bytes->size();
        map_.emplace(key, std::make_pair(std::move(bytes), order_.begin()));
        while (used_ > limit_) {
            const auto victim = map_.find(order_.back());
            used_ -= victim->second.first->size();
            map_.erase(victim);
            order_.pop_back();
        }
    }

private:
    std::mutex mutex_;
    uint64_t limit_ = 0;
    uint64_t used_ = 0;
    std::list<uint64_t> order_;
    std::unordered_map<uint64_t, std::pair<std::shared_ptr<const std::vector<uint8_t>>, std::list<uint64_t>::iterator>>
        map_;
};

struct Archive {
    ArchiveSource source;
    std::string table_name, data_name; // leaves, for messages
    Facts table_facts, data_facts;
    int data_fd = -1;
    struct stat times; // the table's, for every file of the archive
    fuse_ino_t folder_ino = FUSE_ROOT_ID;
    fuse_ino_t first_ino = 0; // of nodes[0]
    std::string names;        // every file's name, each ending in NUL
    std::vector<Entry> entries;
    std::vector<Node> nodes;          // table order: entries, then pictures
    std::vector<uint32_t> by_name;    // node indices sorted by name
    std::vector<Picture> pictures;
    std::unique_ptr<std::atomic<uint32_t>[]> picture_sizes; // 0 until made once
    std::atomic<bool> change_reported{false};

    const char *name(const Node &n) const { return names.c_str() + n.name_at; }
};

} // namespace

class MountFs {
public:
    MountSettings settings;
    const PluginSet *plugins = nullptr;
    std::vector<std::unique_ptr<Archive>> archives;
    bool folders = false; // the top folder holds one folder per archive
    PictureCache cache;
    std::mutex decode_mutex; // the plug-in's memory blocks come from one allocator
    const unsigned picture_threads = default_jobs(); // a picture made is encoded on all cores
    std::mutex message_mutex;
    std::mutex open_mutex;
    std::unordered_map<void *, std::shared_ptr<const std::vector<uint8_t>>> open_pictures; // by handle
    uid_t uid = getuid();
    gid_t gid = getgid();

    void message(const std::string &text) {
        std::lock_guard<std::mutex> lock(message_mutex);
        say(text);
        std::fflush(stderr);
    }

    // Whether the archive's files are still those that were listed; a message the first
    // time they are not.
    bool unchanged(Archive &a) {
        struct stat st;
        const char *what = nullptr;
        if (stat(a.source.table_path.c_str(), &st) != 0 || !(facts_of(st) == a.table_facts))
            what = a.table_name.c_str();
        else if (fstat(a.data_fd, &st) != 0 || !(facts_of(st) == a.data_facts) ||
                 stat(a.source.data_path.c_str(), &st) != 0 || !(facts_of(st) == a.data_facts))
            what = a.data_name.c_str();
        if (!what) return true;
        if (!a.change_reported.exchange(true))
            message("mount: " + std::string(what) + " changed after it was mounted; the entries of " + a.table_name +
                    " now answer I/O errors (unmount and mount it again)");
        return false;
    }

    // Reads bytes of an entry: from the data file, zeros where the entry lies past its end.
    // Answers the count or -errno.
    ssize_t read_entry(Archive &a, const Entry &e, uint64_t at, char *out, size_t n) {
        // The archive is looked at once, after the bytes are read: a change made before
        // or during the read shows then (a change persists), and no read pays twice.
        if (at >= e.size) return 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, e.size - at));
        const uint64_t from = uint64_t(e.offset) + at;
        const uint64_t data_size = static_cast<uint64_t>(a.data_facts.size);
        const size_t in_file = from >= data_size ? 0 : static_cast<size_t>(std::min<uint64_t>(n, data_size - from));
        size_t done = 0;
        while (done < in_file) {
            const ssize_t got = pread(a.data_fd, out + done, in_file - done, static_cast<off_t>(from + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return -errno;
            if (got == 0) {
                unchanged(a); // shorter than when it was listed: reported there
                return -EIO;
            }
            done += static_cast<size_t>(got);
        }
        std::memset(out + in_file, 0, n - in_file);
        if (!unchanged(a)) return -EIO; // written while we read
        return static_cast<ssize_t>(n);
    }

    // The picture file of a picture node, made now when it is not in the cache; null with
    // *error set.
    std::shared_ptr<const std::vector<uint8_t>> picture_file(Archive &a, const Node &n, fuse_ino_t ino, int *error) {
        if (auto hit = cache.find(ino)) return hit;
        const Picture &p = a.pictures[n.index];
        const Entry &e = a.entries[p.entry];
        if (e.size > kLargestPicture) {
            message(std::string(a.name(n)) + ": cannot make it from " + a.name(a.nodes[p.entry]) + ": " +
                    with_commas(e.size) + " bytes is more than any picture holds");
            *error = EIO;
            return nullptr;
        }
        std::vector<uint8_t> bytes(e.size);
        const ssize_t got = read_entry(a, e, 0, reinterpret_cast<char *>(bytes.data()), bytes.size());
        if (got < 0) {
            *error = static_cast<int>(-got);
            return nullptr;
        }
        const host::Plugin &plugin = plugins->plugins()[p.plugin];
        spi_result r;
        std::vector<uint8_t> header_bytes, pixel_bytes;
        {
            std::lock_guard<std::mutex> lock(decode_mutex);
            HLOCAL header = nullptr, pixels = nullptr;
            auto decode = plugin.get<spi_GetPicture>(settings.preview ? "GetPreview" : "GetPicture");
            r = decode ? decode(reinterpret_cast<const char *>(bytes.data()), static_cast<spi_offset>(bytes.size()),
                                SPI_FLAG_MEMORY_INPUT, &header, &pixels, nullptr, 0)
                       : SPI_NOT_SUPPORTED;
            if (r == SPI_OK) {
                header_bytes = host::take_block(header);
                pixel_bytes = host::take_block(pixels);
            }
        }
        Bitmap bitmap;
        std::vector<uint8_t> encoded;
        if (r == SPI_OK && bitmap_from_blocks(header_bytes, pixel_bytes, &bitmap))
            encoded = encode_image(bitmap, settings.format, picture_threads);
        if (encoded.empty()) {
            const std::string entry_name = a.name(a.nodes[p.entry]);
            message(std::string(a.name(n)) + ": cannot make it from " + entry_name + ": " +
                    (r != SPI_OK ? std::string(host::result_meaning(r)) : std::string("no 24-bit bitmap")));
            *error = EIO;
            return nullptr;
        }
        auto made = std::make_shared<const std::vector<uint8_t>>(std::move(encoded));
        a.picture_sizes[n.index].store(static_cast<uint32_t>(made->size()));
        cache.put(ino, made);
        return made;
    }

    // What an inode is: the top folder, an archive's folder, or a node of an archive.
    struct Where {
        Archive *archive = nullptr;
        const Node *node = nullptr;
        bool top = false;
    };
    Where where(fuse_ino_t ino) {
        Where w;
        if (ino == FUSE_ROOT_ID) {
            w.top = true;
            if (!folders) w.archive = archives[0].get();
            return w;
        }
        for (const auto &a : archives) {
            if (folders && ino == a->folder_ino) {
                w.archive = a.get();
                return w;
            }
            if (ino >= a->first_ino && ino < a->first_ino + a->nodes.size()) {
                w.archive = a.get();
                w.node = &a->nodes[ino - a->first_ino];
                return w;
            }
        }
        return w;
    }

    void folder_stat(const Archive *a, fuse_ino_t ino, struct stat *st) {
        std::memset(st, 0, sizeof *st);
        st->st_ino = ino;
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        st->st_uid = uid;
        st->st_gid = gid;
        const struct stat &t = a ? a->times : archives[0]->times;
        st->st_atim = t.st_atim;
        st->st_mtim = t.st_mtim;
        st->st_ctim = t.st_ctim;
    }

    // A node's attributes; false when a picture's size is not known yet and `make` is off,
    // or it cannot be made (*error).
    bool node_stat(Archive &a, const Node &n, bool make, struct stat *st, int *error) {
        std::memset(st, 0, sizeof *st);
        const fuse_ino_t ino = a.first_ino + static_cast<fuse_ino_t>(&n - a.nodes.data());
        uint64_t size;
        if (n.kind == kEntryFile) {
            size = a.entries[n.index].size;
        } else {
            size = a.picture_sizes[n.index].load();
            if (size == 0) {
                if (!make) return false;
                if (!picture_file(a, n, ino, error)) return false;
                size = a.picture_sizes[n.index].load();
            }
        }
        st->st_ino = ino;
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_uid = uid;
        st->st_gid = gid;
        st->st_size = static_cast<off_t>(size);
        st->st_blksize = 4096;
        st->st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
        st->st_atim = a.times.st_atim;
        st->st_mtim = a.times.st_mtim;
        st->st_ctim = a.times.st_ctim;
        return true;
    }
};

void destroy_mount_fs(MountFs *fs) {
    if (!fs) return;
    for (const auto &a : fs->archives)
        if (a->data_fd >= 0) close(a->data_fd);
    delete fs;
}

namespace {

MountFs *fs_of(fuse_req_t req) { return static_cast<MountFs *>(fuse_req_userdata(req)); }

void reply_entry(fuse_req_t req, fuse_ino_t ino, const struct stat &st) {
    struct fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.ino = ino;
    e.attr = st;
    e.attr_timeout = kForever;
    e.entry_timeout = kForever;
    fuse_reply_entry(req, &e);
}

void op_init(void *, struct fuse_conn_info *conn) { conn->max_readahead = kReadAhead; }

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    MountFs &fs = *fs_of(req);
    const MountFs::Where w = fs.where(parent);
    struct stat st;
    if (w.top && fs.folders) {
        for (const auto &a : fs.archives)
            if (a->source.folder == name) {
                fs.folder_stat(a.get(), a->folder_ino, &st);
                return reply_entry(req, a->folder_ino, st);
            }
        return (void)fuse_reply_err(req, ENOENT);
    }
    if (!w.archive || w.node) return (void)fuse_reply_err(req, w.node ? ENOTDIR : ENOENT);
    Archive &a = *w.archive;
    const auto it = std::lower_bound(a.by_name.begin(), a.by_name.end(), name, [&](uint32_t k, const char *wanted) {
        return std::strcmp(a.name(a.nodes[k]), wanted) < 0;
    });
    if (it == a.by_name.end() || std::strcmp(a.name(a.nodes[*it]), name) != 0) return (void)fuse_reply_err(req, ENOENT);
    int error = EIO;
    if (!fs.node_stat(a, a.nodes[*it], true, &st, &error)) return (void)fuse_reply_err(req, error);
    reply_entry(req, a.first_ino + *it, st);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *) {
    MountFs &fs = *fs_of(req);
    const MountFs::Where w = fs.where(ino);
    struct stat st;
    if (w.node) {
        int error = EIO;
        if (!fs.node_stat(*w.archive, *w.node, true, &st, &error)) return (void)fuse_reply_err(req, error);
    } else if (w.top || w.archive) {
        fs.folder_stat(w.top ? nullptr : w.archive, ino, &st);
    } else {
        return (void)fuse_reply_err(req, ENOENT);
    }
    fuse_reply_attr(req, &st, kForever);
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
    MountFs &fs = *fs_of(req);
    const MountFs::Where w = fs.where(ino);
    if (w.node) return (void)fuse_reply_err(req, ENOTDIR);
    if (!w.top && !w.archive) return (void)fuse_reply_err(req, ENOENT);
    fi->cache_readdir = 1; // the listing never changes
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void readdir_common(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
    MountFs &fs = *fs_of(req);
    const MountFs::Where w = fs.where(ino);
    if (w.node || (!w.top && !w.archive)) return (void)fuse_reply_err(req, ENOTDIR);
    std::vector<char> buffer(size);
    size_t used = 0;
    const bool top_folders = w.top && fs.folders;
    const size_t count = 2 + (top_folders ? fs.archives.size() : w.archive->nodes.size());
    for (size_t i = static_cast<size_t>(off); i < count; ++i) {
        struct fuse_entry_param e;
        std::memset(&e, 0, sizeof e);
        const char *name;
        if (i < 2) {
            name = i == 0 ? "." : "..";
            e.attr.st_ino = i == 0 ? ino : FUSE_ROOT_ID;
            e.attr.st_mode = S_IFDIR;
        } else if (top_folders) {
            Archive &a = *fs.archives[i - 2];
            name = a.source.folder.c_str();
            fs.folder_stat(&a, a.folder_ino, &e.attr);
            e.ino = a.folder_ino;
        } else {
            Archive &a = *w.archive;
            const Node &n = a.nodes[i - 2];
            name = a.name(n);
            int error = 0;
            // A picture not made yet is listed without attributes: making it is left to
            // whoever asks for them.
            if (fs.node_stat(a, n, false, &e.attr, &error)) {
                e.ino = e.attr.st_ino;
            } else {
                e.attr.st_ino = a.first_ino + (i - 2);
                e.attr.st_mode = S_IFREG;
            }
        }
        e.attr_timeout = e.entry_timeout = kForever;
        const size_t room = size - used;
        const size_t need = plus ? fuse_add_direntry_plus(req, buffer.data() + used, room, name, &e, static_cast<off_t>(i + 1))
                                 : fuse_add_direntry(req, buffer.data() + used, room, name, &e.attr, static_cast<off_t>(i + 1));
        if (need > room) break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *) {
    readdir_common(req, ino, size, off, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *) {
    readdir_common(req, ino, size, off, true);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
    MountFs &fs = *fs_of(req);
    const MountFs::Where w = fs.where(ino);
    if (!w.node) return (void)fuse_reply_err(req, w.archive || w.top ? EISDIR : ENOENT);
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC)) return (void)fuse_reply_err(req, EROFS);
    if (!fs.unchanged(*w.archive)) return (void)fuse_reply_err(req, EIO);
    fi->fh = 0;
    fi->noflush = 1; // nothing is written, so a close has nothing to flush
    // The archive was just found unchanged since it was mounted, so whatever the kernel
    // still holds of this file was read from the same bytes: it may keep it, and a file
    // read again comes from memory. A changed archive fails the check above instead.
    fi->keep_cache = 1;
    if (w.node->kind == kPictureFile) {
        int error = EIO;
        auto bytes = fs.picture_file(*w.archive, *w.node, ino, &error);
        if (!bytes) return (void)fuse_reply_err(req, error);
        // An open picture file keeps its bytes, whatever the cache drops; the handle is the
        // address of the bytes.
        fi->fh = reinterpret_cast<uint64_t>(bytes.get());
        std::lock_guard<std::mutex> lock(fs.open_mutex);
        fs.open_pictures[const_cast<std::vector<uint8_t> *>(bytes.get())] = bytes;
    }
    fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info *fi) {
    MountFs &fs = *fs_of(req);
    if (fi->fh) {
        const std::vector<uint8_t> &bytes = *reinterpret_cast<const std::vector<uint8_t> *>(fi->fh);
        const size_t at = std::min<size_t>(static_cast<size_t>(off), bytes.size());
        return (void)fuse_reply_buf(req, reinterpret_cast<const char *>(bytes.data()) + at, std::min(size, bytes.size() - at));
    }
    const MountFs::Where w = fs.where(ino);
    if (!w.node) return (void)fuse_reply_err(req, EIO);
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    const ssize_t got = fs.read_entry(*w.archive, w.archive->entries[w.node->index], static_cast<uint64_t>(off),
                                      buffer.data(), size);
    if (got < 0) return (void)fuse_reply_err(req, static_cast<int>(-got));
    fuse_reply_buf(req, buffer.data(), static_cast<size_t>(got));
}

void op_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) {
    if (fi->fh) {
        MountFs &fs = *fs_of(req);
        std::lock_guard<std::mutex> lock(fs.open_mutex);
        fs.open_pictures.erase(reinterpret_cast<void *>(fi->fh));
    }
    fuse_reply_err(req, 0);
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
    MountFs &fs = *fs_of(req);
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    st.f_bsize = st.f_frsize = 4096;
    for (const auto &a : fs.archives) st.f_files += a->nodes.size();
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

} // namespace

const fuse_lowlevel_ops &mount_operations() {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o;
        std::memset(&o, 0, sizeof o);
        o.init = op_init;
        o.lookup = op_lookup;
        o.getattr = op_getattr;
        o.opendir = op_opendir;
        o.readdir = op_readdir;
        o.readdirplus = op_readdirplus;
        o.open = op_open;
        o.read = op_read;
        o.release = op_release;
        o.statfs = op_statfs;
        return o;
    }();
    return ops;
}

namespace {

// The device number of the file system mounted last at `dir` ("MAJOR:MINOR"), from the
// mount table, which is read without asking the mount itself (whose loop is not running
// yet); empty when it is not there.
std::string mounted_device(const std::string &dir) {
    std::FILE *table = std::fopen("/proc/self/mountinfo", "re");
    if (!table) return std::string();
    std::string device;
    char *line = nullptr;
    size_t room = 0;
    while (getline(&line, &room, table) > 0) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...", the mount point with \ooo escapes.
        char number[32], root[4096], point[4096];
        if (std::sscanf(line, "%*s %*s %31s %4095s %4095s", number, root, point) != 3) continue;
        std::string unescaped;
        for (const char *p = point; *p; ++p) {
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
                unescaped += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
                p += 3;
            } else {
                unescaped += *p;
            }
        }
        if (unescaped == dir) device = number;
    }
    std::free(line);
    std::fclose(table);
    return device;
}

} // namespace

void widen_read_ahead(const std::string &dir) {
    const std::string device = mounted_device(dir);
    if (device.empty()) return;
    const int fd = open(("/sys/class/bdi/" + device + "/read_ahead_kb").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return; // not ours to change (only root may): the kernel's default stays
    const std::string kib = std::to_string(kReadAhead >> 10);
    (void)!write(fd, kib.data(), kib.size());
    close(fd);
}

// ---------------------------------------------------------------------------------------
// Reading the archives.

namespace {

std::string leaf_of(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

// One archive read into its compact listing; false after a message.
bool read_archive(MountFs &fs, const ArchiveSource &source, Archive *a) {
    a->source = source;
    a->table_name = leaf_of(source.table_path);
    a->data_name = leaf_of(source.data_path);
    // The archive as every command sees it; the identities taken around the reading, so
    // that a change made meanwhile is caught at the first read.
    struct stat before, st;
    ArchiveOnDisk disk;
    std::string cause;
    if (stat(source.table_path.c_str(), &before) != 0) cause = std::strerror(errno);
    if (!cause.empty() || !disk.open(source.table_path, &cause)) {
        say("cannot mount " + source.table_path + ": " + cause);
        return false;
    }
    a->times = before;
    a->table_facts = facts_of(before);
    a->data_fd = open(source.data_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); // a FIFO must not block
    if (a->data_fd < 0 || fstat(a->data_fd, &st) != 0) {
        say("cannot mount " + source.table_path + ": its data file " + a->data_name + " cannot be read: " +
            std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        say("cannot mount " + source.table_path + ": its data file " + a->data_name + " is not a regular file");
        return false;
    }
    a->data_facts = facts_of(st);
    if (disk.table().size() != static_cast<size_t>(before.st_size) ||
        static_cast<uint64_t>(st.st_size) != disk.data().size || disk.data().path != source.data_path) {
        say("cannot mount " + source.table_path + ": the archive changed while it was read; nothing mounted");
        return false;
    }
    if (disk.trailing_bytes()) say(source.table_path + ": " + disk.trailing_text() + " and are left out");

    // Entries in table order, under extract's names; then the pictures made of them.
    const size_t count = disk.count();
    a->entries.reserve(count);
    std::vector<std::string> stored(count), wanted(count);
    std::vector<int> picture_plugin(count, -1);
    uint64_t missing_total = 0;
    size_t damaged = 0;
    for (size_t i = 0; i < count; ++i) {
        TableRecord r = disk.record(i);
        a->entries.push_back(Entry{r.offset, r.size});
        const std::string display = stored_to_display(r.stored, fs.settings.names);
        wanted[i] = entry_leaf(display, r.position);
        if (const uint64_t missing = disk.bytes_past_end(r)) {
            ++damaged;
            missing_total += missing;
            if (damaged <= 20) say(display + ": " + disk.past_end_text(r) + "; the rest is zeros");
        }
        if (fs.plugins) {
            static const std::vector<uint8_t> nothing;
            const host::Plugin *p = fs.plugins->pick_for_memory(r.stored, nothing, "GetPicture");
            if (p) picture_plugin[i] = static_cast<int>(p - fs.plugins->plugins().data());
        }
        stored[i] = std::move(r.stored);
    }
    if (damaged > 20)
        say(a->table_name + ": " + count_of(damaged, "entry reaches", "entries reach") + " past the end of " + a->data_name +
            " (" + with_commas(missing_total) + " bytes in all); they read as zeros there");

    // extract's names, from the same rule (a folder that tells case apart, as this one).
    NameBook book(false);
    const std::vector<std::string> names = assign_leaves(wanted, &book);
    for (size_t k = 0; k < count; ++k)
        if (names[k] != wanted[k])
            say("warning: " + stored_to_display(stored[k], fs.settings.names) + " (@" + std::to_string(k * kTableRecordSize) +
                ") is shown as " + names[k] + ": an earlier entry has the name " + wanted[k]);
    std::vector<std::string> picture_wanted;
    const char *extension = fs.settings.format == ImageFormat::png ? ".png" : ".bmp";
    for (size_t i = 0; i < count; ++i)
        if (picture_plugin[i] >= 0) {
            a->pictures.push_back(Picture{static_cast<uint32_t>(i), static_cast<uint8_t>(picture_plugin[i])});
            picture_wanted.push_back(stem_of(names[i]) + extension);
        }
    const std::vector<std::string> picture_names = assign_leaves(picture_wanted, &book);

    a->nodes.reserve(count + a->pictures.size());
    auto add = [&](const std::string &name, uint32_t index, uint8_t kind) {
        a->nodes.push_back(Node{static_cast<uint32_t>(a->names.size()), index, kind});
        a->names += name;
        a->names += '\0';
    };
    for (size_t i = 0; i < count; ++i) add(names[i], static_cast<uint32_t>(i), kEntryFile);
    for (size_t k = 0; k < a->pictures.size(); ++k) add(picture_names[k], static_cast<uint32_t>(k), kPictureFile);
    a->names.shrink_to_fit();
    a->picture_sizes.reset(new std::atomic<uint32_t>[a->pictures.size()]);
    for (size_t k = 0; k < a->pictures.size(); ++k) a->picture_sizes[k].store(0);
    a->by_name.resize(a->nodes.size());
    for (size_t k = 0; k < a->by_name.size(); ++k) a->by_name[k] = static_cast<uint32_t>(k);
    std::sort(a->by_name.begin(), a->by_name.end(),
              [&](uint32_t x, uint32_t y) { return std::strcmp(a->name(a->nodes[x]), a->name(a->nodes[y])) < 0; });
    return true;
}

} // namespace

MountFsPtr make_mount_fs(const std::vector<ArchiveSource> &sources, const MountSettings &settings, const PluginSet *plugins) {
    MountFsPtr fs(new MountFs);
    fs->settings = settings;
    fs->plugins = settings.pictures ? plugins : nullptr;
    fs->folders = !(sources.size() == 1 && sources[0].folder.empty());
    fs->cache.set_limit(settings.cache_bytes);
    fuse_ino_t next = fs->folders ? 2 + sources.size() : 2;
    for (size_t k = 0; k < sources.size(); ++k) {
        auto a = std::make_unique<Archive>();
        if (!read_archive(*fs, sources[k], a.get())) {
            if (a->data_fd >= 0) close(a->data_fd);
            return nullptr;
        }
        a->folder_ino = fs->folders ? 2 + k : FUSE_ROOT_ID;
        a->first_ino = next;
        next += a->nodes.size();
        fs->archives.push_back(std::move(a));
    }
    malloc_trim(0); // the names' working sets are gone; give their pages back
    return fs;
}

} // namespace spihost
