/*
 * Provides file and process helpers for the tests. A ScratchDir gives each test a fresh folder
 * named after the running test and deletes it when destroyed. Free functions read, write, extend
 * and patch files as raw bytes, and build 19-byte table records. B16 and random_b16 fill a buffer
 * of 16-bit words high byte first. run_command runs a shell line and returns its status and its
 * output, read back from temporary files.
 */
#include "tests/host/fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace fs = std::filesystem;

namespace host {

ScratchDir::ScratchDir() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test the folder falls back to "scratch"; every byte other than a letter,
    // digit or dot becomes '_', so "Suite.Name/2" gives "Suite.Name_2".
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "scratch";
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
    path_ = "scratch/" + name;
    std::error_code ec;
    // Leftovers from an earlier run are cleared first, with errors ignored so a missing folder is
    // no failure.
    fs::remove_all(path_, ec);
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing.
    fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::contents() const {
    // Paths longer than the system allows (a test's own long names) are listed as far
    // as the system lets them be; an error ends the walk instead of throwing.
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().lexically_relative(path_).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const std::string &path, const std::string &text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

// A file that cannot be opened reads as empty Bytes.
Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void make_dir(const std::string &path) {
    fs::create_directories(path);
}

bool make_sparse_file(const std::string &path, uint64_t size) {
    { std::ofstream out(path, std::ios::binary | std::ios::trunc); }
    std::error_code ec;
    fs::resize_file(path, size, ec);
    return !ec;
}

bool write_at(const std::string &path, uint64_t position, const Bytes &bytes) {
    // Opening for both input and output leaves the existing file untruncated, so the file must
    // already exist.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(position));
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

Bytes table_record(const std::string &name11, uint32_t data_offset, uint32_t size) {
    // Space fill pads names shorter than 11 bytes; longer names are cut at 11.
    Bytes r(19, ' ');
    std::copy_n(name11.begin(), std::min<size_t>(11, name11.size()), r.begin());
    for (int i = 0; i < 4; ++i) {
        // Offset and size go most significant byte first: a size of 256*1024 becomes 00 04 00 00
        // in bytes 15 to 18.
        r[11 + i] = static_cast<uint8_t>(data_offset >> (24 - 8 * i));
        r[15 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    }
    return r;
}

Bytes concat(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void B16::set(size_t x, size_t y, uint16_t word) {
    // Words are stored row by row, high byte first.
    const size_t at = 2 * (y * kB16Width + x);
    bytes[at] = static_cast<uint8_t>(word >> 8);
    bytes[at + 1] = static_cast<uint8_t>(word);
}

void B16::fill_row(size_t y, uint16_t word) {
    for (size_t x = 0; x < kB16Width; ++x) set(x, y, word);
}

void B16::fill(uint16_t word) {
    for (size_t y = 0; y < kB16Rows; ++y) fill_row(y, word);
}

B16 random_b16(uint32_t seed) {
    B16 p;
    // A zero xorshift state would stay zero, so seed 0 is treated as 1.
    uint32_t s = seed ? seed : 1;
    for (uint8_t &b : p.bytes) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        // Each byte takes the top eight bits of the state.
        b = static_cast<uint8_t>(s >> 24);
    }
    return p;
}

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

std::string text_of(const Bytes &bytes) {
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) s += static_cast<char>(bytes[i]);
    return s;
}

CommandOutcome run_command(const std::string &command_line, const std::string &scratch) {
    const std::string out = scratch + "-stdout.txt", err = scratch + "-stderr.txt";
    const std::string command = command_line + " >" + out + " 2>" + err;
    CommandOutcome r;
#if defined(_WIN32)
    std::wstring wide(command.size() + 1, L'\0');
    // The converted length counts the terminating null, hence the minus one.
    wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, command.c_str(), -1, &wide[0],
                                                        static_cast<int>(wide.size()))) - 1);
    r.status = _wsystem(wide.c_str());
#else
    // The parentheses make the redirections apply to the whole command line.
    const int raw = std::system(("(" + command + ")").c_str());
    // A command ended by a signal reports -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    r.out_bytes = read_file(out);
    r.out = text_of(r.out_bytes);
    r.err = text_of(read_file(err));
    std::remove(out.c_str());
    std::remove(err.c_str());
    return r;
}

} // namespace host
