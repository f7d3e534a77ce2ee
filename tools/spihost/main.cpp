// spihost: a command-line plug-in host. list, extract and convert load the plug-ins by
// file and go through their exports, as the picture viewer does; pack, replace, encode
// and verify read and write the formats with the project's own format code (archive/,
// picture/), which the plug-ins are built from. This file holds the usage text and the
// dispatch to the commands (one file each, declared in commands.h).

#include <clocale>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "tools/spihost/commands.h"
#include "tools/spihost/files.h"
#include "tools/spihost/plugin_set.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace spihost;

namespace {

const char kVersion[] = "spihost " SPIHOST_VERSION;

const char kUsage[] =
    "usage: spihost [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "A plug-in host on the command line: it loads the plug-ins (*.spi) of a folder and\n"
    "hands each file to the first plug-in that takes it, as the picture viewer does.\n"
    "\n"
    "commands:\n"
    "  plugins                          the information strings of every plug-in\n"
    "  list ARCHIVE [--json]            the entries of a bind archive (bind*.tbl)\n"
    "  extract ARCHIVE [NAME...] [-C DIR] [--convert] [-k] [-O] [-x PATTERN] [-T FILE]\n"
    "                                   extract all entries, or the selected ones\n"
    "  convert PICTURE... [-o OUT | -C DIR] [--preview] [--format png|bmp]\n"
    "                                   decode pictures (*.b16) to PNG or BMP\n"
    "  pack DIR -o bindN.tbl [--manifest FILE]\n"
    "                                   build a bind archive from the files of a folder\n"
    "  replace bindN.tbl NAME=FILE...   rebuild an archive with some entries replaced\n"
    "  encode PICTURE [-o OUT.b16] [--dither]\n"
    "                                   encode a PNG or BMP picture as B16\n"
    "  verify bindN.tbl                 check an archive's records against its data file\n"
#if defined(__linux__)
    "  mount SOURCE DIR [-f]            show bind archives (a table, or a folder of them)\n"
    "                                   as a read-only folder, pictures as PNG too\n"
#endif
    "\n"
    "options (before or after the command):\n"
    "  --plugins DIR          where the plug-ins are (default: the program's folder,\n"
    "                         then build/native or build\\win32 below the current folder)\n"
    "  --name-encoding cp932|raw\n"
    "                         how entry names are stored (default cp932: shown as UTF-8)\n"
    "  -v, -q                 name each file written; no progress bar and no summary\n"
    "  --                     ends the options: what follows are names, even if they\n"
    "                         start with '-'\n"
    "  --version              the program's version\n"
    "  -h, --help             this text; 'spihost COMMAND --help' describes a command\n"
    "\n"
    "exit status: 0 success; 1 some inputs failed, were skipped, are damaged (entries\n"
    "past the end of the data file), or a write failed; 2 usage error\n";

const char kPluginsHelp[] =
    "usage: spihost plugins\n"
    "\n"
    "Prints, for every plug-in of the folder in file-name order, its four information\n"
    "strings: the kind of plug-in, its name and version, the file pattern it handles and\n"
    "the description of that pattern.\n";

struct Command {
    const char *name;
    int (*run)(Options, const std::vector<std::string> &);
};

// The commands, in the order the help names them.
const Command kCommands[] = {
    {"plugins", run_plugins},
    {"list", run_list},
    {"extract", run_extract},
    {"convert", run_convert},
    {"pack", run_pack},
    {"replace", run_replace},
    {"encode", run_encode},
    {"verify", run_verify},
#if defined(__linux__)
    {"mount", run_mount},
#endif
};

int run(const std::vector<std::string> &arguments) {
    prepare_standard_streams();
    Options options;
    Words words(arguments);
    std::string w;
    while (words.next(&w)) {
        if (!words.is_option()) break;
        const int shared = shared_option(w, &words, &options);
        if (shared < 0) return kExitUsage;
        if (shared > 0) continue;
        if (w == "-h" || w == "--help") return std::fputs(kUsage, stdout), kExitOk;
        if (w == "--version") return std::printf("%s\n", kVersion), kExitOk;
        return usage_error("unknown option " + w);
    }
    if (w.empty() || words.is_option()) return usage_error("no command given");
    if (w == "help") return std::fputs(kUsage, stdout), kExitOk;
    const std::vector<std::string> rest(arguments.begin() + static_cast<long>(words.position()), arguments.end());
    for (const Command &c : kCommands)
        if (w == c.name) {
            set_command(c.name);
            int status;
            try {
                status = c.run(options, rest);
            } catch (const std::bad_alloc &) {
                return failure("out of memory");
            } catch (const std::exception &e) {
                // A refusal of the standard library that no check foresaw ends the run
                // with its reason; files under way were removed on the way out.
                return failure(e.what());
            }
            // Output that did not arrive is a failure, whatever the command did.
            return finish_standard_output() ? status : kExitFailed;
        }
    return usage_error("unknown command " + w);
}

} // namespace

namespace spihost {

int run_plugins(Options options, const std::vector<std::string> &all) {
    std::vector<std::string> operands;
    const int read = read_command_words(all, "plugins", kPluginsHelp, &options, &operands, [](const std::string &, Words *) {
        return usage_error("takes no arguments"), -1;
    });
    if (read != kReadOn) return read;
    if (!operands.empty()) return usage_error("takes no arguments");
    PluginSet set;
    if (!load_plugins(options, &set)) return kExitFailed;
    for (const host::Plugin &plugin : set.plugins()) {
        const std::string &file = plugin.file();
        std::printf("%s\n", file.substr(file.find_last_of("/\\") + 1).c_str());
        for (int32_t i = 0; i < 4; ++i) std::printf("  %d  %s\n", i, plugin.info(i).c_str());
    }
    return kExitOk;
}

} // namespace spihost

#if defined(_WIN32)
// The wide command line, so names typed in any script reach spihost intact.
int wmain(int argc, wchar_t **argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(utf8_from_wide(argv[i]));
    return run(arguments);
}
#else
int main(int argc, char **argv) {
    std::setlocale(LC_CTYPE, ""); // the user's encoding, for names typed in it
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
