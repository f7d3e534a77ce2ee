// Floors for spihost's archive jobs as whole processes, and their inputs:
//   spihost_floors make TABLE COUNT SIZE   a bind archive of COUNT entries of SIZE bytes,
//                                          ASCII names F0000000.BIN, ...
//   spihost_floors list TABLE              the text 'spihost list' prints for it, made
//                                          the cheapest way: read the table, fill the
//                                          host's list block, print from it
//   spihost_floors write TABLE DIR         each entry written as a file in DIR the
//                                          cheapest way: open, write, close
//   spihost_floors peak COMMAND ...        runs COMMAND and prints its peak resident
//                                          memory in KiB
//   spihost_floors concat OUT SYNC FILE... the files' bytes one after another in OUT and
//                                          a table's worth (19 bytes a file) in OUT.tbl,
//                                          through a 1 MiB buffer; with SYNC 1 both
//                                          flushed to the disk (fsync), and the folder
//   spihost_floors append OUT SYNC FILE    FILE's bytes after OUT's, flushed with SYNC 1
// The archives have ASCII names only, so that 'spihost list' and this floor print the
// same bytes.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/bind_table.h"

namespace {

bool read_whole(const char *path, std::vector<uint8_t> *out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    out->resize(static_cast<size_t>(size));
    const bool ok = std::fread(out->data(), 1, out->size(), f) == out->size();
    std::fclose(f);
    return ok;
}

int make(const char *table, unsigned long count, unsigned long size) {
    std::string data_path = table;
    data_path.replace(data_path.size() - 4, 4, ".dat");
    FILE *t = std::fopen(table, "wb");
    FILE *d = std::fopen(data_path.c_str(), "wb");
    if (!t || !d) return 2;
    std::vector<uint8_t> bytes(size);
    for (unsigned long i = 0; i < count; ++i) {
        uint8_t record[kTableRecordSize];
        char name[16];
        std::snprintf(name, sizeof name, "F%07luBIN", i % 10000000);
        std::memcpy(record + kRecordBaseName, name, kTableNameBytes);
        write_be32(record + kRecordDataOffset, static_cast<uint32_t>(i * size));
        write_be32(record + kRecordSize, static_cast<uint32_t>(size));
        std::fwrite(record, 1, sizeof record, t);
        for (unsigned long k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(i + k);
        std::fwrite(bytes.data(), 1, bytes.size(), d);
    }
    return std::fclose(t) == 0 && std::fclose(d) == 0 ? 0 : 2;
}

// The host's side of a listing at its cheapest: the table read through a 1.2 MiB buffer
// (no second copy of it in memory), the list block of (n + 1) 428-byte entries in fresh
// zero pages filled by the archive's own record decoder, as the plug-in fills it, and the
// rows printed from the block through spihost's 64 KiB output buffer.
int list(const char *table) {
    static char out[1 << 16];
    std::setvbuf(stdout, out, _IOFBF, sizeof out);
    FILE *f = std::fopen(table, "rb");
    if (!f) return 2;
    std::fseek(f, 0, SEEK_END);
    const size_t n = static_cast<size_t>(std::ftell(f)) / kTableRecordSize;
    std::fseek(f, 0, SEEK_SET);
    spi_entry_info *entries = static_cast<spi_entry_info *>(std::calloc(n + 1, sizeof(spi_entry_info)));
    if (!entries) return 2;
    std::vector<uint8_t> part(kTableRecordSize << 16);
    for (size_t i = 0; i < n;) {
        const size_t count = std::min(n - i, part.size() / kTableRecordSize);
        if (std::fread(part.data(), kTableRecordSize, count, f) != count) return 2;
        for (size_t k = 0; k < count; ++k, ++i)
            decode_record(part.data() + k * kTableRecordSize, static_cast<uint32_t>(i * kTableRecordSize), &entries[i]);
    }
    std::fclose(f);
    uint64_t total = 0;
    std::printf("%10s %10s  %s\n", "size", "position", "name");
    for (size_t i = 0; i < n; ++i) {
        const spi_entry_info &e = entries[i];
        total += e.size;
        std::printf("%10u %10u  %s\n", static_cast<unsigned>(e.size), static_cast<unsigned>(e.position), e.file_name);
    }
    std::string count = std::to_string(n);
    for (size_t at = count.size(); at > 3; at -= 3) count.insert(at - 3, ",");
    std::printf("%10" PRIu64 " %10s  %s %s\n", total, "", count.c_str(), n == 1 ? "entry" : "entries");
    std::free(entries);
    return 0;
}

int write_entries(const char *table, const char *folder) {
    std::vector<uint8_t> records, data;
    std::string data_path = table;
    data_path.replace(data_path.size() - 4, 4, ".dat");
    if (!read_whole(table, &records) || !read_whole(data_path.c_str(), &data)) return 2;
    const size_t n = records.size() / kTableRecordSize;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *r = records.data() + i * kTableRecordSize;
        char name[kNameTextSize];
        convert_name(r, name);
        const std::string path = std::string(folder) + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return 2;
        const uint32_t offset = read_be32(r + kRecordDataOffset), size = read_be32(r + kRecordSize);
        if (write(fd, data.data() + offset, size) != static_cast<ssize_t>(size)) return 2;
        close(fd);
    }
    return 0;
}

int peak(char **command) {
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execv(command[0], command);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) < 0) return 2;
    std::printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

// Copies `from` to the end of `fd` through `buffer`; false on any failure.
bool copy_to(int fd, const char *from, std::vector<char> *buffer) {
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    ssize_t got;
    bool ok = true;
    while (ok && (got = read(in, buffer->data(), buffer->size())) > 0) ok = write(fd, buffer->data(), static_cast<size_t>(got)) == got;
    close(in);
    return ok && got == 0;
}

bool sync_folder_of(const char *path) {
    std::string folder = path;
    const size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash + 1);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

int concat(const char *out, bool sync, char **files, int count) {
    std::vector<char> buffer(1u << 20);
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    for (int i = 0; ok && i < count; ++i) ok = copy_to(fd, files[i], &buffer);
    ok = ok && (!sync || fsync(fd) == 0);
    if (fd >= 0) close(fd);
    const std::string table = std::string(out) + ".tbl";
    const int t = open(table.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const std::vector<char> records(static_cast<size_t>(count) * kTableRecordSize, ' ');
    ok = ok && t >= 0 && write(t, records.data(), records.size()) == static_cast<ssize_t>(records.size());
    ok = ok && (!sync || fsync(t) == 0);
    if (t >= 0) close(t);
    return ok && (!sync || sync_folder_of(out)) ? 0 : 1;
}

int append(const char *out, bool sync, const char *file) {
    std::vector<char> buffer(1u << 20);
    const int fd = open(out, O_WRONLY | O_APPEND | O_CLOEXEC);
    bool ok = fd >= 0 && copy_to(fd, file, &buffer) && (!sync || fsync(fd) == 0);
    if (fd >= 0) close(fd);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) return make(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
    if (mode == "list" && argc == 3) return list(argv[2]);
    if (mode == "write" && argc == 4) return write_entries(argv[2], argv[3]);
    if (mode == "peak" && argc > 2) return peak(argv + 2);
    if (mode == "concat" && argc > 4) return concat(argv[2], std::strcmp(argv[3], "1") == 0, argv + 4, argc - 4);
    if (mode == "append" && argc == 5) return append(argv[2], std::strcmp(argv[3], "1") == 0, argv[4]);
    std::fprintf(stderr, "usage: spihost_floors make TABLE COUNT SIZE | list TABLE | write TABLE DIR | peak COMMAND... |\n"
                 "       concat OUT SYNC FILE... | append OUT SYNC FILE\n");
    return 2;
}
