// mount: bind archives as a read-only folder (FUSE), so that any program can read their
// entries and pictures without extracting anything.
#define FUSE_USE_VERSION 312

#include <fuse_lowlevel.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/bind_table.h"
#include "tools/spihost/archive_view.h"
#include "tools/spihost/commands.h"
#include "tools/spihost/files.h"
#include "tools/spihost/messages.h"
#include "tools/spihost/mount_fs.h"
#include "tools/spihost/options.h"
#include "tools/spihost/plugin_set.h"

namespace spihost {

namespace {

const char kMountHelp[] =
    "usage: spihost mount [OPTIONS] [--] SOURCE DIR\n"
    "\n"
    "Shows bind archives as a read-only folder at DIR (an empty folder), until it is\n"
    "unmounted ('fusermount3 -u DIR', or Ctrl-C / SIGTERM to spihost with -f). SOURCE is\n"
    "a bind table (bind*.tbl, its .dat file beside it), or a folder such as a copy of the\n"
    "disc: then every bind*.tbl in it becomes a folder of that name.\n"
    "\n"
    "Each entry is a file under the name 'extract' would give it, with its size and the\n"
    "table's times, read straight from the data file. Each picture entry is shown once\n"
    "more as NAME.png, the picture as 'convert' writes it, made when first asked for (its\n"
    "size too, so 'ls -l' makes the pictures it lists) and kept in a bounded cache.\n"
    "Entries past the end of the data file read as zeros and are reported now. When the\n"
    "table or data file changes while mounted, its entries answer I/O errors.\n"
    "\n"
    "  -f                 stay in the foreground (messages go to standard error)\n"
    "  --preview          pictures as their preview (640 x 224) instead of the full picture\n"
    "  --format png|bmp   the pictures' format (default png)\n"
    "  --no-pictures      entries only\n"
    "  --cache MIB        made pictures kept in memory (default 64 MiB)\n"
    "  --name-encoding raw   names as the bytes stored, without decoding\n";

int mount_usage(const std::string &message) { return usage_error("mount: " + message); }

// realpath resolves links and relative parts. When it fails (for example, the path is missing),
// the path is returned as given.
std::string absolute_path(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    std::string out = real ? real : path;
    std::free(real);
    return out;
}

// Only the end of the name is folded, so tail must already be in folded form, such as ".tbl".
bool ends_with_folded(const std::string &name, const std::string &tail) {
    return name.size() >= tail.size() && ascii_folded(name.substr(name.size() - tail.size())) == tail;
}

// The data file of a table, as spelled on disk; false after a message when it is not a
// file to read entries from. `in_folder`: the table was found in the folder SOURCE.
bool find_data_file(const std::string &source, const std::string &table_path, bool in_folder, std::string *data_path) {
    // data_path is set whatever the kind, so callers can still name the file.
    const DataFile data = data_file_of(table_path);
    *data_path = data.path;
    if (data.kind == DataKind::regular) return true;
    // For a table found in a folder, the message names it by its last component: "/disc/BIND0.TBL"
    // gives "BIND0.TBL: ".
    const std::string where = in_folder ? table_path.substr(table_path.find_last_of('/') + 1) + ": " : std::string();
    if (data.kind == DataKind::no_path)
        say("cannot mount " + source + ": " + where + "no data file can be named for it (the table's name must end in .tbl)");
    else
        say("cannot mount " + source + ": " + where + "its data file " + data.name + " " + data.cause);
    return false;
}

// The archives SOURCE names; false after a message naming the cause.
bool archives_of(const std::string &source, std::vector<ArchiveSource> *out) {
    // stat follows links, so a link to a folder or a table is accepted.
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
        say("cannot mount " + source + ": " + std::strerror(errno));
        return false;
    }
    const std::string path = absolute_path(source);
    if (S_ISDIR(st.st_mode)) {
        // Every .tbl whose first four characters fold to "bind" is mounted. One table whose data
        // file is unusable fails the whole mount.
        for (const std::string &name : files_ending_in(path, ".tbl")) {
            if (ascii_folded(name.substr(0, 4)) != "bind") continue;
            ArchiveSource a{path + "/" + name, std::string(), name};
            if (!find_data_file(source, a.table_path, true, &a.data_path)) return false;
            out->push_back(a);
        }
        if (out->empty()) {
            say("cannot mount " + source + ": no bind archive in this folder (no bind*.tbl)");
            return false;
        }
        return true;
    }
    ArchiveSource a{path, std::string(), std::string()};
    // A single table must end in .tbl in any case and be a regular file.
    if (!ends_with_folded(path, ".tbl") || !S_ISREG(st.st_mode)) {
        say("cannot mount " + source + ": not a bind archive (a bind*.tbl table, or a folder holding some)");
        return false;
    }
    if (!find_data_file(source, path, false, &a.data_path)) return false;
    out->push_back(a);
    return true;
}

// DIR must be an empty folder; false after a message.
bool usable_mount_point(const std::string &dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        // ENOENT adds a hint, since the mount point has to exist already.
        say("cannot mount on " + dir + ": " + std::strerror(errno) + (errno == ENOENT ? " (create an empty folder first)" : ""));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        say("cannot mount on " + dir + ": not a folder");
        return false;
    }
    DIR *d = opendir(dir.c_str());
    if (!d) {
        say("cannot mount on " + dir + ": " + std::strerror(errno));
        return false;
    }
    // Reads every entry; anything besides "." and ".." makes the folder unusable.
    bool empty = true;
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    closedir(d);
    if (!empty) say("cannot mount on " + dir + ": the folder is not empty (mount on an empty folder)");
    return empty;
}

bool fuse_device_usable() {
    // Opening the device first gives a specific message before FUSE is tried. On success it is
    // closed at once and the answer is true.
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd >= 0) return close(fd), true;
    if (errno == ENOENT)
        say("cannot mount: there is no /dev/fuse on this system (load the fuse module; a container needs the device "
            "given to it)");
    else
        say(std::string("cannot mount: cannot open /dev/fuse: ") + std::strerror(errno));
    return false;
}

} // namespace

int run_mount(Options options, const std::vector<std::string> &all) {
    MountSettings settings;
    bool foreground = false;
    std::vector<std::string> operands;
    // The callback answers 1 for a word it took, 0 for a word it does not know, and -1 after a
    // message. Any result other than kReadOn (help shown, or an error) ends the command with that
    // result.
    const int read = read_command_words(all, "mount", kMountHelp, &options, &operands, [&](const std::string &w, Words *words) {
        std::string value;
        if (w == "-f") return foreground = true, 1;
        if (w == "--preview") return settings.preview = true, 1;
        if (w == "--no-pictures") return settings.pictures = false, 1;
        if (w == "--format" || w == "--cache") {
            if (!words->value("mount: " + w, &value)) return -1;
            if (w == "--format") {
                if (value != "png" && value != "bmp") return mount_usage("--format is png or bmp"), -1;
                settings.format = value == "png" ? ImageFormat::png : ImageFormat::bmp;
            } else {
                char *end = nullptr;
                const unsigned long long mib = std::strtoull(value.c_str(), &end, 10);
                // Empty text or trailing characters are refused. At most 1 << 20 MiB is allowed,
                // so the shift below cannot overflow: for example 64 gives 67,108,864 bytes.
                if (value.empty() || *end || mib > (1ull << 20)) return mount_usage("--cache takes a number of MiB"), -1;
                settings.cache_bytes = mib << 20;
            }
            return 1;
        }
        return 0;
    });
    if (read != kReadOn) return read;
    if (operands.size() != 2) return mount_usage("takes a SOURCE (a bind table or a folder) and a DIR to mount on");
    // Names are decoded as the shared options say, so --name-encoding raw reaches the mount.
    settings.names = options.names;
    const std::string &source = operands[0], &dir = operands[1];

    std::vector<ArchiveSource> sources;
    // Source, mount point and device are all checked before any plug-in is loaded.
    if (!archives_of(source, &sources) || !usable_mount_point(dir) || !fuse_device_usable()) return kExitFailed;
    PluginSet set;
    // Plug-ins are loaded only for pictures; otherwise the file system gets no plug-in set.
    if (settings.pictures && !load_plugins(options, &set)) return kExitFailed;
    MountFsPtr fs = make_mount_fs(sources, settings, settings.pictures ? &set : nullptr);
    if (!fs) return kExitFailed;

    const std::string fsname = "fsname=spihost:" + absolute_path(source);
    std::string mount_options = "ro,default_permissions,subtype=spihost," + fsname;
    for (size_t at; (at = mount_options.find(',', mount_options.find("fsname="))) != std::string::npos;)
        mount_options.replace(at, 1, "\\,"); // commas in the source's path
    // The first word stands as the program name for FUSE's option parser. The -o string must
    // outlive args, which are freed right after the session exists.
    std::vector<const char *> argv = {"spihost", "-o", mount_options.c_str()};
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), const_cast<char **>(argv.data()));
    const fuse_lowlevel_ops &ops = mount_operations();
    // fs.get() is the session's data for every operation. fs lives until this function returns,
    // which is after fuse_session_destroy.
    struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, fs.get());
    fuse_opt_free_args(&args);
    if (!se) {
        say("cannot mount on " + dir + ": FUSE refused the session");
        return kExitFailed;
    }
    // Stays kExitFailed unless the session loop ends in one of the ways taken as a normal unmount.
    int status = kExitFailed;
    if (fuse_set_signal_handlers(se) != 0) {
        say("cannot mount: cannot set up the signal handlers");
    } else {
        // Absolute, because fuse_daemonize changes the working directory to the root.
        const std::string mount_point = absolute_path(dir);
        if (fuse_session_mount(se, mount_point.c_str()) != 0) {
            say("cannot mount on " + dir + " (FUSE's reason above)");
        } else {
            widen_read_ahead(mount_point);
            // In the background, messages still go where ours went so far.
            const int saved_stderr = foreground ? -1 : dup(2);
            const bool ready = foreground || fuse_daemonize(0) == 0;
            if (saved_stderr >= 0) {
                dup2(saved_stderr, 2);
                close(saved_stderr);
            }
            if (ready) {
                struct fuse_loop_config *config = fuse_loop_cfg_create();
                // Up to 16 worker threads serve requests, so several slow picture conversions can
                // run at once.
                fuse_loop_cfg_set_max_threads(config, 16);
                const int loop = fuse_session_loop_mt(se, config);
                fuse_loop_cfg_destroy(config);
                // A signal that ends the mount (its number) is the user's way to end it.
                // So is an unmount from outside: the device then answers ENODEV, which
                // the loop takes as its end, or, when the kernel tears the connection
                // down as the last open file of a lazily unmounted folder closes,
                // sometimes ECONNABORTED, which it passes on.
                status = loop >= 0 || loop == -ECONNABORTED ? kExitOk : kExitFailed;
            } else {
                say("cannot go into the background; unmounted");
            }
            // Reached after any successful mount, including a failed move into the background, so
            // the folder never stays mounted without a process.
            fuse_session_unmount(se);
        }
        // The handlers are removed before the session is destroyed, in the reverse order of their
        // setup.
        fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
    return status;
}

} // namespace spihost
