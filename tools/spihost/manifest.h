// The manifest: the JSON listing that 'spihost list --json' writes and 'pack --manifest'
// reads back, one object per entry in table order:
//   {"name": "ソフト.TXT", "stored": "835c837483672e545854", "size": 53, "position": 133}
// "name" is the name as shown (UTF-8, %HH escapes), "stored" the stored name bytes in
// hexadecimal.
#ifndef TOOLS_SPIHOST_MANIFEST_H
#define TOOLS_SPIHOST_MANIFEST_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace spihost {

// Writes entry `index` of a manifest to `out` (the first one opens the array).
void write_manifest_entry(FILE *out, size_t index, const std::string &name, const std::string &stored, uint32_t size,
                          uint32_t position);
// Closes a manifest of `count` entries.
void write_manifest_end(FILE *out, size_t count);

// One entry read back: its name, and its stored bytes when the manifest gives them.
struct ManifestEntry {
    std::string name;
    bool has_stored = false;
    std::string stored;
};

// Reads a manifest's text. False with what is wrong with it ("is not valid JSON (at byte
// 12)", "entry 3 has no \"name\"", ...).
bool read_manifest(const std::string &text, std::vector<ManifestEntry> *entries, std::string *error);

} // namespace spihost

#endif
