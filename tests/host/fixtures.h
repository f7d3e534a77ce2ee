// Small fixtures built inside the tests: scratch folders, bind tables, B16 pictures, and
// the B16 decoding algorithm written out step by step as the oracle for whole-block
// comparisons.
#ifndef TESTS_HOST_FIXTURES_H
#define TESTS_HOST_FIXTURES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "picture/b16_format.h"
#include "tests/host/reference_b16.h"

namespace host {

using Bytes = std::vector<uint8_t>;

// A folder of its own for one test, below "scratch/" in the working directory, removed
// with everything in it when the object goes. Paths use '/', which both builds accept.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Every file and folder below the scratch folder, as paths relative to it, sorted.
    std::vector<std::string> contents() const;

private:
    std::string path_;
};

void write_file(const std::string &path, const Bytes &bytes);
void write_file(const std::string &path, const std::string &text);
Bytes read_file(const std::string &path);
bool exists(const std::string &path);
void make_dir(const std::string &path);
// A file of `size` bytes that takes no disk space (a hole), where the file system allows.
bool make_sparse_file(const std::string &path, uint64_t size);
// Writes bytes at a position of an existing file, which may lie beyond 4 GiB.
bool write_at(const std::string &path, uint64_t position, const Bytes &bytes);

// One 19-byte bind table record: 11 name bytes (padded with spaces if shorter),
// data offset and size big-endian.
Bytes table_record(const std::string &name11, uint32_t data_offset, uint32_t size);
Bytes concat(const std::vector<Bytes> &parts);

// A B16 picture: 224 rows of 640 big-endian words.
using ::kB16Rows;
using ::kB16Width;
constexpr size_t kB16Size = kB16SourceSize;
struct B16 {
    Bytes bytes = Bytes(kB16Size, 0);
    void set(size_t x, size_t y, uint16_t word);
    void fill_row(size_t y, uint16_t word);
    void fill(uint16_t word);
};
B16 random_b16(uint32_t seed);

// Unsigned little-endian fields of a record.
uint32_t le32(const uint8_t *p);
uint16_t le16(const uint8_t *p);

// What a command line run through the system's shell gave: its exit status and its
// standard output and error, with Windows line ends read as "\n" (and the output's bytes
// exactly as written).
struct CommandOutcome {
    int status = -1;
    std::string out;
    std::string err;
    Bytes out_bytes;
};

// Runs `command_line` through the shell (natively in a subshell, so that it may start
// with a ulimit; on Windows through the wide interface, so that UTF-8 text reaches the
// program as such), with its output caught in files named after `scratch` and removed
// afterwards.
CommandOutcome run_command(const std::string &command_line, const std::string &scratch);

// A program's output with Windows line ends read as "\n".
std::string text_of(const Bytes &bytes);

} // namespace host

#endif
