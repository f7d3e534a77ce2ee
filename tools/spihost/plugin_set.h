// The plug-ins of one folder, and the choice of a plug-in for a file, made the way a
// host makes it: each library's IsSupported is asked in file-name order and the first
// that answers 1 takes the file.
#ifndef TOOLS_SPIHOST_PLUGIN_SET_H
#define TOOLS_SPIHOST_PLUGIN_SET_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/host/plugin_library.h"
#include "tools/spihost/options.h"

namespace spihost {

class PluginSet {
public:
    // Loads every *.spi of the folder (a UTF-8 path). False when none loads.
    bool load(const std::string &folder);

    const std::vector<host::Plugin> &plugins() const { return plugins_; }
    const std::string &folder() const { return folder_; }

    // Asks with an open handle to the file (a fresh one for each plug-in, since asking
    // may read from it). Null when no plug-in takes the file.
    const host::Plugin *pick_for_file(const std::string &path) const;

    // Asks with a pointer to the first 2,048 bytes (zero-padded), for data in memory
    // that has the given name. Only plug-ins that export `required` are asked.
    const host::Plugin *pick_for_memory(const std::string &name, const std::vector<uint8_t> &bytes,
                                        const char *required) const;

private:
    std::string folder_;
    std::vector<host::Plugin> plugins_;
};

// Where plug-ins are looked for when no folder is named, each with the words that say
// which folder it is: the program's own folder, natively ../lib/spihost beside it (an
// installed program), then build/<tree>/ below the current directory (for a program run
// from the source tree).
struct PluginFolder {
    std::string path;
    const char *what;
};
std::vector<PluginFolder> default_plugin_folders();

// Loads the plug-ins from --plugins or from the first default folder that has any; false
// after a message naming every folder tried.
bool load_plugins(const Options &options, PluginSet *set);

// The plug-in that takes `path` and exports `required` (kind: "an archive", "a picture");
// null after a message that names the cause.
const host::Plugin *plugin_for(const PluginSet &set, const std::string &path, const char *required, const char *kind);

} // namespace spihost

#endif
