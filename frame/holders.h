// Small owners for what a call obtains, so that every early return releases it: an open
// stream and a locked memory block. Internal to the plug-ins; nothing here crosses to the
// host.
#ifndef FRAME_HOLDERS_H
#define FRAME_HOLDERS_H

#include <stdio.h>

#include "frame/plugin_contract.h"

// An open stream, closed when the holder goes.
struct StreamHolder {
    FILE *file = nullptr;
    explicit StreamHolder(FILE *f) : file(f) {}
    ~StreamHolder() {
        if (file) fclose(file);
    }
    StreamHolder(const StreamHolder &) = delete;
    StreamHolder &operator=(const StreamHolder &) = delete;
    explicit operator bool() const { return file != nullptr; }
    // Closes now; false when the close reports a failure (unwritten bytes, for one).
    bool close() {
        FILE *f = file;
        file = nullptr;
        return !f || fclose(f) == 0;
    }
};

// A memory block allocated and locked for filling, unlocked and freed when the holder goes
// unless it was handed to the host first.
struct LockedBlock {
    HLOCAL handle = nullptr;
    void *data = nullptr;
    LockedBlock() = default;
    ~LockedBlock() {
        if (handle) discard_block(handle);
    }
    LockedBlock(const LockedBlock &) = delete;
    LockedBlock &operator=(const LockedBlock &) = delete;
    // Allocates `size` zero-filled bytes with `flags` and locks them: SPI_OK,
    // SPI_ALLOC_FAILED or SPI_LOCK_FAILED, with nothing held on failure.
    spi_result allocate(UINT flags, SIZE_T size) { return alloc_locked_block(flags, size, &handle, &data); }
    // Unlocks the block and gives it up: from now on it is the host's.
    HLOCAL hand_over() {
        HLOCAL h = handle;
        LocalUnlock(h);
        handle = nullptr;
        data = nullptr;
        return h;
    }
};

#endif
