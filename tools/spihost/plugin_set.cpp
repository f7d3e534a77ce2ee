/*
 * Loads the plug-in libraries of a folder and picks one for a file or for bytes in memory by
 * asking each library's IsSupported in load order. load_plugins fills a PluginSet from --plugins
 * or from the first default folder that yields any, and plugin_for adds checks and messages around
 * pick_for_file. Every failure path says its cause before answering false or null.
 */
#include "tools/spihost/plugin_set.h"

#include <algorithm>
#include <cstdio>

#include "tools/spihost/files.h"
#include "tools/spihost/messages.h"

namespace spihost {

bool PluginSet::load(const std::string &folder) {
    folder_ = folder;
    // Each load replaces the set, so load_plugins can call it once per folder; folder_ keeps the
    // last folder tried even when nothing loads.
    plugins_.clear();
    for (const std::string &name : files_ending_in(folder, ".spi")) {
        std::string file = folder + path_separator() + name;
#if !defined(_WIN32)
        // dlopen looks a bare name up in the library path, not in the current folder.
        if (file.find('/') == std::string::npos) file = "./" + file;
#endif
        host::Plugin plugin(plugin_path(file));
        // A library lacking either export is dropped silently; load answers false only when none
        // remains.
        if (plugin.loaded() && plugin.symbol("GetPluginInfo") && plugin.symbol("IsSupported"))
            plugins_.push_back(std::move(plugin));
    }
    return !plugins_.empty();
}

const host::Plugin *PluginSet::pick_for_file(const std::string &path) const {
    for (const host::Plugin &plugin : plugins_) {
        host::FileHandle handle(plugin_path(path));
        // A file that cannot be opened ends the search at once instead of being offered to the
        // next plug-in.
        if (!handle.valid()) return nullptr;
        // Only an answer of exactly 1 takes the file; any other value moves on to the next
        // plug-in.
        if (plugin.get<spi_IsSupported>("IsSupported")(plugin_path(path).c_str(), handle.value()) == 1) return &plugin;
    }
    return nullptr;
}

const host::Plugin *PluginSet::pick_for_memory(const std::string &name, const std::vector<uint8_t> &bytes,
                                               const char *required) const {
    std::vector<uint8_t> first(2048, 0);
    // Short data is zero-padded and long data cut: 100 bytes give 100 copied and 1,948 zeros.
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), first.size()), first.begin());
    const spi_source source = reinterpret_cast<spi_source>(first.data());
    for (const host::Plugin &plugin : plugins_) {
        // Here `required` filters before asking, whereas plugin_for checks it only after the first
        // taker is found.
        if (!plugin.symbol(required)) continue;
        if (plugin.get<spi_IsSupported>("IsSupported")(name.c_str(), source) == 1) return &plugin;
    }
    return nullptr;
}

std::vector<PluginFolder> default_plugin_folders() {
#if defined(_WIN32)
    return {{program_folder(), "the program's folder"}, {"build\\win32", "the build tree below the current folder"}};
#else
    // make install puts the plug-ins in PREFIX/lib/spihost and the program in PREFIX/bin.
    return {{program_folder(), "the program's folder"},
            {program_folder() + "/../lib/spihost", "the installed plug-ins"},
            {"build/native", "the build tree below the current folder"}};
#endif
}

bool load_plugins(const Options &options, PluginSet *set) {
    // A named folder is never followed by the default ones, even when it holds no plug-ins.
    if (!options.plugins_folder.empty()) {
        if (set->load(options.plugins_folder)) return true;
        if (!is_directory(options.plugins_folder))
            say(options.plugins_folder + ": no such folder (named by --plugins)");
        else
            say("no plug-ins (*.spi) in " + options.plugins_folder + " (named by --plugins)");
        return false;
    }
    std::string tried;
    for (const PluginFolder &folder : default_plugin_folders()) {
        if (set->load(folder.path)) return true;
        tried += (tried.empty() ? "" : " or ") + folder.path + " (" + folder.what + ")";
    }
    say("no plug-ins in " + tried + "; use --plugins DIR");
    return false;
}

const host::Plugin *plugin_for(const PluginSet &set, const std::string &path, const char *required, const char *kind) {
    const std::string problem = input_problem(path);
    if (!problem.empty()) {
        say(path + ": " + problem);
        return nullptr;
    }
    const host::Plugin *plugin = set.pick_for_file(path);
    if (!plugin) {
        std::string patterns;
        for (const host::Plugin &p : set.plugins())
            patterns += (patterns.empty() ? "" : ", ") + p.info(2);
        say(path + ": no plug-in in " + set.folder() + " takes this file (they take " + patterns + ")");
        return nullptr;
    }
    // The first taker wins even without `required`; it is reported rather than passed over for a
    // later plug-in.
    if (!plugin->symbol(required)) {
        say(path + ": taken by " + plugin->file() + ", which is not " + kind + " plug-in");
        return nullptr;
    }
    return plugin;
}

} // namespace spihost
