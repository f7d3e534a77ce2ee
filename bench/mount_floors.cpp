// Inputs and floors for the benchmarks of `spihost mount` (bench/mount.sh):
//   mount_floors big TABLE                 an archive whose middle entry BIG.BIN is 256 MiB
//                                          of varied bytes at an odd offset
//   mount_floors many TABLE COUNT          an archive of COUNT entries with varied names
//                                          (code page 932 and ASCII, 8.3) and sizes; the
//                                          data file is sparse (only listings are timed)
//   mount_floors copy-listing FROM TO      plain files in TO with the names and sizes of
//                                          the files in FROM (sparse), the floor of ls -l

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/bind_table.h"

namespace {

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void add_record(std::vector<uint8_t> &table, const std::string &name11, uint32_t offset, uint32_t size) {
    uint8_t record[kTableRecordSize];
    std::memset(record, ' ', kTableNameBytes);
    std::memcpy(record, name11.data(), std::min(name11.size(), kTableNameBytes));
    put_be32(record + kRecordDataOffset, offset);
    put_be32(record + kRecordSize, size);
    table.insert(table.end(), record, record + kTableRecordSize);
}

std::string data_path(const std::string &table) { return table.substr(0, table.size() - 4) + ".dat"; }

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool ok = fd >= 0 && write_all(fd, bytes.data(), bytes.size());
    return (fd >= 0 && close(fd) == 0) && ok;
}

int make_big(const std::string &table_path) {
    const uint32_t head = 4097, big = 256u << 20, tail = 1000;
    std::vector<uint8_t> table;
    add_record(table, "HEAD    BIN", 0, head);
    add_record(table, "BIG     BIN", head, big);
    add_record(table, "TAIL    BIN", head + big, tail);
    const int fd = open(data_path(table_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    // Varied bytes: a few runs, text-like stretches and noise, as game data files hold.
    std::vector<uint8_t> chunk(1 << 20);
    uint32_t seed = 12345;
    bool ok = true;
    for (uint64_t done = 0; ok && done < uint64_t(head) + big + tail; done += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const unsigned kind = (i >> 12) % 3;
            chunk[i] = kind == 0 ? static_cast<uint8_t>(seed >> 24) : kind == 1 ? static_cast<uint8_t>('a' + (seed >> 27)) : 0;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), uint64_t(head) + big + tail - done));
        ok = write_all(fd, chunk.data(), n);
    }
    ok = (close(fd) == 0) && ok;
    return ok && write_file(table_path, table) ? 0 : 1;
}

int make_many(const std::string &table_path, unsigned count) {
    // Names as a disc holds them: upper-case ASCII 8.3 names of varied lengths and
    // extensions, and one in eight in code page 932 (katakana and kanji, double-byte).
    static const char *extensions[] = {"TXT", "BIN", "DAT", "SCN", "MAP", "SE ", "BGM", "FNT"};
    static const char *kana[] = {"\x83\x5C", "\x83\x74", "\x83\x67", "\x95\x5C", "\x8E\xA6", "\x83\x65", "\x83\x58", "\x83\x41"};
    std::vector<uint8_t> table;
    uint32_t offset = 0, seed = 99;
    for (unsigned i = 0; i < count; ++i) {
        seed = seed * 1103515245u + 12345u;
        std::string base;
        if (i % 8 == 7) {
            base = std::string(kana[seed % 8]) + kana[(seed >> 3) % 8] + kana[(seed >> 6) % 8];
            char digits[8];
            std::snprintf(digits, sizeof digits, "%02u", i % 100);
            base += digits;
        } else {
            char b[16];
            const unsigned letters = 1 + (seed >> 9) % 3;
            std::snprintf(b, sizeof b, "%.*s%05u", static_cast<int>(letters), "EVTSCN" + (seed >> 12) % 4, i);
            base = b;
        }
        base.resize(8, ' ');
        const std::string name = base + extensions[(seed >> 16) % 8];
        const uint32_t size = (seed >> 20) % 5 == 0 ? 0 : 16 + (seed >> 8) % 60000;
        add_record(table, name, offset, size);
        offset += size;
    }
    const int fd = open(data_path(table_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const bool ok = fd >= 0 && ftruncate(fd, offset) == 0 && close(fd) == 0;
    return ok && write_file(table_path, table) ? 0 : 1;
}

int copy_listing(const std::string &from, const std::string &to) {
    DIR *d = opendir(from.c_str());
    if (!d) return 1;
    mkdir(to.c_str(), 0755);
    int status = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
        struct stat st;
        if (stat((from + "/" + e->d_name).c_str(), &st) != 0) {
            status = 1;
            continue;
        }
        const int fd = open((to + "/" + e->d_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0444);
        if (fd < 0 || ftruncate(fd, st.st_size) != 0 || close(fd) != 0) status = 1;
    }
    closedir(d);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "big" && argc == 3) return make_big(argv[2]);
    if (mode == "many" && argc == 4) return make_many(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    if (mode == "copy-listing" && argc == 4) return copy_listing(argv[2], argv[3]);
    std::fprintf(stderr, "usage: mount_floors big TABLE | many TABLE COUNT | copy-listing FROM TO\n");
    return 2;
}
