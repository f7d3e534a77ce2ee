// The archive plug-in loaded as a host loads it, with a scratch folder and the calls the
// archive tests make again and again.
#ifndef TESTS_HOST_TOLDRIN_FIXTURE_H
#define TESTS_HOST_TOLDRIN_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/host/fixtures.h"
#include "tests/host/plugin_host.h"

namespace toldrin_test {

using host::Bytes;

// Preset into the out-handle by list and extract_to_memory. When a call fails, the tests expect to
// find this value still there, so a failing call must not write the handle.
inline const HLOCAL kUntouched = reinterpret_cast<HLOCAL>(static_cast<uintptr_t>(0x5A5A5A5A));
inline const Bytes kMethod = {0x2D, 0xB2, 0xDD, 0xC1, 0xB7, 0x2D, 0x00, 0x00};

inline Bytes text_bytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// Members are initialized in declaration order, so plugin is loaded before the four exports are
// looked up in it. The library load and the scratch folder both happen during construction, before
// SetUp runs.
class Toldrin : public host::LeakCheckedTest {
protected:
    host::Plugin plugin{host::plugin_file("toldrin")};
    spi_IsSupported is_supported = plugin.get<spi_IsSupported>("IsSupported");
    spi_GetArchiveInfo get_archive_info = plugin.get<spi_GetArchiveInfo>("GetArchiveInfo");
    spi_GetFileInfo get_file_info = plugin.get<spi_GetFileInfo>("GetFileInfo");
    spi_GetFile get_file = plugin.get<spi_GetFile>("GetFile");
    host::ScratchDir dir;

    // The exports are checked before the leak baseline is taken. The plug-in's own loading
    // therefore lies inside the baseline and is never reported as something a call left behind.
    void SetUp() override {
        ASSERT_TRUE(is_supported && get_archive_info && get_file_info && get_file);
        LeakCheckedTest::SetUp();
    }

    // Writes <name>.tbl and, unless data is null, <name>.dat; answers the table's path.
    std::string archive(const std::string &name, const Bytes &table, const Bytes *data) {
        host::write_file(dir / (name + ".tbl"), table);
        if (data) host::write_file(dir / (name + ".dat"), *data);
        return dir / (name + ".tbl");
    }

    struct Listing {
        spi_result code = 99;
        size_t block_size = 0;
        std::vector<spi_entry_info> entries; // every record of the block, the end mark included
    };

    // On failure it returns only the code, with no entries and a block_size of 0. On success it
    // reads the platform's size of the block before handing the block to take_block.
    Listing list(const std::string &table, spi_offset offset = 0, spi_flags flag = 0) {
        HLOCAL block = kUntouched;
        Listing l;
        l.code = get_archive_info(table.c_str(), offset, flag, &block);
        if (l.code != 0) {
            EXPECT_EQ(block, kUntouched);
            return l;
        }
        l.block_size = host::block_size(block);
        const Bytes bytes = host::take_block(block);
        // The block is read as back-to-back 428-byte records, and a tail shorter than one record
        // is dropped. For example, a 1284-byte block yields three entries, and 1300 bytes would
        // also yield three.
        for (size_t at = 0; at + 428 <= bytes.size(); at += 428) {
            spi_entry_info e;
            std::memcpy(&e, bytes.data() + at, 428);
            l.entries.push_back(e);
        }
        return l;
    }

    // GetFile to a folder (destination as given: end it with a separator).
    spi_result extract_to(const std::string &table, spi_offset position, const std::string &destination) {
        return get_file(table.c_str(), position, const_cast<char *>(destination.c_str()), 0, nullptr, 0);
    }

    struct Extracted {
        spi_result code = 99;
        Bytes bytes;
        size_t block_size = 0;
    };

    Extracted extract_to_memory(const std::string &table, spi_offset position) {
        HLOCAL block = kUntouched;
        Extracted x;
        // The handle's address is passed where a path would go, together with flag 0x100, and the
        // result lands in the block.
        x.code = get_file(table.c_str(), position, reinterpret_cast<char *>(&block), 0x100, nullptr, 0);
        if (x.code == 0) {
            x.block_size = host::block_size(block);
            x.bytes = host::take_block(block);
        } else {
            EXPECT_EQ(block, kUntouched);
        }
        return x;
    }
};

// The raw bytes of a whole record, padding included, so that records can be compared byte for
// byte.
inline Bytes entry_bytes(const spi_entry_info &e) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&e);
    return Bytes(p, p + sizeof e);
}

} // namespace toldrin_test

#endif
